// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerConfiguration.h"

#include <functional>
#include <string>

namespace tessavo {

  /**
   * One control system's part of the server, as the shared start and stop (ServerStart.h) take it.
   *
   * A control system is a folder below server/ and its name in server/ControlSystems.cmake. Its folder gives:
   * - its module of the configuration file (requirements.cmake names the source that declares it), which every
   *   server and the tool check as strictly as their own;
   * - this description of its part: its name, its module, and the checks of what only it uses;
   * - the program that serves the application's variables with its adapter, and stops serving on a stop signal.
   *
   * Its program gets, from ServerStart and the application (TessavoServer), what every server does alike:
   * - before anything of the server exists: the deployment claimed for one server, whatever its control system; the
   *   deployment checked, its module and its own checks included; a refusal of what cannot run, with a message that
   *   names the file and the problem, status 1 and nothing left behind;
   * - while it starts: what the start is doing, every 2 s in one wording; the wait for the application's first values
   *   before it serves; the line that says it serves;
   * - while it serves: the settings on disk within 100 ms of a change, and "/Settings/status", which it shows as the
   *   board's status (a fault), when they cannot be written;
   * - at the stop, once it has stopped serving: the application shut down, the settings written a last time, and the
   *   exit status (stopStatus()), a failure where settings in force did not reach the disk.
   * Every message goes to standard error, through report().
   */
  struct ControlSystem {
    std::string name; ///< as messages name it: "OPC UA", "EPICS", "Tango"
    const ConfigurationModule& module;
    /**
     * Checks what only this control system uses (the files it reads, a port), before anything of the server exists;
     * nothing where there is nothing to check.
     *
     * \throws llrf::runtime_error naming the file or the resource and the problem
     */
    std::function<void(const ServerConfiguration&)> checkDeployment;
    /**
     * Whether it refuses a write beyond an input's drive limits (VariableMetadata), as Tango's max_value does, rather
     * than take it in alarm: then a setting beyond them in the settings file cannot be used either.
     */
    bool refusesBeyondDriveLimits{false};
  };

} // namespace tessavo
