// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// tessavo-server-epics: the rotation server as an EPICS IOC that serves every variable of the application over
// Channel Access and PV Access, each as a record of ChimeraTK's device support named after the variable's path below
// the prefix of the module "EPICS" of the configuration (see RecordDatabase.h), with iocStats' health records and
// caPutLog's log of the puts where the build has them (CMakeLists.txt), as facilities run them in every IOC. It writes
// the records it serves into the deployment's record file (RecordFile.h).
//
// The adapter's main() runs an st.cmd and then an IOC shell on standard input, ends with that input and dies at once on
// SIGTERM. This main() takes its place (an executable's main() comes before the one of a library it links) and does
// what that st.cmd would do through EPICS's C API, with the settings storage connected to the control system's PV
// manager before the records are made; then it serves until a stop signal, or with --shell until the end of an IOC
// shell on standard input, for a console such as procServ's.

#include "EpicsConfiguration.h"
#include "OperatorMetadata.h"
#include "RecordDatabase.h"
#include "RecordFile.h"
#include "RecordSupport.h"
#include "Reporting.h"
#include "ServerStart.h"
#include "StopSignals.h"
#include "TessavoServer.h"

#ifdef TESSAVO_EPICS_IOC_HEALTH_DATABASE
#include "IocHealth.h"
#endif
#ifdef TESSAVO_EPICS_PUT_LOG
#include "PutLog.h"
#endif

#include "llrf/Exception.h"

#include <ChimeraTK/ControlSystemAdapter/ApplicationFactory.h>
#include <ChimeraTK/ControlSystemAdapter/ControlSystemPVManager.h>
#include <ChimeraTK/ControlSystemAdapter/PVManager.h>
#include <ChimeraTK/NDRegisterAccessor.h>
#include <ChimeraTK/SupportedUserTypes.h>

#include <asDbLib.h>
#include <asLib.h>
#include <dbAccess.h>
#include <dbStaticLib.h>
#include <envDefs.h>
#include <epicsExit.h>
#include <epicsTime.h>
#include <errlog.h>
#include <initHooks.h>
#include <iocInit.h>
#include <iocsh.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The adapter's device support, in the adapter's library; the kit installs neither its headers nor its sources.
namespace ChimeraTK::EPICS {
  class PVProviderRegistry {
   public:
    /** Serves the variables of the control system's PV manager to the records that name `appName`. */
    static void registerApplication(const std::string& appName, boost::shared_ptr<ControlSystemPVManager> pvManager);
  };
} // namespace ChimeraTK::EPICS

// Made at the build from the IOC's database definition, the adapter's ChimeraTK.dbd with the EPICS modules' own
// (CMakeLists.txt): its text, and the function that registers the record types, device support and the rest it names.
extern const char tessavoEpicsDatabaseDefinition[];
extern "C" int tessavoEpics_registerRecordDeviceDriver(struct dbBase* pdbbase);

namespace {

  using tessavo::applicationName;
  using tessavo::configurationFile;
  using tessavo::ProcessVariableDescription;
  using tessavo::TessavoServer;

  /** The stop signals of every server, and SIGHUP: the end of the terminal or the console the server runs in. */
  sigset_t stopSignals()
  {
    sigset_t signals = tessavo::stopSignals();
    sigaddset(&signals, SIGHUP);
    return signals;
  }

