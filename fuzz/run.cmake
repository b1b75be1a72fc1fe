# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Runs FUZZER for SECONDS on the seed corpus SEEDS, with inputs of at most MAX_LEN bytes. New inputs go to WORK_DIR/corpus, never into the committed seeds;
# a crashing input is saved in WORK_DIR.
file(MAKE_DIRECTORY ${WORK_DIR}/corpus)
execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -max_len=${MAX_LEN} -timeout=10 -print_final_stats=1
                        -artifact_prefix=${WORK_DIR}/ ${WORK_DIR}/corpus ${SEEDS}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a failing input (${result}); see ${WORK_DIR}")
endif()
