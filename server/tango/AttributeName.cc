// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "AttributeName.h"

namespace tessavo {

  std::string tangoAttributeName(const std::string& variablePath)
  {
    std::string name = variablePath.substr(variablePath.starts_with('/') ? 1 : 0);
    const auto first = name.find('/');
    if(first == std::string::npos) {
      return name;
    }
    name[first] = '_';
    // Only slashes after the first are left, and each search resumes at the one just replaced. An
    // empty element keeps its place: "a//b" becomes "a_.b".
    for(auto slash = name.find('/', first); slash != std::string::npos; slash = name.find('/', slash)) {
      name[slash] = '.';
    }
    return name;
  }

} // namespace tessavo
