// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// tessavo-server-opcua: the application that the OPC UA adapter's main() runs. main() reads the adapter's mapping
// "tessavoServer_mapping.xml" from the working directory; the server writes it at the start from the deployment's
// "tessavoServer-opcua.xml" and the login of the credentials file that the configuration names, and removes it as soon
// as the adapter has read it, so that the password stays in the operator's credentials file only.

#include "AdapterMapping.h"
#include "DeploymentCheck.h"
#include "Reporting.h"
#include "StopSignals.h"
#include "TessavoServer.h"

#include "llrf/Exception.h"

#include <ChimeraTK/ControlSystemAdapter/ApplicationFactory.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace {

  const std::string mappingTemplate = tessavo::applicationName + "-opcua.xml";
  const std::string mappingFile = tessavo::applicationName + "_mapping.xml";

  bool mappingWritten = false;

  void removeMapping() noexcept
  {
    if(mappingWritten) {
      ::unlink(mappingFile.c_str());
      mappingWritten = false;
    }
  }

  std::terminate_handler previousTerminateHandler = nullptr;

  /** The adapter's main() handles no exception: one from reading its mapping ends the process here. */
  [[noreturn]] void removeMappingAndTerminate()
  {
    removeMapping();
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
    }).detach();

    sigset_t unblocked = stops;
    sigdelset(&unblocked, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  }

  /** What the server runs: its configuration and the adapter's mapping. */
  struct OpcUaDeployment {
    tessavo::ServerConfiguration configuration;
    tessavo::AdapterMapping mapping;
  };

  /**
   * The deployment in the working directory, checked with the files of OPC UA: the mapping's template and the
   * credentials it takes the login from, no mapping left there, the port free. Before anything of the server exists,
   * so that a refusal leaves nothing behind (a device such as a shared-memory dummy comes into being with the
   * application).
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
      if(struct stat status{}; ::lstat(mappingFile.c_str(), &status) == 0) {
        throw llrf::runtime_error(mappingFile + ": exists already; the server writes it at every start from " +
                                  mappingTemplate + ", so move its settings there and remove it");
      }
      tessavo::checkPortIsFree(mapping.port);
      return OpcUaDeployment{std::move(configuration), std::move(mapping)};
    });
  }

  class OpcUaServer : public tessavo::TessavoServer {
   public:
    OpcUaServer() : OpcUaServer(checkOpcUaDeployment()) {}
    ~OpcUaServer() override { removeMapping(); }

    // main() calls this right before the adapter reads its mapping file, and optimiseUnmappedVariables() right after;
    // its handlers of SIGINT and SIGTERM are installed by then.
    void initialise() override
    {
      holdStopsUntilServing(_mapping.port);
      try {
        tessavo::writeAdapterMapping(mappingFile, _mapping.text);
        mappingWritten = true;
        previousTerminateHandler = std::set_terminate(removeMappingAndTerminate);
        TessavoServer::initialise();
      } catch(const std::exception& e) {
        removeMapping();
        tessavo::refuseToStart(e.what());
      }
    }

    void optimiseUnmappedVariables(const std::set<std::string>& names) override
    {
      removeMapping();
      std::set_terminate(previousTerminateHandler);
      TessavoServer::optimiseUnmappedVariables(names);
    }

   private:
    explicit OpcUaServer(OpcUaDeployment deployment)
        : TessavoServer(std::move(deployment.configuration)), _mapping(std::move(deployment.mapping))
    {
    }

    const tessavo::AdapterMapping _mapping;
  };

  ChimeraTK::ApplicationFactory<OpcUaServer> factory;

} // namespace