  /** The records' view of the application's variables: what the adapter's PV manager holds, described. */
  std::vector<ProcessVariableDescription> describe(const ChimeraTK::ControlSystemPVManager& manager,
                                                   const tessavo::ServerConfiguration& configuration)
  {
    const auto metadata = tessavo::operatorMetadata(configuration);
    std::string board, boardStatus;
    std::vector<std::string> onBoard;
    if(configuration.device) {
      board = "/Devices/" + configuration.device->alias + "/";
      boardStatus = board + "status";
      for(const auto& r : configuration.rotations) {
        onBoard.push_back("/" + r.name + "/cosineTable");
        onBoard.push_back("/" + r.name + "/sineTable");
      }
    }

    std::vector<ProcessVariableDescription> variables;
    for(const auto& pv : manager.getAllProcessVariables()) {
      std::size_t elements = 0;
      ChimeraTK::callForType(pv->getValueType(), [&](auto type) {
        elements = boost::dynamic_pointer_cast<ChimeraTK::NDRegisterAccessor<decltype(type)>>(pv)->getNumberOfSamples();
      });
      ProcessVariableDescription v{pv->getName(), pv->getValueType(), elements, pv->isWriteable(), {}};
      if(const auto known = metadata.find(v.path); known != metadata.end()) {
        v.metadata = known->second;
      } else {
        v.metadata.description = pv->getDescription();
        v.metadata.unit = pv->getUnit();
      }
      if(v.path == boardStatus) {
        v.role = ProcessVariableDescription::Role::boardStatus;
      } else if(!board.empty() && v.path.starts_with(board)) {
        v.role = ProcessVariableDescription::Role::board;
      } else if(std::find(onBoard.begin(), onBoard.end(), v.path) != onBoard.end()) {
        v.role = ProcessVariableDescription::Role::onBoard;
      }
      variables.push_back(std::move(v));
    }
    std::sort(variables.begin(), variables.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return variables;
  }

  /**
   * Raises EPICS_CA_MAX_ARRAY_BYTES, where it is lower, to what the largest array needs as doubles, which a client may
   * ask for, with room for the message's header. Returns the value in force.
   */
  unsigned long raiseChannelAccessArrayBytes(const std::vector<ProcessVariableDescription>& variables)
  {
    std::size_t largest = tessavo::maximumTextLength + 1;
    for(const auto& v : variables) {
      largest = std::max(largest, v.elements * sizeof(double));
    }
    const unsigned long needed = largest + 1024;
    long given = 0;
    if(envGetLongConfigParam(&EPICS_CA_MAX_ARRAY_BYTES, &given) == 0 && given > 0 &&
       static_cast<unsigned long>(given) >= needed) {
      return static_cast<unsigned long>(given);
    }
    epicsEnvSet("EPICS_CA_MAX_ARRAY_BYTES", std::to_string(needed).c_str());
    return needed;
  }

  /**
   * Reads the access security file before anything runs, so that a file that EPICS cannot read stops the start before
   * the application exists. iocInit() reads it again and takes it as the first one only while access security is not
   * active: only then does it put the records into their groups.
   */
  void checkAccessSecurityFile(const std::string& file)
  {
    // Hosts are checked by the address a client connects from, not by the name it gives, which it chooses freely.
    asCheckClientIP = 1;
    const long status = asInitFile(file.c_str(), "");
    asActive = FALSE;
    if(status != 0) {
      errlogFlush();
      throw llrf::runtime_error(configurationFile + ": module 'EPICS': entry 'accessSecurityFile': '" + file +
                                "' cannot be read or is not an EPICS access security file (see above)");
    }
  }

  /** Reads `what`, a text in EPICS's database format, into the IOC's database. */
  void loadDatabase(const char* text, std::size_t size, const std::string& what)
  {
    FILE* in = fmemopen(const_cast<char*>(text), size, "r");
    if(in == nullptr || dbReadDatabaseFP(&pdbbase, in, nullptr, nullptr) != 0) {
      throw llrf::runtime_error("cannot load " + what + " (see above)");
    }
  }

#ifdef TESSAVO_EPICS_PUT_LOG
  tessavo::PutLogServers putLogServers;
#endif

  /** What the start waits for between the application's start and the servers': its first values. */
  struct FirstValuesWait {
    std::vector<std::string> outputs;
    TessavoServer* server = nullptr;
    tessavo::ServerStart* start = nullptr;
    bool complete = false;
    std::string error;
  };
  FirstValuesWait firstValues;

  // After the application starts (initHookAtIocRun) and the records process (scanRun()), before Channel Access and PV
  // Access serve; called by EPICS, which takes no exception.
  void awaitFirstValues(initHookState state)
  {
    if(state != initHookAfterInterruptAccept || firstValues.server == nullptr) {
      return;
    }
    try {
      firstValues.complete = firstValues.start->waitForFirstValues(tessavo::firstValuesOf(firstValues.outputs), [] {
        return firstValues.server->getLifeCycleState() == ChimeraTK::LifeCycleState::run;
      });
      firstValues.start->phase("starting Channel Access and PV Access");
    } catch(const std::exception& e) {
      firstValues.error = e.what();
    }
  }

  /** How many records a text in EPICS's database format holds: its lines that start with record( or grecord(. */
  std::size_t countRecords(const std::string& text)
  {
    std::size_t records = 0;
    std::istringstream lines(text);
    for(std::string line; std::getline(lines, line);) {
      records += line.starts_with("record(") || line.starts_with("grecord(") ? 1 : 0;
    }
    return records;
  }

  /** Says once, at the start, what of the services that facilities run in every IOC this one lacks, and why. */
  void reportWhatIsLacking()
  {
#ifdef TESSAVO_EPICS_LACKING_MODULES
    std::string lacking;
#ifndef TESSAVO_EPICS_IOC_HEALTH_DATABASE
    lacking = "no health records";
#endif
#ifndef TESSAVO_EPICS_PUT_LOG
    lacking += std::string(lacking.empty() ? "" : ", ") + "no log of the puts";
#endif
    tessavo::report("built without " TESSAVO_EPICS_LACKING_MODULES ": " + lacking);
#endif
#ifdef TESSAVO_EPICS_PUT_LOG
    if(!putLogServers.without.empty()) {
      tessavo::report(putLogServers.without);
    }
#endif
  }

  /** The first line of a message of PV Access, which goes on with where it was raised and a backtrace. */
  std::string firstLine(const std::string& text)
  {
    return text.substr(0, text.find('\n'));
  }

  /**
   * The IOC with the application's records, running; the application runs from iocRun() on. Sets `built` once there
   * is an IOC to stop.
   */
  void startIoc(TessavoServer& server, const tessavo::EpicsConfiguration& epics, tessavo::ServerStart& progress,
                bool& built)
  {
    reportWhatIsLacking();
    auto [csManager, deviceManager] = ChimeraTK::createPVManager();
    server.setPVManager(deviceManager);
    progress.phase("connecting the application's variables");
    server.initialise();
    // From here on the PV manager hands out its inputs connected to the settings: the first call, in describe(),
    // restores the settings into them, and the records start with these values.
    progress.phase("restoring the settings");
    csManager->enablePersistentDataStorage();
    epicsTimeStamp restored{};
    epicsTimeGetCurrent(&restored);
    const auto variables = describe(*csManager, server.configuration());

    progress.phase("making the records");
    tessavo::RecordDatabase database;
    try {
      database = tessavo::recordDatabase(epics.pvPrefix, applicationName, variables);
    } catch(const llrf::runtime_error& e) {
      throw llrf::runtime_error(configurationFile + ": module 'EPICS': entry 'pvPrefix': " + e.what());
    }
    const unsigned long arrayBytes = raiseChannelAccessArrayBytes(variables);

    loadDatabase(tessavoEpicsDatabaseDefinition, std::strlen(tessavoEpicsDatabaseDefinition),
                 "the IOC's database definition");
    if(tessavoEpics_registerRecordDeviceDriver(pdbbase) != 0) {
      throw llrf::runtime_error("cannot register the record types and device support of the IOC (see above)");
    }
    ChimeraTK::EPICS::PVProviderRegistry::registerApplication(applicationName, csManager);
    loadDatabase(database.text.data(), database.text.size(), "the records of the application");
    std::string served = database.text;
    std::string health;
#ifdef TESSAVO_EPICS_IOC_HEALTH_DATABASE
    health = tessavo::iocHealthRecords(epics.iocName);
    loadDatabase(health.data(), health.size(), "iocStats' health records");
    tessavo::registerRestartFunction();
    served +=
        "\n# iocStats' health records: " TESSAVO_EPICS_IOC_HEALTH_DATABASE " with IOC=" + epics.iocName + "\n" + health;
#endif
#ifdef TESSAVO_EPICS_PUT_LOG
    tessavo::installRecordSupport(database, tessavo::logWriteBack);
#else
    tessavo::installRecordSupport(database, nullptr);
#endif
    if(epics.accessSecurityFile) {
      asSetFilename(std::filesystem::absolute(*epics.accessSecurityFile).c_str());
    }
    try {
      tessavo::writeRecordFile(served);
    } catch(const llrf::runtime_error& e) {
      tessavo::report(e.what());
    }

    progress.phase("initialising the records");
    built = true;
    if(iocBuild() != 0) {
      throw llrf::runtime_error("the IOC did not start (see above)");
    }
    tessavo::stampRestoredInputs(database.inputs, restored);
    std::string putLog;
#ifdef TESSAVO_EPICS_PUT_LOG
    if(!putLogServers.servers.empty()) {
      for(const auto& rule : tessavo::startPutLog(putLogServers.servers, database.inputs)) {
        tessavo::report("the writes that " + rule + " of " + *epics.accessSecurityFile +
                        " allows are not logged: the rule has no TRAPWRITE");
      }
      putLog = ", every put logged to " + putLogServers.servers;
    }
#endif

    progress.phase("starting the application");
    firstValues = {database.outputs, &server, &progress, false, {}};
    initHookRegister(awaitFirstValues);
    try {
      const int status = iocRun();
      firstValues.server = nullptr;
      if(status != 0) {
        throw llrf::runtime_error("the IOC did not start (see above)");
      }
    } catch(const llrf::runtime_error&) {
      throw;
    } catch(const std::exception& e) {
      firstValues.server = nullptr;
      // PV Access starts last, once Channel Access serves; without it the IOC would serve only half of what it says.
      const char* interfaces = std::getenv("EPICS_PVAS_INTF_ADDR_LIST");
      throw llrf::runtime_error(
          "PV Access cannot serve: " + firstLine(e.what()) + " " +
          (interfaces == nullptr || *interfaces == '\0'
               ? "Without EPICS_PVAS_INTF_ADDR_LIST it serves on the interfaces other than loopback: set "
                 "EPICS_PVAS_INTF_ADDR_LIST to the addresses to serve on (127.0.0.1 on a host with only loopback)"
               : "EPICS_PVAS_INTF_ADDR_LIST is '" + std::string(interfaces) + "': set it to addresses of this host"));
    }
    if(!firstValues.error.empty()) {
      throw llrf::runtime_error(firstValues.error);
    }
    // The device support reports a failed start of the application only as a message.
    if(server.getLifeCycleState() != ChimeraTK::LifeCycleState::run || !firstValues.complete) {
      throw llrf::runtime_error("the application did not start (see above)");
    }
    errlogFlush();
    const std::string healthRecords =
        health.empty() ? std::string()
                       : " and " + std::to_string(countRecords(health)) + " health records " + epics.iocName + ":...";
    progress.serving(std::to_string(variables.size()) + " process variables " + epics.pvPrefix + "..." + healthRecords +
                     " over Channel Access and PV Access (Channel Access arrays up to " + std::to_string(arrayBytes) +
                     " bytes)" + putLog);
  }

  /** Waits for a stop signal, blocked in every thread; with `shell`, also for the end of an IOC shell. */
  void waitForStop(bool shell)
  {
    if(shell) {
      std::thread([] {
        iocsh(nullptr);
        ::kill(::getpid(), SIGTERM);
      }).detach();
    }
    const sigset_t stop = stopSignals();
    int signal = 0;
    while(sigwait(&stop, &signal) != 0) {
    }
  }

  /**
   * Stops the IOC (the PV Access server, record processing, EPICS's own threads: what epicsExit() would stop), then the
   * application, which writes the settings a last time.
   */
  void stopIoc(TessavoServer& server)
  {
#ifdef TESSAVO_EPICS_PUT_LOG
    tessavo::stopPutLog();
#endif
    epicsExitCallAtExits();
    server.shutdown();
  }

  /**
   * What only the IOC checks before the start: the access security file, the names of the health records and the log
   * servers of the puts.
   */
  void checkEpicsDeployment(const tessavo::ServerConfiguration& configuration)
  {
    const auto epics = tessavo::epicsConfiguration(configuration);
    if(epics.accessSecurityFile) {
      checkAccessSecurityFile(*epics.accessSecurityFile);
    }
#ifdef TESSAVO_EPICS_IOC_HEALTH_DATABASE
    (void)tessavo::iocHealthRecords(epics.iocName);
#endif
#ifdef TESSAVO_EPICS_PUT_LOG
    putLogServers = tessavo::findPutLogServers(epics);
#endif
  }

  const tessavo::ControlSystem epicsPart{"EPICS", tessavo::epicsConfigurationModule(), checkEpicsDeployment};

} // namespace

int main(int argc, char** argv)
{
  // Blocked already when started through the launcher; the threads started from here on keep them blocked.
  const sigset_t stops = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const bool shell = arguments == std::vector<std::string>{"--shell"};
  if(!arguments.empty() && !shell) {
    std::cerr << "Usage: " << program_invocation_short_name << " [--shell]\n"
              << "Serves the deployment in the working directory; --shell runs an IOC shell on standard input, whose "
                 "end stops the server.\n";
    return 2;
  }

  tessavo::ServerStart start(epicsPart);
  ChimeraTK::ApplicationFactory<TessavoServer> factory(start.configuration(), start.settingsFile());
  TessavoServer* server = nullptr;
  bool built = false;
  try {
    start.phase("building the application");
    server = &dynamic_cast<TessavoServer&>(ChimeraTK::ApplicationFactoryBase::getApplicationInstance());
    startIoc(*server, tessavo::epicsConfiguration(server->configuration()), start, built);
    waitForStop(shell);
    stopIoc(*server);
  } catch(const std::exception& e) {
    start.endReports();
    errlogFlush();
    tessavo::report(e.what());
    if(built) {
      stopIoc(*server);
    }
    return EXIT_FAILURE;
  }
  return tessavo::stopStatus();
}
