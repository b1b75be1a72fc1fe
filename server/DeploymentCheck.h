// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerConfiguration.h"

#include <string>

namespace tessavo {

  /**
   * The deployment in the working directory, checked before anything of a server exists, so that what it cannot run
   * is refused with a message that names the file and what is wrong, and leaves nothing behind: the configuration
   * "<name>-config.xml" (checkServerConfiguration()), and with a board its files, which DeviceAccess would otherwise
   * read only when the application is built, some with messages that name no file the operator wrote: the dmap file
   * and the alias in it, the logical name map, the register maps behind it, and the two tables of each rotation that
   * the board holds, with their table length (a rotation that it does not hold is served by the control system
   * alone). First, the memory that the tables take in a server, against the machine's.
   *
   * \throws llrf::runtime_error naming the file and the problem
   */
  ServerConfiguration checkServerDeployment(const std::string& name = applicationName);

} // namespace tessavo
