// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "llrf/MultiFlattopLimits.h"

#include <optional>
#include <string_view>

namespace tessavo {

  /**
   * Reads a finite decimal number, independent of the locale: an optional sign ('+' or '-'), digits with an optional
   * point and exponent, nothing before or after. Empty for anything else, for "inf" and "nan", and for values beyond
   * the double range. The value is the correctly rounded double.
   */
  std::optional<double> parseNumber(std::string_view text);

  /** Reads a setpoint written AMPLITUDE@PHASE (phase in degrees), both parts as parseNumber() reads them. */
  std::optional<llrf::Setpoint> parseSetpoint(std::string_view text);

} // namespace tessavo
