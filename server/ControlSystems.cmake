# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# The control systems that the server is built for. Each has a folder below server/ whose requirements.cmake finds
# what its server needs, and an option TESSAVO_BUILD_SERVER_<FOLDER> (AUTO, ON or OFF) that builds it. Sets
# TESSAVO_SERVERS to the folders of the servers to build. A control system is added with its folder and its name here.
set(TESSAVO_CONTROL_SYSTEMS opcua epics tango)

# TESSAVO_BUILD_SERVER, the OPC UA server's option before the servers had one each, still chooses it.
if(DEFINED CACHE{TESSAVO_BUILD_SERVER} AND NOT DEFINED CACHE{TESSAVO_BUILD_SERVER_OPCUA})
  set(TESSAVO_BUILD_SERVER_OPCUA "$CACHE{TESSAVO_BUILD_SERVER}" CACHE STRING "")
endif()

set(TESSAVO_SERVERS "")
foreach(controlSystem IN LISTS TESSAVO_CONTROL_SYSTEMS)
  string(TOUPPER ${controlSystem} option)
  set(option TESSAVO_BUILD_SERVER_${option})
  # requirements.cmake looks for what the server needs where it may be built: on the real framework, in this project
  # or where a consumer asks for the server. It sets the server's program, what it is, whether what it needs is found,
  # and what that is.
  string(TOUPPER "$CACHE{${option}}" choice)
  set(serverLook OFF)
  if(NOT TESSAVO_USES_STANDIN AND (PROJECT_IS_TOP_LEVEL OR choice STREQUAL "ON" OR choice STREQUAL "AUTO"))
    set(serverLook ON)
  endif()
  set(serverProgram "")
  set(serverTitle "")
  set(serverFound OFF)
  set(serverNeeds "")
  include(${CMAKE_CURRENT_LIST_DIR}/${controlSystem}/requirements.cmake)
  if(TESSAVO_USES_STANDIN)
    set(serverFound OFF)
    set(serverNeeds "it needs the real ApplicationCore, not the stand-in (-DTESSAVO_FRAMEWORK=system)")
  endif()
  tessavo_auto_option(${option} "Build ${serverProgram}, ${serverTitle}" ${TESSAVO_PART_DEFAULT} "${serverFound}"
                      "${serverProgram}" "${serverNeeds}")
  if(${option})
    list(APPEND TESSAVO_SERVERS ${controlSystem})
  endif()
endforeach()
set(TESSAVO_BUILD_SERVER ${TESSAVO_BUILD_SERVER_OPCUA})
