// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "TextEdits.h"

#include <stdexcept>

namespace bench {

  namespace {

    // Finds markers in configuration or source text by plain string search, without parsing, and
    // builds a new string from the pieces around them. Positions are checked before any cut, and a
    // failed check goes to fail, which throws with the file name in front. Except when removing a
    // module, a second occurrence of the marker is refused too, since the first might be the wrong
    // one.
    [[noreturn]] void fail(const std::string& fileName, const std::string& what)
    {
      throw std::runtime_error(fileName + ": " + what);
    }

  } // namespace

  std::string withoutModule(const std::string& config, const std::string& name, const std::string& fileName)
  {
    const std::string open = "<module name=\"" + name + "\">";
    const std::string close = "</module>";
    const auto begin = config.find(open);
    const auto end = config.find(close, begin);
    if(begin == std::string::npos || end == std::string::npos) {
      fail(fileName, "has no module " + name);
    }
    return config.substr(0, begin) + config.substr(end + close.size());
  }

  std::string stringVariable(const std::string& config, const std::string& name, const std::string& fileName)
  {
    const std::string start = "<variable name=\"" + name + "\" type=\"string\" value=\"";
    const auto begin = config.find(start);
    // If begin is npos, this unsigned sum wraps around harmlessly, as the check below rejects
    // begin before end is used.
    const auto end = config.find('"', begin + start.size());
    if(begin == std::string::npos || end == std::string::npos || config.find(start, begin + 1) != std::string::npos) {
      fail(fileName, "expected exactly one string variable " + name);
    }
    return config.substr(begin + start.size(), end - begin - start.size());
  }

  std::string replaceList(const std::string& text, const std::string& opening, const std::string& list,
                          const std::string& fileName)
  {
    const auto begin = text.find(opening);
    const auto end = text.find('}', begin);
    if(begin == std::string::npos || end == std::string::npos || text.find(opening, begin + 1) != std::string::npos) {
      fail(fileName, "expected exactly one " + opening + "...}");
    }
    // Both delimiters stay: with opening "x{" and list "3", "x{1, 2}" becomes "x{3}".
    return text.substr(0, begin + opening.size()) + list + text.substr(end);
  }

  std::string replaceOnce(const std::string& text, const std::string& from, const std::string& to,
                          const std::string& fileName)
  {
    const auto at = text.find(from);
    // Searching from at + 1 also catches overlapping matches: "aa" occurs twice in "aaa".
    if(at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
      fail(fileName, "expected exactly one " + from);
    }
    return text.substr(0, at) + to + text.substr(at + from.size());
  }

} // namespace bench
