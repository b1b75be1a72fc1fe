// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

namespace tessavo {

  /**
   * Refuses a TCP port that another process listens on. The OPC UA stack binds its port so that a second server can
   * bind it too (SO_REUSEPORT), and the kernel then hands each new connection to one of them at random; this binds
   * every address of the port without that option, and releases it at once.
   *
   * \throws llrf::runtime_error naming the port when it is taken
   */
  void checkPortIsFree(unsigned int port);

} // namespace tessavo
