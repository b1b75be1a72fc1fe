// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// tessavo-server-opcua: the application that the OPC UA adapter's main() runs. main() reads the adapter's mapping
// "tessavoServer_mapping.xml" from the working directory; the server hands it over at the start, made from the
// deployment's "tessavoServer-opcua.xml" and the login of the credentials file that the configuration names, through a
// named pipe of that name, so that the password stays in the operator's credentials file only.

#include "AdapterMapping.h"
#include "AnalogItems.h"
#include "Endpoints.h"
#include "MappingOffer.h"
#include "OpcUaConfiguration.h"
#include "OperatorMetadata.h"
#include "PortCheck.h"
#include "Reporting.h"
#include "ServerCertificate.h"
#include "ServerStart.h"
#include "StartOutput.h"
#include "StopSignals.h"
#include "TessavoServer.h"
#include "ValueRules.h"

#include "llrf/Exception.h"

#include <ChimeraTK/ApplicationCore/Model.h>
#include <ChimeraTK/ApplicationCore/ModuleGroup.h>
#include <ChimeraTK/ApplicationCore/VariableNetworkNode.h>
#include <ChimeraTK/ControlSystemAdapter/ApplicationFactory.h>
#include <ChimeraTK/ControlSystemAdapter/ControlSystemPVManager.h>
#include <ChimeraTK/NDRegisterAccessor.h>

#include <open62541/plugin/historydata/history_data_backend_memory.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace ChimeraTK {

  // The adapter's library installs no header. These are the functions of its classes that this program calls, as the
  // library exports them: the adapter that its main() makes, and the OPC UA server that the adapter's nodes are in.
  class ua_uaadapter {
   public:
    UA_Server* getMappedServer();
  };

  class csa_opcua_adapter {
   public:
    std::shared_ptr<ua_uaadapter> getUAAdapter();
  };

} // namespace ChimeraTK

// The control system's PV manager and the adapter that the adapter's main() makes, in the adapter's library.
extern boost::shared_ptr<ChimeraTK::ControlSystemPVManager> csManager;
extern ChimeraTK::csa_opcua_adapter* csaOPCUA;

namespace {

  const std::string mappingTemplate = tessavo::applicationName + "-opcua.xml";
  const std::string mappingFile = tessavo::applicationName + "_mapping.xml";

  /** The mapping while it is on offer, and the filter of the adapter's start; the terminate handler ends both. */
  std::unique_ptr<tessavo::MappingOffer> offer;
  std::unique_ptr<tessavo::StartOutputFilter> startOutput;

  std::terminate_handler previousTerminateHandler = nullptr;

  /** The adapter's main() handles no exception: one from reading its mapping ends the process here. */
  [[noreturn]] void removeMappingAndTerminate()
  {
    if(offer) {
      offer->removeName();
    }
    if(startOutput) {
      startOutput->finish(); // what the adapter wrote before reaches the output
    }
    previousTerminateHandler();
    std::abort();
  }

