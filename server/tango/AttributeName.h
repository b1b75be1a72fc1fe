// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <string>

namespace tessavo {

  /**
   * The Tango attribute of a variable path, named as ChimeraTK's Tango adapter names it: the path's first element,
   * then the rest joined by "." and put after an "_" ("/cavity1/scale" is "cavity1_scale", "/cavity1/scale/total"
   * "cavity1_scale.total", a top-level "/x" is "x").
   */
  std::string tangoAttributeName(const std::string& variablePath);

} // namespace tessavo
