// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tessavo {

  /** How results are printed: aligned text for people, CSV or JSON for scripts. */
  enum class Format { text, csv, json };

  /** Significant digits of numbers in text output; CSV and JSON print enough digits to read back the exact value. */
  constexpr int textDigits = 10;

  /** A number for text output, rounded to textDigits significant digits; "nan", "inf", "-inf" when not finite. */
  std::string textNumber(double value);

  /** A number with the shortest fixed digit count that reads back exactly (17 for double, 9 for float). */
  std::string exactNumber(double value);
  std::string exactNumber(float value);

  /** A JSON number as exactNumber() gives it; null when not finite, which JSON cannot express. */
  std::string jsonNumber(double value);
  std::string jsonNumber(float value);

  /** A quoted JSON string with the characters escaped that JSON requires. */
  std::string jsonString(std::string_view text);

  /** A CSV field, quoted when it holds a comma, a quote or a line break. */
  std::string csvField(std::string_view text);

  /** Prints rows of cells as columns, right-aligned, separated by two blanks; the first row is the heading. */
  void printColumns(std::ostream& out, const std::vector<std::vector<std::string>>& rows);

} // namespace tessavo
