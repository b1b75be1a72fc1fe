# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Builds the consumer programs against Tessavo as a user would and runs them, never with LD_LIBRARY_PATH:
#   install       after `cmake --install` to a fresh prefix, found with find_package(Tessavo)
#   moved         the same, but the prefix is moved elsewhere first; the installed tool runs from the moved prefix too
#   subdirectory  with the source tree added through add_subdirectory()
#   pkgconfig     after `cmake --install` and a move of the prefix, compiled and linked by hand with
#                 `pkg-config --cflags --libs Tessavo`
# FRAMEWORK_PREFIX_PATH: the build's CMAKE_PREFIX_PATH, with "|" between entries, so that the consumer finds the same
# framework.
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGV}")
  endif()
endfunction()

function(runProgram program)
  run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${program} ${ARGN})
endfunction()

string(REPLACE "|" ";" frameworkPrefixPath "${FRAMEWORK_PREFIX_PATH}")
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(build ${WORK_DIR}/build)

if(MODE STREQUAL "install")
  run(${CMAKE_COMMAND} --install ${TESSAVO_BINARY_DIR} --prefix ${prefix})
elseif(NOT MODE STREQUAL "subdirectory")
  run(${CMAKE_COMMAND} --install ${TESSAVO_BINARY_DIR} --prefix ${WORK_DIR}/installed)
  file(RENAME ${WORK_DIR}/installed ${prefix})
endif()

if(MODE STREQUAL "pkgconfig")
  set(pcPath ${prefix}/${LIBDIR}/pkgconfig)
  foreach(dir IN LISTS frameworkPrefixPath)
    string(APPEND pcPath ":${dir}/${LIBDIR}/pkgconfig:${dir}/share/pkgconfig")
  endforeach()
  set(ENV{PKG_CONFIG_PATH} ${pcPath})
  function(pkgConfig variable)
    execute_process(COMMAND ${PKG_CONFIG} ${ARGN} Tessavo OUTPUT_VARIABLE output RESULT_VARIABLE result
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "pkg-config ${ARGN} Tessavo failed with PKG_CONFIG_PATH=${pcPath}")
    endif()
    separate_arguments(output UNIX_COMMAND "${output}")
    set(${variable} ${output} PARENT_SCOPE)
  endfunction()
  pkgConfig(flags --cflags --libs)
  pkgConfig(libdir --variable=libdir)
  pkgConfig(libraryDirs --libs-only-L)
  file(MAKE_DIRECTORY ${build})
  # The limits program names only libTessavo (--as-needed) and gets a run path to it alone, so the library's own run
  # path must find the framework. The application names the framework's libraries itself, so it gets a run path to
  # every library directory pkg-config gives, as a user outside the default linker path would add.
  string(REPLACE "-L" "-Wl,-rpath," applicationRpaths "${libraryDirs}")
  run(${CXX} ${CONSUMER_SOURCE_DIR}/limits.cc -o ${build}/limits -Wl,--as-needed ${flags} -Wl,-rpath,${libdir})
  run(${CXX} ${CONSUMER_SOURCE_DIR}/application.cc -o ${build}/application ${flags} ${applicationRpaths})
  runProgram(${build}/limits)
  runProgram(${build}/application)
  return()
endif()

# The prefix path goes in through an initial cache: a list cannot pass execute_process() as one argument.
if(MODE STREQUAL "subdirectory")
  file(WRITE ${WORK_DIR}/initial.cmake "set(TESSAVO_SOURCE_DIR \"${TESSAVO_SOURCE_DIR}\" CACHE PATH \"\")\n"
                                       "set(TESSAVO_FRAMEWORK \"${FRAMEWORK}\" CACHE STRING \"\")\n"
                                       "set(CMAKE_PREFIX_PATH \"${frameworkPrefixPath}\" CACHE STRING \"\")\n")
else()
  file(WRITE ${WORK_DIR}/initial.cmake "set(CMAKE_PREFIX_PATH \"${prefix};${frameworkPrefixPath}\" CACHE STRING \"\")\n")
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${build} -G ${CMAKE_GENERATOR} -C ${WORK_DIR}/initial.cmake)
run(${CMAKE_COMMAND} --build ${build} --parallel)
runProgram(${build}/consumerApplication)
runProgram(${build}/consumerLimits)

if(MODE STREQUAL "moved" AND TOOL)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${prefix}/bin/tessavo time --radius 2 1@0 1@90
                  OUTPUT_VARIABLE answer RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT answer STREQUAL "transition time: 0.7071067812\n")
    message(FATAL_ERROR "the installed tool answered (${result}): ${answer}")
  endif()
endif()
