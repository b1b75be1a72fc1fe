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

#include "AdapterMapping.h"
#include "ExactPersistentDataStorage.h"
#include "TessavoServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <boost/thread.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace {

  const std::string applicationName = "tessavoServer";
  const std::string configFile = applicationName + "-config.xml";
  const std::string mappingTemplate = applicationName + "-opcua.xml";
  const std::string mappingFile = applicationName + "_mapping.xml";

  /** Stops the process before anything runs: nothing is connected, served or written yet. */
  [[noreturn]] void refuseToStart(const char* why)
  {
    std::cerr << "tessavo-server: " << why << std::endl;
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

  /** Never destroyed (see ExactPersistentDataStorage.h); created before the adapter's main() asks for a storage. */
  const boost::shared_ptr<tessavo::ExactPersistentDataStorage>& settingsStorage()
  {
    static const auto* const storage = new boost::shared_ptr<tessavo::ExactPersistentDataStorage>(
        boost::make_shared<tessavo::ExactPersistentDataStorage>(applicationName));
    return *storage;
  }

  void writeSettings() noexcept
  {
    static std::string reported;
    try {
      settingsStorage()->write();
      reported.clear();
    } catch(const std::exception& e) {
      if(e.what() != reported) {
        std::cerr << "tessavo-server: " << e.what() << std::endl;
        reported = e.what();
      }
    }
  }

  /** Writes the settings within a second of a change, so that a crash loses at most that second. */
  class SettingsWriter : public ChimeraTK::ApplicationModule {
   public:
    using ApplicationModule::ApplicationModule;
    void mainLoop() override
    {
      while(true) {
        boost::this_thread::sleep_for(boost::chrono::seconds(1));
        writeSettings();
      }
    }
  };

  class OpcUaServer : public tessavo::TessavoServer {
   public:
    OpcUaServer(tessavo::ServerConfiguration checked, std::string mapping)
        : TessavoServer(applicationName, std::move(checked)), _mapping(std::move(mapping))
    {
      _persistentDataStorage = settingsStorage();
    }
    ~OpcUaServer() override { removeMapping(); }

    // main() calls this right before the adapter reads its mapping file, and optimiseUnmappedVariables() right after.
    void initialise() override
    {
      try {
        tessavo::writeAdapterMapping(mappingFile, _mapping);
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

    // main() calls this after the adapter has stopped: the last settings are final.
    void shutdown() override
    {
      TessavoServer::shutdown();
      writeSettings();
    }

   private:
    const std::string _mapping;
    SettingsWriter _settingsWriter{this, "SettingsWriter",
                                   "Writes the control system's settings to tessavoServer.persist"};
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
        server = std::make_unique<OpcUaServer>(std::move(configuration), std::move(mapping.text));
      } catch(const std::exception& e) {
        refuseToStart(e.what());
      }
    }
    std::unique_ptr<OpcUaServer> server;
  };

  Instance instance;

} // namespace