  /** Whether something accepts TCP connections on the port of the loopback address, which the adapter listens on. */
  bool accepts(unsigned int port)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if(fd >= 0) {
      ::close(fd);
    }
    return connected;
  }

  sem_t stopRequested;
  struct sigaction adapterHandler {};

  extern "C" void requestStop(int /*signal*/)
  {
    sem_post(&stopRequested);
  }

  /**
   * Holds the stop signals back until the OPC UA server runs. The adapter's stop sets a flag that its worker thread
   * sets anew once it has started the server, so a stop that comes before never ends. The signals reach a handler
   * here instead of the adapter's, and a thread waits until the server accepts connections on its port (30 s at most)
   * and then hands the stop on: it gives SIGINT back to the adapter's handler and sends it to the main thread, whose
   * wait for a stop that ends. To be called on the main thread, after the adapter's main() installed its handlers of
   * SIGINT and SIGTERM, with the stop signals blocked (by the launcher); unblocks all but SIGINT, which main() blocks
   * until the server runs.
   */
  void holdStopsUntilServing(unsigned int port)
  {
    sem_init(&stopRequested, 0, 0);
    sigaction(SIGINT, nullptr, &adapterHandler);
    struct sigaction gate {};
    gate.sa_handler = requestStop;
    sigemptyset(&gate.sa_mask);
    const sigset_t stops = tessavo::stopSignals();
    for(int signal = 1; signal < NSIG; ++signal) {
      if(sigismember(&stops, signal) == 1) {
        sigaction(signal, &gate, nullptr);
      }
    }

    // Started with the stop signals blocked, which it keeps.
    std::thread([port, main = pthread_self()] {
      while(sem_wait(&stopRequested) != 0) {
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while(!accepts(port) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // The worker thread sets its flag right after the server listens; this leaves it the time.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sigaction(SIGINT, &adapterHandler, nullptr);
      pthread_kill(main, SIGINT);
      // The worker thread sees the cleared flag only when the OPC UA stack's event loop wakes up, which a connection
      // does at once; otherwise it waits for its next timer, up to half a second. Until its port is closed.
      const auto stopDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      do {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } while(accepts(port) && std::chrono::steady_clock::now() < stopDeadline);
    }).detach();

    sigset_t unblocked = stops;
    sigdelset(&unblocked, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  }

  /**
   * Gives the application's variables the operator metadata as their description and unit, which the framework hands
   * to the adapter with each process variable: the adapter shows them as the node's Description and as its Description
   * and EngineeringUnit components. Before the framework connects the variables; only the application's own ends of a
   * variable take them (the unit of a board's register stays the board's).
   */
  void describeVariables(ChimeraTK::Application& application,
                         const std::map<std::string, tessavo::VariableMetadata>& metadata)
  {
    application.getModel().visit(
        [&](auto proxy) {
          if constexpr(std::is_same_v<decltype(proxy), ChimeraTK::Model::ProcessVariableProxy>) {
            const auto found = metadata.find(proxy.getFullyQualifiedPath());
            if(found == metadata.end()) {
              return;
            }
            for(const auto& node : proxy.getNodes()) {
              if(node->getType() == ChimeraTK::NodeType::Application) {
                node->setMetaData(std::nullopt, found->second.unit, found->second.description);
              }
            }
          }
        },
        ChimeraTK::Model::depthFirstSearch, ChimeraTK::Model::keepProcessVariables);
  }

  /**
   * Describes the application's variables once all of them exist, before the framework connects them: fan-ins make
   * their inputs only in their postConstruct(), which the framework calls for the modules that the application holds,
   * then for the modules below each of them in turn, each subtree whole. So the one that describes is below a module
   * group of its own, made after every other module: its postConstruct() is the last. Neither has variables.
   */
  class VariableDescriber : public ChimeraTK::ModuleGroup {
   public:
    VariableDescriber(ChimeraTK::Application* application, std::map<std::string, tessavo::VariableMetadata> metadata)
        : ModuleGroup(application, "OperatorMetadata", "Gives the variables the operator metadata"),
          _last(this, application, std::move(metadata))
    {
    }

   private:
    class Last : public ChimeraTK::ModuleGroup {
     public:
      Last(ModuleGroup* owner, ChimeraTK::Application* application,
           std::map<std::string, tessavo::VariableMetadata> metadata)
          : ModuleGroup(owner, "Describer", "Gives the variables the operator metadata"), _application(application),
            _metadata(std::move(metadata))
      {
      }

      void postConstruct() override { describeVariables(*_application, _metadata); }

     private:
      ChimeraTK::Application* _application;
      std::map<std::string, tessavo::VariableMetadata> _metadata;
    };

    Last _last;
  };

  /**
   * Whether the OPC UA stack's circular history answers a history read as asked: in time order, within the time range
   * and number of values, continuation points checked. Its release answers every read with every value it holds, in
   * the order of its buffer; the project's build of it reads through the memory store's own path.
   */
  bool circularHistoryAnswers()
  {
    UA_HistoryDataBackend backend = UA_HistoryDataBackend_Memory_Circular(1, 1);
    const bool ownPath = backend.getHistoryData == nullptr;
    UA_HistoryDataBackend_Memory_clear(&backend);
    return ownPath;
  }

  /** The adapter's mapping, as the check of the deployment composed it. */
  std::optional<tessavo::AdapterMapping> adapterMapping;

  /**
   * What only the OPC UA server checks before the start: the mapping's template and the credentials it takes the
   * login from, the server's certificate and key, no mapping in the directory but what a start that died left, the
   * port free.
   */
  void checkOpcUaDeployment(const tessavo::ServerConfiguration& configuration)
  {
    std::optional<tessavo::Credentials> login;
    if(const auto credentialsFile = tessavo::opcUaCredentialsFile(configuration)) {
      login = tessavo::readCredentials(*credentialsFile);
    }
    std::vector<std::string> historized;
    for(const auto& rotation : configuration.rotations) {
      std::ranges::move(tessavo::tablesAndTotals(rotation), std::back_inserter(historized));
    }
    auto mapping = tessavo::composeAdapterMapping(mappingTemplate, login, historized, circularHistoryAnswers());
    if(mapping.historyLeftOut) {
      tessavo::report(mappingTemplate + ": keeping no history of the tables and totals: the OPC UA stack's circular "
                                        "buffer, as released, answers every history read with all the values it holds, "
                                        "out of time order, whatever range the client asks for; scripts/framework.sh "
                                        "builds it with the project's fix");
    }
    if(!mapping.certificateFile.empty()) {
      tessavo::checkServerCertificate(mapping.certificateFile, mapping.privateKeyFile);
    }
    for(const auto& problem : tessavo::trustListProblems(mapping.trustListDirectory)) {
      tessavo::report(problem);
    }
    if(tessavo::removeLeftoverMapping(mappingFile, mappingTemplate)) {
      tessavo::report("removed " + mappingFile + ", the named pipe of an earlier start that did not finish");
    }
    tessavo::checkPortIsFree(mapping.port);
    adapterMapping = std::move(mapping);
  }

  const tessavo::ControlSystem opcUaPart{"OPC UA", tessavo::opcuaConfigurationModule(), checkOpcUaDeployment};

  /** The start, from the application's construction on, which the adapter's main() asks for first. */
  std::unique_ptr<tessavo::ServerStart> start;

  const tessavo::ServerStart& startServer()
  {
    start = std::make_unique<tessavo::ServerStart>(opcUaPart);
    return *start;
  }

  /**
   * How far the application's first values have come to the control system: its outputs, but the board's, and the
   * board's status. Before the adapter serves: its threads, which read them, start after.
   */
  class FirstValuesLook {
   public:
    FirstValuesLook(const ChimeraTK::ControlSystemPVManager& manager, const std::optional<std::string>& boardAlias)
    {
      const std::string board = boardAlias ? "/Devices/" + *boardAlias + "/" : std::string();
      for(const auto& pv : manager.getAllProcessVariables()) {
        if(pv->isWriteable() || pv->getValueType() == typeid(ChimeraTK::Void)) {
          continue;
        }
        if(!board.empty() && pv->getName() == board + "status") {
          _boardStatus = pv;
        } else if(board.empty() || !pv->getName().starts_with(board)) {
          _waiting.push_back(pv);
        }
      }
      _outputs = _waiting.size();
    }

    tessavo::FirstValues operator()()
    {
      std::erase_if(_waiting, [](const auto& pv) {
        pv->readLatest();
        return pv->getVersionNumber() != ChimeraTK::VersionNumber(nullptr);
      });
      // Its first state is that the board is being opened; the next says how the attempt went.
      while(_boardStatus && _boardStatus->readNonBlocking()) {
        ++_boardStatusUpdates;
      }
      return {_outputs - _waiting.size(), _outputs, !_boardStatus || _boardStatusUpdates >= 2};
    }

   private:
    std::vector<ChimeraTK::ProcessVariable::SharedPtr> _waiting;
    std::size_t _outputs{};
    ChimeraTK::ProcessVariable::SharedPtr _boardStatus;
    std::size_t _boardStatusUpdates{};
  };

  /**
   * Ends the process with a failure where the settings in force did not reach the disk at the stop, which the adapter's
   * main() does not know of: destroyed after the factory below, and so after the application (the static objects of a
   * file are destroyed in the reverse order of their definitions).
   */
  struct ExitStatus {
    ExitStatus() = default;
    ExitStatus(const ExitStatus&) = delete;
    ExitStatus& operator=(const ExitStatus&) = delete;
    ~ExitStatus()
    {
      if(tessavo::stopStatus() != EXIT_SUCCESS) {
        std::fflush(nullptr);
        ::_exit(EXIT_FAILURE);
      }
    }
  };

  class OpcUaServer : public tessavo::TessavoServer {
   public:
    OpcUaServer() : OpcUaServer(startServer()) {}

    ~OpcUaServer() override
    {
      offer.reset();
      joinServingReport();
    }

    OpcUaServer(const OpcUaServer&) = delete;
    OpcUaServer& operator=(const OpcUaServer&) = delete;

    // main() calls this right before the adapter reads its mapping file, and optimiseUnmappedVariables() right after;
    // its handlers of SIGINT and SIGTERM are installed by then.
    void initialise() override
    {
      holdStopsUntilServing(_mapping.port);
      try {
        start->phase("connecting the application's variables");
        TessavoServer::initialise();
        start->phase("publishing the variables in the OPC UA server");
        startOutput = std::make_unique<tessavo::StartOutputFilter>();
        offer = std::make_unique<tessavo::MappingOffer>(mappingFile, _mapping.text);
        previousTerminateHandler = std::set_terminate(removeMappingAndTerminate);
      } catch(const std::exception& e) {
        offer.reset();
        startOutput.reset();
        tessavo::refuseToStart(e.what());
      }
    }

    // The adapter's nodes exist by now; its server runs once run() has returned.
    void optimiseUnmappedVariables(const std::set<std::string>& names) override
    {
      offer.reset();
      std::set_terminate(previousTerminateHandler);
      std::vector<std::string> heldBack;
      if(startOutput) {
        heldBack = startOutput->finish();
        startOutput.reset();
      }
      try {
        UA_Server* server = ::csaOPCUA->getUAAdapter()->getMappedServer();
        const auto metadata = tessavo::operatorMetadata(configuration());
        tessavo::addAnalogItemProperties(server, _mapping.rootFolder, metadata, *::csManager);
        _valueRules.emplace(server, _mapping.rootFolder, configuration(), metadata, *::csManager);
      } catch(const std::exception& e) {
        tessavo::refuseToStart(e.what());
      }
      TessavoServer::optimiseUnmappedVariables(names);
      reportWhenServing(std::move(heldBack));
    }

    // main() starts the OPC UA server once this returns.
    void run() override
    {
      start->phase("starting the application");
      TessavoServer::run();
      FirstValuesLook look(*::csManager,
                           configuration().device ? std::optional(configuration().device->alias) : std::nullopt);
      start->waitForFirstValues(std::ref(look),
                                [this] { return getLifeCycleState() == ChimeraTK::LifeCycleState::run; });
      start->phase("starting the OPC UA server");
    }

    // The adapter calls this after it has stopped serving.
    void shutdown() override
    {
      joinServingReport();
      TessavoServer::shutdown();
    }

   private:
    explicit OpcUaServer(const tessavo::ServerStart& checked)
        : TessavoServer(checked.configuration(), checked.settingsFile()), _mapping(*adapterMapping),
          _describer(this, tessavo::operatorMetadata(configuration()))
    {
    }

    std::string rotations() const
    {
      const auto n = configuration().rotations.size();
      return std::to_string(n) + (n == 1 ? " rotation" : " rotations");
    }

    /**
     * Once the server accepts connections: that it serves, and what its endpoints offer, in place of the stack's
     * messages that the start's output held back.
     */
    void reportWhenServing(std::vector<std::string> heldBack)
    {
      _servingReport = std::thread([this, heldBack = std::move(heldBack)] {
        while(!accepts(_mapping.port)) {
          if(_stopping) {
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        start->serving(rotations() + " on port " + std::to_string(_mapping.port));
        if(const auto offered = tessavo::offeredEndpoints(_mapping.port)) {
          tessavo::report(describe(*offered, heldBack));
        }
      });
    }

    /** What the endpoints offer, in a sentence: instead of the stack's lines that the filter held back. */
    std::string describe(const tessavo::OfferedEndpoints& offered, const std::vector<std::string>& heldBack) const
    {
      auto join = [](const auto& items, const std::string& separator) {
        std::string joined;
        for(const auto& item : items) {
          joined += (joined.empty() ? "" : separator) + item;
        }
        return joined;
      };
      std::vector<std::string> identities;
      if(offered.userName) {
        const auto credentialsFile = tessavo::opcUaCredentialsFile(configuration());
        identities.push_back(credentialsFile ? "the user name and password of " + *credentialsFile
                                             : "a user name and password");
      }
      if(offered.certificate) {
        identities.emplace_back("a trusted client certificate");
      }
      if(offered.issuedToken) {
        identities.emplace_back("an issued token");
      }
      std::string sessions = identities.empty()
                                 ? "sessions are anonymous: any client may read and write"
                                 : "sessions log in with " + join(identities, " or ") +
                                       (offered.anonymous ? ", or anonymously" : "; anonymous sessions are refused");
      std::string text =
          "endpoints " + join(offered.policies, ", ") + " with " + join(offered.modes, " and ") + "; " + sessions;
      if(!heldBack.empty()) {
        text += "; not offered, as the server's certificate is not of their kind: " + join(heldBack, ", ");
      }
      return text;
    }

    void joinServingReport()
    {
      _stopping = true;
      if(_servingReport.joinable()) {
        _servingReport.join();
      }
    }

    const tessavo::AdapterMapping _mapping;
    VariableDescriber _describer;
    /** Destroyed after the adapter's server, which main() destroys before the application. */
    std::optional<tessavo::ValueRules> _valueRules;
    std::atomic<bool> _stopping{false};
    std::thread _servingReport;
  };

  ExitStatus exitStatus;
  ChimeraTK::ApplicationFactory<OpcUaServer> factory;

} // namespace
