// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ServerStart.h"

#include "DeploymentCheck.h"
#include "Reporting.h"
#include "TessavoServer.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tessavo {

  namespace {

    // Runs the start of a server process: deployment checks first, then progress reports until it
    // serves. The constructor runs the checks on the calling thread and then starts a reporter
    // thread, which shares the phase text and the serving flag with the other methods under one
    // mutex. While the application comes up, waitForFirstValues() polls it and updates the phase.
    // Both serving() and the destructor go through endReports(), which sets the flag, wakes the
    // reporter and joins it.
    double bootSeconds()
    {
      timespec now{};
      ::clock_gettime(CLOCK_BOOTTIME, &now);
      return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
    }

    std::string seconds(double value)
    {
      char text[32];
      std::snprintf(text, sizeof text, "%.1f s", value);
      return text;
    }

  } // namespace

  ServerStart::ServerStart(const ControlSystem& part)
  {
    checkDeployment([&] {
      // The claim comes before every check, and inside the callback, so that a failure to claim is
      // handled like a failed check.
      _claim.emplace();
      _configuration = checkServerDeployment();
      if(part.module.required) {
        (void)_configuration.requiredModule(part.module);
      }
      if(part.checkDeployment) {
        part.checkDeployment(_configuration);
      }
      _settingsFile =
          checkSettingsFile(applicationName, _configuration, part.refusesBeyondDriveLimits ? part.name : std::string());
    });
    // Started last, once the checks have filled the members; _progress is also declared last, so
    // the mutex, condition and phase exist before the thread uses them.
    _progress = std::thread([this] { reportProgress(); });
  }

  ServerStart::~ServerStart()
  {
    endReports();
  }

  void ServerStart::endReports()
  {
    {
      std::lock_guard lock(_mutex);
      // Set under the mutex, so the reporter cannot miss the wake between testing the flag and
      // going to sleep. The lock ends before the join, because the reporter needs it to return.
      _serving = true;
    }
    _wake.notify_all();
    // A second call finds nothing to join, as when the destructor follows serving().
    if(_progress.joinable() && _progress.get_id() != std::this_thread::get_id()) {
      _progress.join();
    }
  }

  void ServerStart::phase(const std::string& what)
  {
    std::lock_guard lock(_mutex);
    _phase = what;
  }

  void ServerStart::reportProgress()
  {
    std::unique_lock lock(_mutex);
    // wait_for() returns false only on a timeout with the flag unset, so a start shorter than 2 s
    // reports nothing.
    while(!_wake.wait_for(lock, std::chrono::seconds(2), [this] { return _serving; })) {
      report("starting for " + seconds(secondsSinceStart()) + ": " + _phase);
    }
  }

  bool ServerStart::waitForFirstValues(const std::function<FirstValues()>& look, const std::function<bool()>& running)
  {
    for(std::size_t reported = 0;;) {
      const FirstValues values = look();
      // The test for 0 lets the first look set the phase even when no value has come.
      if(values.have != reported || reported == 0) {
        reported = values.have;
        phase("waiting for the application's first values: " + std::to_string(values.have) + " of " +
              std::to_string(values.of) + " variables have theirs");
      }
      // Tested before running(); with no outputs to wait for, 0 >= 0 ends the loop at the first
      // look.
      if(values.have >= values.of) {
        break;
      }
      if(!running()) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    phase("waiting for the board's state");
    for(const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        !look().boardSettled && std::chrono::steady_clock::now() < settled;) {
      if(!running()) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  void ServerStart::serving(const std::string& what)
  {
    // The reporter is joined first, so no "starting" line can follow the "serving" line.
    endReports();
    report("serving " + what + " after " + seconds(secondsSinceStart()));
  }

  double ServerStart::secondsSinceStart()
  {
    // Field 22 of /proc/self/stat: the start in clock ticks since the boot, on the clock of CLOCK_BOOTTIME.
    static const double startedAt = [] {
      std::ifstream in("/proc/self/stat");
      const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      // The second field, the command name in parentheses, may itself hold spaces or parentheses;
      // the text after the last one begins at field 3.
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::string field;
      for(int i = 3; i <= 22 && fields >> field; ++i) {
      }
      const double ticks = std::strtod(field.c_str(), nullptr);
      // At 100 ticks a second, 123456 ticks are 1234.56 s after the boot. Without a usable count,
      // time runs from the first call.
      return ticks > 0 ? ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)) : bootSeconds();
    }();
    return bootSeconds() - startedAt;
  }

  int stopStatus()
  {
    return TessavoServer::settingsOnDisk() ? EXIT_SUCCESS : EXIT_FAILURE;
  }

} // namespace tessavo
