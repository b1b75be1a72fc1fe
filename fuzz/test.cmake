# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Configures and builds this fuzz project with CLANGXX in BINARY_DIR, then runs its tests: each fuzzer for SECONDS.
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGV}")
  endif()
endfunction()

run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${BINARY_DIR} -G ${CMAKE_GENERATOR}
    -DCMAKE_CXX_COMPILER=${CLANGXX} -DTESSAVO_FUZZ_SECONDS=${SECONDS})
run(${CMAKE_COMMAND} --build ${BINARY_DIR} --parallel)
run(${CTEST} --test-dir ${BINARY_DIR} --output-on-failure --parallel 2)
