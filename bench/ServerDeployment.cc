// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ServerDeployment.h"

#include "Processes.h"
#include "TextEdits.h"

#include <ChimeraTK/OneDRegisterAccessor.h>
#include <ChimeraTK/Utilities.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace bench {

  namespace {

    using Clock = std::chrono::steady_clock;

    const std::string example = TESSAVO_SERVER_EXAMPLE_DIR;
    // Empty where that server is not built.
    const std::string opcUaServerProgram = TESSAVO_SERVER_PROGRAM;
    const std::string epicsServerProgram = TESSAVO_SERVER_EPICS_PROGRAM;
    const std::string tangoServerProgram = TESSAVO_SERVER_TANGO_PROGRAM;
    const std::string tool = TESSAVO_TOOL_PROGRAM;
    // What tessavo-server-tango prints once its device serves.
    const std::string tangoServing = "Ready to accept request";
    // Part of what tessavo-server-epics prints once the IOC runs.
    const std::string epicsServing = " over Channel Access and PV Access";

    [[noreturn]] void fail(const std::string& what)
    {
      throw std::runtime_error(what);
    }

    /** A self-signed certificate (DER) and its key (DER) for OPC UA, RSA 2048 and SHA-256 as the example's. */
    void makeCertificate(const std::string& directory, const std::string& subject, const std::string& altNames,
                         const std::string& extendedKeyUsage, const std::string& certificate, const std::string& key)
    {
      const std::string log = directory + "/openssl.log";
      const std::string pem = directory + "/key.pem";
      run({"openssl",
           "req",
           "-x509",
           "-newkey",
           "rsa:2048",
           "-sha256",
           "-days",
           "30",
           "-nodes",
           "-subj",
           subject,
           "-addext",
           "subjectAltName=" + altNames,
           "-addext",
           "keyUsage=digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign",
           "-addext",
           "extendedKeyUsage=" + extendedKeyUsage,
           "-outform",
           "DER",
           "-out",
           certificate,
           "-keyout",
           pem},
          log);
      run({"openssl", "pkey", "-in", pem, "-outform", "DER", "-out", key}, log);
      fs::remove(pem);
    }

    std::string randomPassword()
    {
      static constexpr char letters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
      std::random_device device;
      std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
      std::string password;
      for(int i = 0; i < 24; ++i) {
        password += letters[pick(device)];
      }
      return password;
    }

    /** Whether a line of the file passes `matches`. */
    template <typename Matches>
    bool anyLine(const std::string& name, Matches matches)
    {
      std::ifstream in(name);
      for(std::string line; std::getline(in, line);) {
        if(matches(line)) {
          return true;
        }
      }
      return false;
    }

    /** The register of a table in the map file, with "." after the module, or as DeviceAccess names it, with "/". */
    std::string registerName(unsigned int i, const char* table, char separator = '.')
    {
      return std::string("ROTATION") + separator + "CAVITY" + std::to_string(i + 1) + "_" + table;
    }

  } // namespace

  /** The deployments alive, for the handler of the stop signals. */
  struct LiveDeployment {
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
      sigwait(&signals, &signal);
      const std::lock_guard lock(mutex());
      for(ServerDeployment* deployment : all()) {
        // Other threads may still use the board, so it stays open until _exit; its memory goes by name.
        const std::string problems = deployment->cleanUp(false);
        if(!problems.empty()) {
          std::cerr << program_invocation_short_name << ": " << problems << std::endl;
        }
      }
      std::cerr << program_invocation_short_name << ": stopped by signal " << signal << std::endl;
      ::_exit(128 + signal);
    }
  };

  void ServerDeployment::handleStopSignals()
  {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(LiveDeployment::watch, signals).detach();
  }

  const char* ServerDeployment::clientApplicationUri()
  {
    return "urn:tessavo:benchServer:client";
  }

  ServerDeployment::ServerDeployment(const DeploymentOptions& options,
                                     const std::function<void(ServerDeployment&)>& whileStarting)
      : _options(options)
  {
    {
      const std::lock_guard lock(LiveDeployment::mutex());
      std::string pattern = (fs::temp_directory_path() / "tessavo-bench-server-XXXXXX").string();
      if(::mkdtemp(pattern.data()) == nullptr) {
        failWithErrno("cannot create a temporary directory");
      }
      _directory = pattern;
      LiveDeployment::all().insert(this);
    }
    try {
      makeFiles();
      start();
      waitUntilServing(whileStarting);
    } catch(...) {
      const std::lock_guard lock(LiveDeployment::mutex());
      const std::string problems = cleanUp(true);
      LiveDeployment::all().erase(this);
      if(!problems.empty()) {
        std::cerr << program_invocation_short_name << ": " << problems << std::endl;
      }
      throw;
    }
  }

  ServerDeployment::~ServerDeployment()
  {
    const Stop stopped = stop();
    if(!stopped.problems.empty()) {
      std::cerr << program_invocation_short_name << ": " << stopped.problems << std::endl;
    }
  }

  Stop ServerDeployment::stop()
  {
    const std::lock_guard lock(LiveDeployment::mutex());
    _stopping = {};
    Stop stopped{.problems = cleanUp(true)};
    stopped.exited = _stopping;
    LiveDeployment::all().erase(this);
    return stopped;
  }

  std::string ServerDeployment::url() const
  {
    if(_options.controlSystem == ControlSystem::tango) {
      return "tango://127.0.0.1:" + std::to_string(_port) + "/" + _tangoDevice + "#dbase=no";
    }
    return "opc.tcp://127.0.0.1:" + std::to_string(_port);
  }

  const char* ServerDeployment::serverName() const
  {
    switch(_options.controlSystem) {
    case ControlSystem::epics:
      return "tessavo-server-epics";
    case ControlSystem::tango:
      return "tessavo-server-tango";
    case ControlSystem::opcUa:
      break;
    }
    return "tessavo-server";
  }

  void ServerDeployment::makeFiles()
  {
    const unsigned int length = _options.tableLength;
    _port = freePort();

    // The example deployment with the rotations, as a user makes one; the deployment directory must be new.
    const std::string deployment = _directory + "/deployment";
    std::ostringstream step;
    step << std::setprecision(17) << 360.0 / length;
    run({tool, "deployment", "--count", std::to_string(_options.instances), "--length", std::to_string(length),
         "--step", step.str(), "--example", example, deployment},
        _directory + "/tool.log");
    for(const auto& entry : fs::directory_iterator(deployment)) {
      fs::rename(entry.path(), file(entry.path().filename()));
    }
    fs::remove(deployment);

    const std::string configName = file("tessavoServer-config.xml");
    std::string config = readFile(configName);
    if(_options.board) {
      // The names of the board's shared memory and its mutex hold the hash of the map file's canonical path.
      _shmTag = "_" + std::to_string(std::hash<std::string>{}(fs::canonical(file("board.map")).string())) + "_";
    } else {
      config = withoutModule(config, "Device", configName);
    }
    const ControlSystem controlSystem = _options.controlSystem;
    if(controlSystem == ControlSystem::opcUa && !_options.encrypted) {
      config = withoutModule(config, "Login", configName);
    }
    if(controlSystem == ControlSystem::tango) {
      _tangoDevice = stringVariable(config, "deviceName", configName);
    }
    if(controlSystem == ControlSystem::epics) {
      _pvPrefix = stringVariable(config, "pvPrefix", configName);
    }
    replaceFile(configName, config);
    if(controlSystem == ControlSystem::tango) {
      return;
    }
    if(controlSystem == ControlSystem::epics) {
      _epicsPorts = {_port, freePort(), freePort()};
      const std::string acfName = file("tessavoServer.acf");
      replaceFile(acfName, replaceList(readFile(acfName), "UAG(operators) {", userName(), acfName));
      return;
    }

    const std::string templateName = file("tessavoServer-opcua.xml");
    std::string mapping =
        replaceOnce(readFile(templateName), "port=\"16664\"", "port=\"" + std::to_string(_port) + "\"", templateName);
    if(!_options.encrypted) {
      mapping = replaceOnce(mapping, "unsecure=\"false\"", "unsecure=\"true\"", templateName);
    }
    replaceFile(templateName, mapping);

    fs::create_directories(file("pki/trusted"));
    fs::create_directories(file("pki/blocked"));
    fs::create_directories(file("pki/issuers"));
    const std::string host = hostName();
    makeCertificate(_directory, "/CN=tessavoServer@" + host,
                    "URI:urn:" + host + ":ChimeraTK:tessavoServer,DNS:" + host + ",DNS:localhost,IP:127.0.0.1",
                    "serverAuth,clientAuth", file("pki/server_cert.der"), file("pki/server_key.der"));
    makeCertificate(_directory, "/CN=tessavo benchServer client",
                    std::string("URI:") + clientApplicationUri() + ",DNS:localhost", "clientAuth,serverAuth",
                    file("client_cert.der"), file("client_key.der"));
    fs::copy_file(file("client_cert.der"), file("pki/trusted/client_cert.der"));

    if(_options.encrypted) {
      _password = randomPassword();
      writeFile(file("tessavoServer.credentials"), _username + "\n" + _password + "\n", 0600);
    }
  }

  void ServerDeployment::start()
  {
    const bool tango = _options.controlSystem == ControlSystem::tango;
    const bool epics = _options.controlSystem == ControlSystem::epics;
    const std::string& program = tango ? tangoServerProgram : epics ? epicsServerProgram : opcUaServerProgram;
    if(program.empty()) {
      fail(std::string(serverName()) + " is not built");
    }
    // Tango's command line for a first start without a database; the server names its device itself.
    GroupStart server{.program = program,
                      .arguments = {serverName()},
                      .environment = {},
                      .directory = _directory,
                      .log = file("server.log")};
    if(tango) {
      server.arguments.insert(server.arguments.end(),
                              {"bench", "-nodb", "-ORBendPoint", "giop:tcp:127.0.0.1:" + std::to_string(_port)});
    }
    // The IOC's servers and its own clients on 127.0.0.1 alone.
    if(epics) {
      const std::string ca = std::to_string(_epicsPorts.channelAccess);
      const std::string pva = std::to_string(_epicsPorts.pvAccess);
      const std::string search = std::to_string(_epicsPorts.pvAccessSearch);
      server.environment = {"EPICS_CAS_INTF_ADDR_LIST=127.0.0.1",   "EPICS_CA_SERVER_PORT=" + ca,
                            "EPICS_CAS_BEACON_ADDR_LIST=127.0.0.1", "EPICS_CAS_AUTO_BEACON_ADDR_LIST=NO",
                            "EPICS_CA_ADDR_LIST=127.0.0.1",         "EPICS_CA_AUTO_ADDR_LIST=NO",
                            "EPICS_PVAS_INTF_ADDR_LIST=127.0.0.1",  "EPICS_PVAS_SERVER_PORT=" + pva,
                            "EPICS_PVAS_BROADCAST_PORT=" + search,  "EPICS_PVAS_BEACON_ADDR_LIST=127.0.0.1",
                            "EPICS_PVAS_AUTO_BEACON_ADDR_LIST=NO",  "EPICS_PVA_ADDR_LIST=127.0.0.1",
                            "EPICS_PVA_AUTO_ADDR_LIST=NO",          "EPICS_PVA_BROADCAST_PORT=" + search};
    }
    const std::lock_guard lock(LiveDeployment::mutex());
    _server = startProcessGroup(server);
    _started = Clock::now();
  }

  void ServerDeployment::waitUntilServing(const std::function<void(ServerDeployment&)>& whileStarting)
  {
    const auto deadline = _started + _options.startTimeout;
    const std::string name = serverName();
    auto exited = [&] {
      const std::lock_guard lock(LiveDeployment::mutex());
      if(const auto end = reapIfEnded(_server)) {
        _server = -1;
        fail(name + " exited at start with " + *end + "; its output:\n" + serverOutput());
      }
    };
    // Tango's port accepts connections before its device serves. The IOC has started its PV Access server once it
    // says that it serves; that port is not tried, since a connection closed before pvAccess has validated it leaves
    // the server's next connections unvalidated for many seconds.
    auto serving = [&] {
      switch(_options.controlSystem) {
      case ControlSystem::opcUa:
        break;
      case ControlSystem::epics:
        return anyLine(file("server.log"),
                       [](const std::string& line) { return line.find(epicsServing) != std::string::npos; }) &&
               acceptsConnections(_epicsPorts.channelAccess);
      case ControlSystem::tango:
        return anyLine(file("server.log"), [](const std::string& line) { return line == tangoServing; });
      }
      return acceptsConnections(_port);
    };
    while(!serving()) {
      exited();
      if(Clock::now() > deadline) {
        fail(name + " does not serve on port " + std::to_string(_port) + "; its output:\n" + serverOutput());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    _startup.listening = Clock::now() - _started;
    if(whileStarting) {
      whileStarting(*this);
    }
    if(!_options.board) {
      return;
    }

    // The board serves once every cosine table shows the first pass: angle 0 and scale 1, so 1.0 in element 0.
    ChimeraTK::setDMapFilePath(file("devices.dmap"));
    _board.emplace("boardRaw");
    _board->open();
    for(unsigned int i = 0; i < _options.instances; ++i) {
      auto cosine = _board->getOneDRegisterAccessor<double>(registerName(i, "COSINE", '/'), 1);
      for(cosine.read(); cosine[0] != 1.0; cosine.read()) {
        exited();
        if(Clock::now() > deadline) {
          fail(name + " has not written " + registerName(i, "COSINE") + "; its output:\n" + serverOutput());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    _startup.board = Clock::now() - _started;
  }

  std::string ServerDeployment::cleanUp(bool closeBoard)
  {
    std::string problems;
    std::string output;
    const std::string name = serverName();
    if(_server > 0) {
      const GroupStop stopped = stopProcessGroup(_server, name, _options.stopTimeout);
      _stopping = stopped.exited;
      problems = stopped.problems;
      output = serverOutput();
      // The OPC UA adapter's last words at a clean stop; the Tango adapter has none.
      if(problems.empty() && _options.controlSystem == ControlSystem::opcUa &&
         output.find("Application terminated.") == std::string::npos) {
        problems += "tessavo-server exited without \"Application terminated.\"; ";
      }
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
        if(segment.find("ChimeraTK_SharedDummy_") != std::string::npos && segment.find(_shmTag) != std::string::npos) {
          left += " " + segment;
          fs::remove(entry.path(), error);
        }
      }
      if(closeBoard && !left.empty()) {
        problems += "the board's shared memory was left behind, removed:" + left + "; ";
      }
    }
    if(!_directory.empty()) {
      std::error_code error;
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
