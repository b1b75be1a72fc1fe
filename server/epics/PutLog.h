// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "EpicsConfiguration.h"

#include <aoRecord.h>

#include <string>
#include <vector>

// caPutLog's log of the puts, which facilities run in every IOC.

namespace tessavo {

  /** Where the puts go: the log servers, or none and why. */
  struct PutLogServers {
    std::string servers; ///< host or host:port, separated by spaces; empty where there are none
    std::string without; ///< why there are none, where a log could be meant
  };

  /**
   * The log servers of the puts: those the module "EPICS" names, or else those of EPICS_CA_PUT_LOG_ADDR, as caPutLog
   * itself reads it, each an address that this host resolves. caPutLog logs the writes that the rules of the access
   * security file trap, so a deployment that names log servers needs that file; without it, log servers that the
   * environment names (which a site may set for all its IOCs) get nothing.
   *
   * \throws llrf::runtime_error naming the entry or the variable, where the deployment names log servers without an
   *   access security file, and for an address that this host does not resolve
   */
  PutLogServers findPutLogServers(const EpicsConfiguration& epics);

  /**
   * Starts caPutLog, after iocBuild() (access security is active) and before iocRun(): from then on every write that a
   * TRAPWRITE rule of the access security file traps, over Channel Access and over PV Access (qsrv), goes to the log
   * servers `servers` (host or host:port, 7011 by default, separated by spaces) as a line of its own, with the time,
   * the client's host and user, the PV, and the new and the old value (caPutLog's "all, no filter"). `inputs` names the
   * records whose values the application may write back (logWriteBack()).
   *
   * Returns what the access security file does not trap: one text per WRITE rule without TRAPWRITE, "ASG(DEFAULT)
   * RULE(1, WRITE)"; empty where it traps every write.
   *
   * \throws llrf::runtime_error where caPutLog does not start (see above)
   */
  std::vector<std::string> startPutLog(const std::string& servers, const std::vector<std::string>& inputs);

  /**
   * Logs the application's write of a value back into an input whose value it refused, as a put of the server itself
   * (its host, the user tessavo-server-epics): where the input's write by ChimeraTK's device support changed its value
   * from `before` (RecordSupport's InputWritten). Where a put's log is not complete yet, after it. Nothing where the
   * put log does not run.
   */
  void logWriteBack(aoRecord* input, double before);

  /**
   * Before the IOC stops: takes every client's right to write away, so that no put goes unlogged, has caPutLog log
   * the puts it holds and sends them to the log servers, which caPutLog's own stop would drop. Nothing where the put
   * log does not run.
   */
  void stopPutLog();

} // namespace tessavo
