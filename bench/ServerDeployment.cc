// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ServerDeployment.h"

#include "Processes.h"
#include "TextEdits.h"

#include <ChimeraTK/OneDRegisterAccessor.h>
#include <ChimeraTK/Utilities.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace bench {

  namespace {

    using Clock = std::chrono::steady_clock;

    const std::string example = TESSAVO_SERVER_EXAMPLE_DIR;
    const std::string tool = TESSAVO_TOOL_PROGRAM;

    [[noreturn]] void fail(const std::string& what)
    {
      throw std::runtime_error(what);
    }

    /** The register of a table in the map file, with "." after the module, or as DeviceAccess names it, with "/". */
    std::string registerName(unsigned int i, const char* table, char separator = '.')
    {
      // Cavities count from 1 in the names: i = 0 and "COSINE" give "ROTATION.CAVITY1_COSINE", or
      // "ROTATION/CAVITY1_COSINE" with the other separator.
      return std::string("ROTATION") + separator + "CAVITY" + std::to_string(i + 1) + "_" + table;
    }

  } // namespace

  /** The deployments alive, for the handler of the stop signals. */
  struct LiveDeployment {
    // Guards the set and what cleanUp() changes in a deployment, its server's pid and directory
    // among them. It is not recursive: cleanUp() runs with it held and must not take it.
    static std::mutex& mutex()
    {
      static std::mutex m;
      return m;
    }
    static std::set<ServerDeployment*>& all()
    {
      static std::set<ServerDeployment*> deployments;
      return deployments;
    }
    static void watch(const sigset_t signals)
    {
      int signal = 0;
      // Sleeps until one of the signals is pending, which needs them blocked in every thread.
      sigwait(&signals, &signal);
      // Held until the process ends: no deployment can start a server or be destroyed while these
      // are cleaned up.
      const std::lock_guard lock(mutex());
      for(ServerDeployment* deployment : all()) {
        // Other threads may still use the board, so it stays open until _exit; its memory goes by name.
        const std::string problems = deployment->cleanUp(false);
        if(!problems.empty()) {
          std::cerr << program_invocation_short_name << ": " << problems << std::endl;
        }
      }
      // The exit status follows the shell's convention: 130 for SIGINT (2), 143 for SIGTERM (15).
      std::cerr << program_invocation_short_name << ": stopped by signal " << signal << std::endl;
      ::_exit(128 + signal);
    }
  };

  void ServerDeployment::handleStopSignals()
  {
    // To be called before other threads are made, as they inherit the mask. A thread that has
    // these signals unblocked would take them by their default action, which ends the process with
    // no clean-up.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(LiveDeployment::watch, signals).detach();
  }

  ServerDeployment::ServerDeployment(const DeploymentOptions& options, const std::string& program)
      : _options(options), _program(program), _serverName(fs::path(program).filename().string())
  {
  }

  void ServerDeployment::start()
  {
    {
      // Making the directory and registering the deployment are one step for the watching thread,
      // so a stop signal cannot leave the directory behind.
      const std::lock_guard lock(LiveDeployment::mutex());
      std::string pattern = (fs::temp_directory_path() / "tessavo-bench-server-XXXXXX").string();
      if(::mkdtemp(pattern.data()) == nullptr) {
        failWithErrno("cannot create a temporary directory");
      }
      // mkdtemp() has replaced the X's in place, so this is the name of the new directory.
      _directory = pattern;
      LiveDeployment::all().insert(this);
    }
    try {
      makeFiles();
      launch();
      waitUntilServing();
    } catch(...) {
      // The steps above have released the mutex by now, even where they threw while holding it.
      const std::lock_guard lock(LiveDeployment::mutex());
      const std::string problems = cleanUp(true);
      LiveDeployment::all().erase(this);
      if(!problems.empty()) {
        // Only printed, so that the caller gets the exception that made the start fail.
        std::cerr << program_invocation_short_name << ": " << problems << std::endl;
      }
      throw;
    }
  }

  ServerDeployment::~ServerDeployment()
  {
    // After an earlier stop() the server and the directory are already gone, so this finds neither
    // to deal with again.
    const Stop stopped = stop();
    if(!stopped.problems.empty()) {
      std::cerr << program_invocation_short_name << ": " << stopped.problems << std::endl;
    }
  }

  Stop ServerDeployment::stop()
  {
    const std::lock_guard lock(LiveDeployment::mutex());
    // Reset so that a second stop() reports no time: cleanUp() sets it only if there is a server
    // to stop.
    _stopping = {};
    Stop stopped{.problems = cleanUp(true)};
    stopped.exited = _stopping;
    LiveDeployment::all().erase(this);
    return stopped;
  }

  void ServerDeployment::makeFiles()
  {
    const unsigned int length = _options.tableLength;

    // The example deployment with the rotations, as a user makes one; the deployment directory must be new.
    const std::string deployment = _directory + "/deployment";
    std::ostringstream step;
    // One full turn divided over the table. 17 digits carry the double through the text unchanged:
    // a length of 3600 gives 0.10000000000000001, which reads back as the same number.
    step << std::setprecision(17) << 360.0 / length;
    run({tool, "deployment", "--count", std::to_string(_options.instances), "--length", std::to_string(length),
         "--step", step.str(), "--example", example, deployment},
        _directory + "/tool.log");
    // Moves the files up into the directory where the server will run.
    for(const auto& entry : fs::directory_iterator(deployment)) {
      fs::rename(entry.path(), file(entry.path().filename()));
    }
    // Removes only an empty directory, so it throws if anything was not moved.
    fs::remove(deployment);

    const std::string configName = file(configFile);
    std::string config = readFile(configName);
    // Comes after the move, because canonical() needs the file at its final path. Without a board
    // the tag stays empty and cleanUp() leaves /dev/shm alone.
    if(_options.board) {
      // The names of the board's shared memory and its mutex hold the hash of the map file's canonical path.
      _shmTag = "_" + std::to_string(std::hash<std::string>{}(fs::canonical(file("board.map")).string())) + "_";
    } else {
      config = withoutModule(config, "Device", configName);
    }
    prepare(config);
    replaceFile(configName, config);
  }

  void ServerDeployment::launch()
  {
    GroupStart server{.program = _program,
                      .arguments = {_serverName},
                      .environment = environment(),
                      .directory = _directory,
                      .log = file("server.log")};
    const std::vector<std::string> more = arguments();
    server.arguments.insert(server.arguments.end(), more.begin(), more.end());
    // Held over the start and the storing of the pid, so the watching thread cannot clean up
    // between the two and miss the server.
    const std::lock_guard lock(LiveDeployment::mutex());
    _server = startProcessGroup(server);
    _started = Clock::now();
  }

  void ServerDeployment::waitUntilServing()
  {
    const auto deadline = _started + _options.startTimeout;
    // Forgets the pid once it is reaped, or cleanUp() would signal a group number that may belong
    // to others by then. The output is read now because start() removes the directory on failure.
    auto exited = [&] {
      const std::lock_guard lock(LiveDeployment::mutex());
      if(const auto end = reapIfEnded(_server)) {
        _server = -1;
        fail(_serverName + " exited at start with " + *end + "; its output:\n" + serverOutput());
      }
    };
    // Looks for an exit first, so a server that has died is reported at once and not after the
    // whole timeout.
    auto late = [&](const std::string& what) {
      exited();
      if(Clock::now() > deadline) {
        fail(_serverName + " " + what + "; its output:\n" + serverOutput());
      }
    };

    // One client tries from the start and reads on until it sees the first pass.
    std::unique_ptr<Probe> client;
    bool served = false;
    for(;;) {
      float first = 0;
      try {
        if(!client) {
          client = probe();
        }
        first = client->readFirst();
      } catch(const std::exception& e) {
        // A client that failed is dropped and the next round makes a new one.
        client.reset();
        late(std::string("does not serve: a client's last attempt: ") + e.what());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // The first read that succeeds counts as serving, whatever its value.
      if(!served) {
        _startup.serving = Clock::now() - _started;
        served = true;
      }
      // The first pass has angle 0 and scale 1, so 1.0 in element 0.
      if(std::abs(first - 1.0F) < 1e-6F) {
        break;
      }
      late("has not served the first table of the first pass");
    }
    _startup.firstTable = Clock::now() - _started;
    if(!_options.board) {
      return;
    }

    // The board serves once every cosine table shows the first pass.
    ChimeraTK::setDMapFilePath(file("devices.dmap"));
    // The alias is looked up in the device map file set just above.
    _board.emplace("boardRaw");
    _board->open();
    for(unsigned int i = 0; i < _options.instances; ++i) {
      auto cosine = _board->getOneDRegisterAccessor<double>(registerName(i, "COSINE", '/'), 1);
      // Reads element 0 only. The exact comparison holds because the cosine of angle 0 is exactly
      // 1.
      for(cosine.read(); cosine[0] != 1.0; cosine.read()) {
        late("has not written " + registerName(i, "COSINE"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    _startup.board = Clock::now() - _started;
  }

  std::string ServerDeployment::cleanUp(bool closeBoard)
  {
    std::string problems;
    std::string output;
    // Each part is done only if there is something to do, so this also serves a start that failed
    // halfway and a second call.
    if(_server > 0) {
      const GroupStop stopped = stopProcessGroup(_server, _serverName, _options.stopTimeout);
      _stopping = stopped.exited;
      problems = stopped.problems;
      // Read before the directory, and the log with it, is removed.
      output = serverOutput();
      _server = -1;
    }
    if(closeBoard) {
      // With the server gone this process is the last user of the board's shared memory: closing removes it.
      _board.reset();
    }
    if(!_shmTag.empty()) {
      std::string left;
      std::error_code error;
      for(const auto& entry : fs::directory_iterator("/dev/shm", error)) {
        const std::string segment = entry.path().filename().string();
        // The underscores around the hash in the tag keep it from matching part of a longer
        // number, so the segments of other deployments stay.
        if(segment.find("ChimeraTK_SharedDummy_") != std::string::npos && segment.find(_shmTag) != std::string::npos) {
          left += " " + segment;
          fs::remove(entry.path(), error);
        }
      }
      // With the board still open its segments are expected to be there, so they are removed
      // without a report.
      if(closeBoard && !left.empty()) {
        problems += "the board's shared memory was left behind, removed:" + left + "; ";
      }
    }
    if(!_directory.empty()) {
      std::error_code error;
      // remove_all() returns the largest value of its type on an error, otherwise the number of
      // files removed.
      if(fs::remove_all(_directory, error) == static_cast<std::uintmax_t>(-1)) {
        problems += "cannot remove " + _directory + ": " + error.message() + "; ";
      }
      _directory.clear();
    }
    if(!problems.empty() && !output.empty()) {
      problems += "the server's output:\n" + output;
    }
    return problems;
  }

  std::string ServerDeployment::serverOutput() const
  {
    return lastLines(file("server.log"), 40);
  }

} // namespace bench
