# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# The control systems that the server is built for. Each has a folder below server/ whose requirements.cmake names its
# module of the configuration file and finds what its server needs, and an option TESSAVO_BUILD_SERVER_<FOLDER> (AUTO,
# ON or OFF) that builds it. Sets TESSAVO_SERVERS to the folders of the servers to build and TESSAVO_SERVER_PROGRAMS to
# their programs in the build tree, in the same order, and makes the configuration's schema, tessavoServerSchema, with
# the modules of every control system. A control system is added with its folder and its name here.
set(TESSAVO_CONTROL_SYSTEMS opcua epics tango)

set(TESSAVO_SERVERS "")
set(TESSAVO_SERVER_PROGRAMS "")
set(schemaSources ${CMAKE_CURRENT_LIST_DIR}/ServerConfiguration.cc)
set(schemaDeclarations "")
set(schemaModules "")
foreach(controlSystem IN LISTS TESSAVO_CONTROL_SYSTEMS)
  string(TOUPPER ${controlSystem} option)
  set(option TESSAVO_BUILD_SERVER_${option})
  # requirements.cmake looks for what the server needs where it may be built: on the real framework, in this project
  # or where a consumer asks for the server. It sets the source of its configuration module, the server's program,
  # what it is, whether what it needs is found, and what that is.
  string(TOUPPER "$CACHE{${option}}" choice)
  set(serverLook OFF)
  if(NOT TESSAVO_USES_STANDIN AND (PROJECT_IS_TOP_LEVEL OR choice STREQUAL "ON" OR choice STREQUAL "AUTO"))
    set(serverLook ON)
  endif()
  set(serverConfigurationSource "")
  set(serverProgram "")
  set(serverTitle "")
  set(serverFound OFF)
  set(serverNeeds "")
  include(${CMAKE_CURRENT_LIST_DIR}/${controlSystem}/requirements.cmake)
  list(APPEND schemaSources ${CMAKE_CURRENT_LIST_DIR}/${controlSystem}/${serverConfigurationSource})
  string(APPEND schemaDeclarations "  const ConfigurationModule& ${controlSystem}ConfigurationModule();\n")
  string(APPEND schemaModules "&${controlSystem}ConfigurationModule(), ")
  if(TESSAVO_USES_STANDIN)
    set(serverFound OFF)
    set(serverNeeds "it needs the real ApplicationCore, not the stand-in (-DTESSAVO_FRAMEWORK=system)")
  endif()
  tessavo_auto_option(${option} "Build ${serverProgram}, ${serverTitle}" ${TESSAVO_PART_DEFAULT} "${serverFound}"
                      "${serverProgram}" "${serverNeeds}")
  if(${option})
    list(APPEND TESSAVO_SERVERS ${controlSystem})
    list(APPEND TESSAVO_SERVER_PROGRAMS ${PROJECT_BINARY_DIR}/server/${CMAKE_INSTALL_BINDIR}/${serverProgram})
  endif()
endforeach()

# The schema of the configuration file, for the servers and the tool; it needs libxml2 to read the file.
find_package(LibXml2 QUIET)
if(LibXml2_FOUND)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/ControlSystemModules.cc.in ${PROJECT_BINARY_DIR}/server/ControlSystemModules.cc
                 @ONLY)
  add_library(tessavoServerSchema STATIC ${schemaSources} ${PROJECT_BINARY_DIR}/server/ControlSystemModules.cc)
  target_include_directories(tessavoServerSchema PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(tessavoServerSchema PUBLIC Tessavo::Tessavo LibXml2::LibXml2)
  set_target_properties(tessavoServerSchema PROPERTIES POSITION_INDEPENDENT_CODE ON)
  tessavo_enable_warnings(tessavoServerSchema)
endif()
