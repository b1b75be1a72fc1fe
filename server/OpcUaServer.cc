// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// The executable tessavo-server: the one application instance that the OPC UA adapter's main() runs. main() reads
// "tessavoServer_mapping.xml" from the working directory; this server writes that file at start from the deployment's
// "tessavoServer-opcua.xml" and the login of the credentials file that "tessavoServer-config.xml" names, and removes
// it as soon as the adapter has read it, so that the password stays in the operator's credentials file only. It keeps
// the control system's settings in "tessavoServer.persist" exactly (see ExactPersistentDataStorage.h).
//
// Everything that can refuse a deployment is checked before the application exists, so that a refusal leaves nothing
// behind (a device such as a shared-memory dummy comes into being with the application).
//
// The adapter's main() takes SIGINT and SIGTERM as a clean stop once it has installed its handlers, and hangs on a
// stop that comes before its OPC UA server runs. The server's launcher (ServerLauncher.cc) starts it with both
// blocked, and the stop gate below holds a stop back until the server accepts connections.

#include "AdapterMapping.h"
#include "TessavoServer.h"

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

  const std::string applicationName = "tessavoServer";
  const std::string configFile = applicationName + "-config.xml";
  const std::string mappingTemplate = applicationName + "-opcua.xml";
  const std::string mappingFile = applicationName + "_mapping.xml";

  /** Stops the process before anything runs: nothing is connected, served or written yet. */
  [[noreturn]] void refuseToStart(const char* why)
  {
    tessavo::reportLine(std::string("tessavo-server: ") + why);
    std::_Exit(EXIT_FAILURE);
  }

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
   * Holds SIGINT and SIGTERM back until the OPC UA server runs. The adapter's stop sets a flag that its worker thread
   * sets anew once it has started the server, so a stop that comes before never ends. The signals reach a handler
   * here instead of the adapter's, and a thread waits until the server accepts connections on its port (30 s at most)
   * and then hands the stop on: it gives SIGINT back to the adapter's handler and sends it to the main thread, whose
   * wait for a stop that ends. To be called on the main thread, after the adapter's main() installed its handlers,
   * with both signals blocked (by the launcher); unblocks SIGTERM, which main() does not block.
   */
  void holdStopsUntilServing(unsigned int port)
  {
    sem_init(&stopRequested, 0, 0);
    sigaction(SIGINT, nullptr, &adapterHandler);
    struct sigaction gate {};
    gate.sa_handler = requestStop;
    sigemptyset(&gate.sa_mask);
    sigaction(SIGINT, &gate, nullptr);
    sigaction(SIGTERM, &gate, nullptr);

    // Started with both signals blocked, which it keeps.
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

    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &terminate, nullptr);
  }

  class OpcUaServer : public tessavo::TessavoServer {
   public:
    OpcUaServer(tessavo::ServerConfiguration checked, tessavo::AdapterMapping mapping)
        : TessavoServer(applicationName, std::move(checked)), _mapping(std::move(mapping))
    {
      keepSettings();
    }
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
        refuseToStart(e.what());
      }
    }

    void optimiseUnmappedVariables(const std::set<std::string>& names) override
    {
      removeMapping();
      std::set_terminate(previousTerminateHandler);
      TessavoServer::optimiseUnmappedVariables(names);
    }

   private:
    const tessavo::AdapterMapping _mapping;
  };

  /** Owns the application; a deployment the server cannot run stops the process here. */
  struct Instance {
    Instance()
    {
      try {
        auto configuration = tessavo::checkServerConfiguration(configFile);
        std::optional<tessavo::Credentials> login;
        if(configuration.credentialsFile) {
          login = tessavo::readCredentials(*configuration.credentialsFile);
        }
        auto mapping = tessavo::composeAdapterMapping(mappingTemplate, login);
        if(struct stat status{}; ::lstat(mappingFile.c_str(), &status) == 0) {
          refuseToStart((mappingFile + ": exists already; the server writes it at every start from " + mappingTemplate +
                         ", so move its settings there and remove it")
                            .c_str());
        }
        tessavo::checkPortIsFree(mapping.port);
        server = std::make_unique<OpcUaServer>(std::move(configuration), std::move(mapping));
      } catch(const std::exception& e) {
        refuseToStart(e.what());
      }
    }
    std::unique_ptr<OpcUaServer> server;
  };

  Instance instance;

} // namespace
