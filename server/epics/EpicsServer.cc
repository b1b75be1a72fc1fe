// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// tessavo-server-epics: the rotation server as an EPICS IOC that serves every variable of the application over
// Channel Access and PV Access, each as a record of ChimeraTK's device support named after the variable's path below
// the prefix of the module "EPICS" of the configuration (see RecordDatabase.h).
//
// The adapter's main() runs an st.cmd and then an IOC shell on standard input, ends with that input and dies at once on
// SIGTERM. This main() takes its place (an executable's main() comes before the one of a library it links) and does
// what that st.cmd would do through EPICS's C API, with the settings storage connected to the control system's PV
// manager before the records are made; then it serves until a stop signal, or with --shell until the end of an IOC
// shell on standard input, for a console such as procServ's.

#include "DeploymentCheck.h"
#include "RecordDatabase.h"
#include "Reporting.h"
#include "StopSignals.h"
#include "TessavoServer.h"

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
#include <errlog.h>
#include <iocInit.h>
#include <iocsh.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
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

// Generated from the adapter's ChimeraTK.dbd, in the adapter's library: registers its record types and device support.
extern "C" int ChimeraTK_registerRecordDeviceDriver(struct dbBase* pdbbase);

namespace {

  using tessavo::applicationName;
  using tessavo::configurationFile;
  using tessavo::TessavoServer;

  /** What the adapter's PV manager holds, as the record database is made from it. */
  std::vector<tessavo::ProcessVariableDescription> describe(const ChimeraTK::ControlSystemPVManager& manager)
  {
    std::vector<tessavo::ProcessVariableDescription> variables;
    for(const auto& pv : manager.getAllProcessVariables()) {
      std::size_t elements = 0;
      ChimeraTK::callForType(pv->getValueType(), [&](auto type) {
        elements = boost::dynamic_pointer_cast<ChimeraTK::NDRegisterAccessor<decltype(type)>>(pv)->getNumberOfSamples();
      });
      variables.push_back(
          {pv->getName(), pv->getValueType(), elements, pv->isWriteable(), pv->getUnit(), pv->getDescription()});
    }
    std::sort(variables.begin(), variables.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return variables;
  }

  /**
   * Raises EPICS_CA_MAX_ARRAY_BYTES, where it is lower, to what the largest array needs as doubles, which a client may
   * ask for, with room for the message's header. Returns the value in force.
   */
  unsigned long raiseChannelAccessArrayBytes(const std::vector<tessavo::ProcessVariableDescription>& variables)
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

  /** The IOC with the application's records, running; the application runs from iocInit() on. */
  void startIoc(TessavoServer& server, const tessavo::EpicsConfiguration& epics)
  {
    auto [csManager, deviceManager] = ChimeraTK::createPVManager();
    server.setPVManager(deviceManager);
    server.initialise();
    // From here on the PV manager hands out its inputs connected to the settings: the first call, in describe(),
    // restores the settings into them, and the records start with these values.
    csManager->enablePersistentDataStorage();
    const auto variables = describe(*csManager);

    std::string database;
    try {
      database = tessavo::recordDatabase(epics.pvPrefix, applicationName, variables);
    } catch(const llrf::runtime_error& e) {
      throw llrf::runtime_error(configurationFile + ": module 'EPICS': entry 'pvPrefix': " + e.what());
    }
    const unsigned long arrayBytes = raiseChannelAccessArrayBytes(variables);

    if(dbLoadDatabase(TESSAVO_EPICS_DBD, nullptr, nullptr) != 0 || ChimeraTK_registerRecordDeviceDriver(pdbbase) != 0) {
      throw llrf::runtime_error(std::string("cannot load the EPICS record types of ") + TESSAVO_EPICS_DBD);
    }
    ChimeraTK::EPICS::PVProviderRegistry::registerApplication(applicationName, csManager);
    FILE* records = fmemopen(database.data(), database.size(), "r");
    if(records == nullptr || dbReadDatabaseFP(&pdbbase, records, nullptr, nullptr) != 0) {
      throw llrf::runtime_error("cannot load the records of the application (see above)");
    }
    if(epics.accessSecurityFile) {
      asSetFilename(std::filesystem::absolute(*epics.accessSecurityFile).c_str());
    }
    if(iocInit() != 0) {
      throw llrf::runtime_error("the IOC did not start (see above)");
    }
    // The device support reports a failed start of the application only as a message.
    if(server.getLifeCycleState() != ChimeraTK::LifeCycleState::run) {
      throw llrf::runtime_error("the application did not start (see above)");
    }
    errlogFlush();
    std::cout << program_invocation_short_name << ": serving " << variables.size() << " process variables "
              << epics.pvPrefix << "... over Channel Access and PV Access (Channel Access arrays up to " << arrayBytes
              << " bytes)" << std::endl;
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
    const sigset_t stop = tessavo::stopSignals();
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
    epicsExitCallAtExits();
    server.shutdown();
  }

} // namespace

int main(int argc, char** argv)
{
  // Blocked already when started through the launcher; the threads started from here on keep them blocked.
  const sigset_t stops = tessavo::stopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const bool shell = arguments == std::vector<std::string>{"--shell"};
  if(!arguments.empty() && !shell) {
    std::cerr << "Usage: " << program_invocation_short_name << " [--shell]\n"
              << "Serves the deployment in the working directory; --shell runs an IOC shell on standard input, whose "
                 "end stops the server.\n";
    return 2;
  }

  // Before the application exists where it can be (the configuration, the access security file), and otherwise
  // before the IOC serves.
  ChimeraTK::ApplicationFactory<TessavoServer> factory(tessavo::checkDeployment([] {
    auto configuration = tessavo::checkServerDeployment();
    if(!configuration.epics) {
      throw llrf::runtime_error(configurationFile + ": module 'EPICS': missing");
    }
    if(configuration.epics->accessSecurityFile) {
      checkAccessSecurityFile(*configuration.epics->accessSecurityFile);
    }
    return configuration;
  }));
  try {
    auto& server = dynamic_cast<TessavoServer&>(ChimeraTK::ApplicationFactoryBase::getApplicationInstance());
    startIoc(server, *server.configuration().epics);
    waitForStop(shell);
    stopIoc(server);
  } catch(const std::exception& e) {
    errlogFlush();
    tessavo::report(e.what());
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
