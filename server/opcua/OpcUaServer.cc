// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// tessavo-server-opcua: the application that the OPC UA adapter's main() runs. main() reads the adapter's mapping
// "tessavoServer_mapping.xml" from the working directory; the server hands it over at the start, made from the
// deployment's "tessavoServer-opcua.xml" and the login of the credentials file that the configuration names, through a
// named pipe of that name, so that the password stays in the operator's credentials file only.

#include "AdapterMapping.h"
#include "DeploymentCheck.h"
#include "Endpoints.h"
#include "OperatorMetadata.h"
#include "Reporting.h"
#include "ServerCertificate.h"
#include "StartOutput.h"
#include "StopSignals.h"
#include "TessavoServer.h"

#include "llrf/Exception.h"

#include <ChimeraTK/ApplicationCore/Model.h>
#include <ChimeraTK/ApplicationCore/ModuleGroup.h>
#include <ChimeraTK/ApplicationCore/VariableNetworkNode.h>
#include <ChimeraTK/ControlSystemAdapter/ApplicationFactory.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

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

namespace {

  const std::string mappingTemplate = tessavo::applicationName + "-opcua.xml";
  const std::string mappingFile = tessavo::applicationName + "_mapping.xml";

  double bootSeconds()
  {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
  }

  /** The seconds since the process started, the launcher's part and the loading of the libraries included. */
  double secondsSinceStart()
  {
    // Field 22 of /proc/self/stat: the start in clock ticks since the boot, on the clock of CLOCK_BOOTTIME.
    static const double startedAt = [] {
      std::ifstream in("/proc/self/stat");
      const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::string field;
      for(int i = 3; i <= 22 && fields >> field; ++i) {
      }
      const double ticks = std::strtod(field.c_str(), nullptr);
      return ticks > 0 ? ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)) : bootSeconds();
    }();
    return bootSeconds() - startedAt;
  }

  std::string seconds(double value)
  {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", value);
    return text;
  }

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

  /** What the server runs: its configuration and the adapter's mapping, in its directory. */
  struct OpcUaDeployment {
    tessavo::ServerConfiguration configuration;
    tessavo::AdapterMapping mapping;
    tessavo::DeploymentClaim claim;
  };

  /**
   * The deployment in the working directory, checked with the files of OPC UA: the mapping's template and the
   * credentials it takes the login from, the server's certificate and key, no other server in the directory and no
   * mapping there but what a start that died left, the port free. Before anything of the server exists, so that a
   * refusal leaves nothing behind (a device such as a shared-memory dummy comes into being with the application).
   */
  OpcUaDeployment checkOpcUaDeployment()
  {
    return tessavo::checkDeployment([] {
      auto configuration = tessavo::checkServerDeployment();
      std::optional<tessavo::Credentials> login;
      if(configuration.login) {
        login = tessavo::readCredentials(configuration.login->credentialsFile);
      }
      auto mapping = tessavo::composeAdapterMapping(mappingTemplate, login);
      if(!mapping.certificateFile.empty()) {
        tessavo::checkServerCertificate(mapping.certificateFile, mapping.privateKeyFile);
      }
      for(const auto& problem : tessavo::trustListProblems(mapping.trustListDirectory)) {
        tessavo::report(problem);
      }
      auto claim = tessavo::claimDeploymentDirectory(mappingFile, mappingTemplate);
      if(claim.removedLeftover()) {
        tessavo::report("removed " + mappingFile + ", the named pipe of an earlier start that did not finish");
      }
      tessavo::checkPortIsFree(mapping.port);
      return OpcUaDeployment{std::move(configuration), std::move(mapping), std::move(claim)};
    });
  }

  class OpcUaServer : public tessavo::TessavoServer {
   public:
    OpcUaServer() : OpcUaServer(checkOpcUaDeployment()) {}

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
        TessavoServer::initialise();
        progress("the variables of " + rotations() + " are connected");
        startOutput = std::make_unique<tessavo::StartOutputFilter>();
        offer = std::make_unique<tessavo::MappingOffer>(mappingFile, _mapping.text);
        previousTerminateHandler = std::set_terminate(removeMappingAndTerminate);
      } catch(const std::exception& e) {
        offer.reset();
        startOutput.reset();
        tessavo::refuseToStart(e.what());
      }
    }

    void optimiseUnmappedVariables(const std::set<std::string>& names) override
    {
      offer.reset();
      std::set_terminate(previousTerminateHandler);
      std::vector<std::string> heldBack;
      if(startOutput) {
        heldBack = startOutput->finish();
        startOutput.reset();
      }
      progress("the OPC UA adapter has published them");
      TessavoServer::optimiseUnmappedVariables(names);
      reportWhenServing(std::move(heldBack));
    }

    // The adapter calls this after it has stopped serving.
    void shutdown() override
    {
      joinServingReport();
      TessavoServer::shutdown();
    }

   private:
    explicit OpcUaServer(OpcUaDeployment deployment)
        : TessavoServer(std::move(deployment.configuration)), _mapping(std::move(deployment.mapping)),
          _claim(std::move(deployment.claim)), _describer(this, tessavo::operatorMetadata(configuration()))
    {
    }

    std::string rotations() const
    {
      const auto n = configuration().rotations.size();
      return std::to_string(n) + (n == 1 ? " rotation" : " rotations");
    }

    /** Says how far a long start has come: a start of a few seconds says nothing until it serves. */
    static void progress(const std::string& what)
    {
      if(const double elapsed = secondsSinceStart(); elapsed >= 1.0) {
        tessavo::report("starting: " + what + " after " + seconds(elapsed));
      }
    }

    /**
     * Once the server accepts connections: that it serves, and what its endpoints offer, in place of the stack's
     * messages that the start's output held back.
     */
    void reportWhenServing(std::vector<std::string> heldBack)
    {
      _servingReport = std::thread([this, heldBack = std::move(heldBack)] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while(!accepts(_mapping.port)) {
          if(std::chrono::steady_clock::now() > deadline) {
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        tessavo::report("serving " + rotations() + " on port " + std::to_string(_mapping.port) + " after " +
                        seconds(secondsSinceStart()));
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
        const auto& login = configuration().login;
        identities.push_back(login ? "the user name and password of " + login->credentialsFile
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
      if(_servingReport.joinable()) {
        _servingReport.join();
      }
    }

    const tessavo::AdapterMapping _mapping;
    const tessavo::DeploymentClaim _claim;
    VariableDescriber _describer;
    std::thread _servingReport;
  };

  ChimeraTK::ApplicationFactory<OpcUaServer> factory;

} // namespace
