// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// The server benchmarks' own arguments, taken out before Google Benchmark sees the rest.

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

  /**
   * Takes every "<flag>N" ("--samples=200") out of the arguments into `value`, the last one counting; false, having
   * said why, where N is not a whole number from `least` to `most`.
   */
  inline bool takeNumberArgument(int& argc, char** argv, std::string_view flag, long least, long most, long& value)
  {
    int kept = 1;
    for(int i = 1; i < argc; ++i) {
      const std::string_view argument = argv[i];
      if(!argument.starts_with(flag)) {
        argv[kept++] = argv[i];
        continue;
      }
      char* end = nullptr;
      const long n = std::strtol(argv[i] + flag.size(), &end, 10);
      if(end == argv[i] + flag.size() || *end != '\0' || n < least || n > most) {
        std::cerr << argv[0] << ": " << argument << ": expected a whole number from " << least << " to " << most
                  << std::endl;
        return false;
      }
      value = n;
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
  }

  /** Takes every "<flag>TEXT" ("--control_system=epics") out of the arguments; the last TEXT, or none. */
  inline std::optional<std::string> takeTextArgument(int& argc, char** argv, std::string_view flag)
  {
    std::optional<std::string> value;
    int kept = 1;
    for(int i = 1; i < argc; ++i) {
      const std::string_view argument = argv[i];
      if(argument.starts_with(flag)) {
        value = std::string(argument.substr(flag.size()));
      } else {
        argv[kept++] = argv[i];
      }
    }
    argc = kept;
    argv[argc] = nullptr;
    return value;
  }

} // namespace bench
