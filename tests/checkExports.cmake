# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Fails unless LIBRARY exports the symbols that applications rely on.
execute_process(COMMAND nm -DC --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
foreach(expected "typeinfo for llrf::logic_error" "typeinfo for llrf::runtime_error"
                 "llrf::canonicalPhaseDefinition(double)"
                 "llrf::computeRotationTables(double, double, double, double, std::span<float"
                 "llrf::MultiFlattopLimits::computeTransitionTime(llrf::Setpoint const&, llrf::Setpoint const&) const")
  string(FIND "${symbols}" "${expected}" position)
  if(position EQUAL -1)
    message(FATAL_ERROR "${LIBRARY} does not export '${expected}'")
  endif()
endforeach()
