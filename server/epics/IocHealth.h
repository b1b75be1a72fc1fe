// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <string>

// iocStats' health records, which facilities load into every IOC.

namespace tessavo {

  /** The name of the function that takes the place of iocStats' rebootProc (see iocHealthRecords()). */
  inline constexpr const char* restartFunction = "tessavoRestart";

  /**
   * The records of iocStats' iocAdminSoft.db for the IOC `iocName`, as dbLoadRecords() reads the file with the macro
   * IOC=`iocName`: heartbeat, uptime, CPU and memory, file descriptors, Channel Access clients, the start time and the
   * rest, "<iocName>:HEARTBEAT" and so on.
   *
   * The restart, "<iocName>:SYSRESET", processes restartFunction in place of iocStats' rebootProc, which ends the
   * process from a thread of EPICS's (epicsExit(0)) past the server's stop: the application is not shut down, so the
   * settings are not written a last time, and the exit status is 0 whatever became of them. restartFunction takes the
   * same inputs (A to F inhibit it, L enables it) and stops the server as a stop signal does; its supervisor starts
   * it again.
   *
   * \throws llrf::runtime_error where the file cannot be read, and where a record name would be longer than EPICS
   *   allows, naming it
   */
  std::string iocHealthRecords(const std::string& iocName);

  /** Registers restartFunction with EPICS, before the records are initialised. */
  void registerRestartFunction();

} // namespace tessavo
