// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <functional>
#include <string>

namespace tessavo {

  /** Called with the path of an input and the value that the application wrote back to it. */
  using WriteBack = std::function<void(const std::string& path, double value)>;

  /**
   * Has `received` called with each value that the application writes back to a scalar double input that it reads
   * and writes (a scale, in place of a value it rejects), from the thread of ChimeraTK's Tango adapter that reads the
   * values the application sends to the control system, right after it has read it. The adapter reads them for its
   * attributes only and tells nobody. To be called before the adapter creates the device; once only.
   */
  void followWriteBacks(WriteBack received);

} // namespace tessavo
