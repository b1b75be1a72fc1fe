// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ControlSystem.h"
#include "DeploymentClaim.h"
#include "ServerConfiguration.h"
#include "SettingsFile.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tessavo {

  /** How far the application's first values have come, as a control system's part sees them. */
  struct FirstValues {
    std::size_t have{}; ///< outputs that hold a value that the application published
    std::size_t of{};   ///< outputs that wait for one
    /** With a board: whether the application has published its state after its first attempt to open it. */
    bool boardSettled{true};
  };

  /**
   * The start of a server, the same for every control system (see ControlSystem.h): one per process, made before
   * anything else of the server, on a thread that blocks the stop signals.
   */
  class ServerStart {
   public:
    /**
     * Claims the working directory for this server (DeploymentClaim) and checks the deployment in it, in this
     * order: checkServerDeployment(), the part's module where its server needs it, the part's own checks, and last
     * checkSettingsFile(), which makes and removes a file. Then says every 2 s what the start is doing, until
     * serving(). Where a check fails, refuses to start (refuseToStart()) with its message: nothing of the server exists
     * yet, so nothing is left behind.
     */
    explicit ServerStart(const ControlSystem& part);
    ~ServerStart();
    ServerStart(const ServerStart&) = delete;
    ServerStart& operator=(const ServerStart&) = delete;

    /** The configuration as checked. */
    [[nodiscard]] const ServerConfiguration& configuration() const { return _configuration; }
    /** The settings file as checked, for the application. */
    [[nodiscard]] const SettingsFile& settingsFile() const { return _settingsFile; }

    /** What the start does from now on ("connecting the application's variables"), for the next report. */
    void phase(const std::string& what);

    /**
     * Waits until the application has published its first values: until `look()` counts every output with its value,
     * then, with a board, until the board's state after the first attempt to open it is known, for 3 s at most (an
     * attempt that does not end is no reason not to serve). The reports say how many have theirs. Returns false where
     * `running()` becomes false before.
     */
    bool waitForFirstValues(const std::function<FirstValues()>& look, const std::function<bool()>& running);

    /** The server serves: ends the reports and says "serving <what> after <seconds> s". */
    void serving(const std::string& what);

    /** Ends the reports of a start that does not go on, before its message. */
    void endReports();

    /** The seconds since the process started, its launcher's part and the loading of its libraries included. */
    [[nodiscard]] static double secondsSinceStart();

   private:
    void reportProgress();

    ServerConfiguration _configuration;
    SettingsFile _settingsFile;
    std::optional<DeploymentClaim> _claim;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::string _phase{"building the application"};
    bool _serving{false};
    std::thread _progress;
  };

  /**
   * The exit status of a server once its application has shut down: EXIT_FAILURE where settings in force did not
   * reach the disk (TessavoServer::shutdown() has said so), EXIT_SUCCESS otherwise.
   */
  int stopStatus();

} // namespace tessavo
