// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// Reads the known-answer files, which the Python module's tests read as well.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing {

  /** One case: the operation, the numbers that follow it, and where it stands. */
  struct KnownAnswerLine {
    std::string operation;
    std::vector<double> numbers;
    std::string where; ///< "file:line", for messages
    std::string text;  ///< the whole line
  };

  /**
   * The cases of a known-answer file in their order. A case is a line with an operation name followed by numbers
   * (decimal or hexadecimal floating point, nan, inf, -inf, as strtod reads them); text after '#' is a comment.
   * Throws std::runtime_error for a file that cannot be read or a field that is not a number.
   */
  inline std::vector<KnownAnswerLine> readKnownAnswers(const std::string& path)
  {
    std::ifstream file(path);
    if(!file) {
      throw std::runtime_error("cannot read " + path);
    }
    std::vector<KnownAnswerLine> cases;
    std::string text;
    for(int line = 1; std::getline(file, text); ++line) {
      std::istringstream fields(text.substr(0, text.find('#')));
      KnownAnswerLine c{{}, {}, path + ":" + std::to_string(line), text};
      if(!(fields >> c.operation)) {
        continue;
      }
      for(std::string token; fields >> token;) {
        char* end = nullptr;
        c.numbers.push_back(std::strtod(token.c_str(), &end));
        if(*end != '\0') {
          throw std::runtime_error(c.where + ": '" + token + "' is not a number");
        }
      }
      cases.push_back(std::move(c));
    }
    return cases;
  }

} // namespace testing
