// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tessavo {

  namespace {

    // Turns numbers and strings into the forms that text, CSV and JSON output need. The number
    // functions share one formatter and differ in their digit count and in what they give for
    // values that are not finite. The string functions escape or quote in one pass, and the column
    // printer measures all cells before it writes the first.
    std::string printed(double value, int digits)
    {
      if(std::isnan(value)) {
        return "nan";
      }
      if(std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
      }
      char buffer[32];
      // At 17 digits a long result such as -1.2345678901234567e-308 takes 24 characters, which
      // fits the buffer.
      std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
      return buffer;
    }

  } // namespace

  std::string textNumber(double value)
  {
    return printed(value, textDigits);
  }

  std::string exactNumber(double value)
  {
    return printed(value, std::numeric_limits<double>::max_digits10);
  }

  std::string exactNumber(float value)
  {
    // Nine digits identify a float; 17 would print 0.1f as 0.10000000149011612.
    return printed(value, std::numeric_limits<float>::max_digits10);
  }

  std::string jsonNumber(double value)
  {
    return std::isfinite(value) ? exactNumber(value) : "null";
  }

  std::string jsonNumber(float value)
  {
    return std::isfinite(value) ? exactNumber(value) : "null";
  }

  std::string jsonString(std::string_view text)
  {
    std::string quoted = "\"";
    for(const char c : text) {
      switch(c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and
        // count as control characters.
        if(static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          quoted += escape;
        } else {
          quoted += c;
        }
      }
    }
    return quoted + "\"";
  }

  std::string csvField(std::string_view text)
  {
    if(text.find_first_of(",\"\r\n") == std::string_view::npos) {
      return std::string(text);
    }
    std::string quoted = "\"";
    for(const char c : text) {
      quoted += c;
      // A quote inside the field is doubled: a"b becomes "a""b".
      if(c == '"') {
        quoted += '"';
      }
    }
    return quoted + "\"";
  }

  void printColumns(std::ostream& out, const std::vector<std::vector<std::string>>& rows)
  {
    std::vector<size_t> widths;
    for(const auto& row : rows) {
      // Rows may differ in length; the list grows to the longest one, and new columns start at
      // width 0.
      widths.resize(std::max(widths.size(), row.size()));
      for(size_t column = 0; column < row.size(); ++column) {
        widths[column] = std::max(widths[column], row[column].size());
      }
    }
    for(const auto& row : rows) {
      for(size_t column = 0; column < row.size(); ++column) {
        out << (column == 0 ? "" : "  ") << std::string(widths[column] - row[column].size(), ' ') << row[column];
      }
      out << '\n';
    }
  }

} // namespace tessavo
