// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerConfiguration.h"

#include <string>

namespace tessavo {

  /** The deployment's record file: "tessavoServer.db", beside the configuration. */
  inline const std::string recordFile = applicationName + ".db";

  /**
   * Writes the records that the IOC loads, in EPICS's database format, into recordFile for its engineers to read: the
   * file says that the server writes it at every start, and that edits have no effect. Replaces it whole (a new file
   * renamed onto it).
   *
   * \throws llrf::runtime_error naming the file and why it cannot be written
   */
  void writeRecordFile(const std::string& records);

} // namespace tessavo
