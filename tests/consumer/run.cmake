# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Builds and runs the consumer project, either against an install of the build tree (MODE install) or with the
# source tree added as a subdirectory (MODE subdirectory).
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGV}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
if(MODE STREQUAL "install")
  run(${CMAKE_COMMAND} --install ${TESSAVO_BINARY_DIR} --prefix ${prefix})
  run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${WORK_DIR}/build -G ${CMAKE_GENERATOR}
      -DCMAKE_PREFIX_PATH=${prefix})
else()
  run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${WORK_DIR}/build -G ${CMAKE_GENERATOR}
      -DTESSAVO_SOURCE_DIR=${TESSAVO_SOURCE_DIR} -DTESSAVO_FRAMEWORK=${FRAMEWORK})
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --parallel)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib:${prefix}/lib64 ${WORK_DIR}/build/consumer)
