// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "Parse.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tessavo {

  // Turns text into finite doubles with std::from_chars, which ignores the locale, and builds
  // setpoints from two such numbers. A number counts only when the whole text is consumed, so
  // empty input and trailing characters both give an empty optional.
  std::optional<double> parseNumber(std::string_view text)
  {
    // from_chars takes no '+'; a second sign after it ("+-1") must still fail.
    if(text.starts_with('+') && !text.substr(1).starts_with('-')) {
      text.remove_prefix(1);
    }
    double value;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if(error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
      return std::nullopt;
    }
    return value;
  }

  std::optional<llrf::Setpoint> parseSetpoint(std::string_view text)
  {
    // Splits at the first '@'; a second one lands in the phase part and fails there, so "1@2@3" is
    // rejected.
    const auto at = text.find('@');
    if(at == std::string_view::npos) {
      return std::nullopt;
    }
    const auto amplitude = parseNumber(text.substr(0, at));
    const auto phase = parseNumber(text.substr(at + 1));
    if(!amplitude || !phase) {
      return std::nullopt;
    }
    return llrf::Setpoint{*amplitude, *phase};
  }

} // namespace tessavo
