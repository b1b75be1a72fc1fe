// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// The executable tessavo-server: the one application instance that the OPC UA adapter's main() runs. main() reads
// "tessavoServer_mapping.xml" from the working directory; this server writes that file at start from the deployment's
// "tessavoServer-opcua.xml" and the login of the credentials file that "tessavoServer-config.xml" names, and removes
// it as soon as the adapter has read it, so that the password stays in the operator's credentials file only.

#include "AdapterMapping.h"
#include "TessavoServer.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <unistd.h>

namespace {

  const std::string applicationName = "tessavoServer";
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

  class OpcUaServer : public tessavo::TessavoServer {
   public:
    OpcUaServer() : TessavoServer(applicationName) {}
    ~OpcUaServer() override { removeMapping(); }

    // main() calls this right before the adapter reads its mapping file, and optimiseUnmappedVariables() right after.
    void initialise() override
    {
      try {
        std::optional<tessavo::Credentials> login;
        if(const auto& credentialsFile = configuration().credentialsFile) {
          login = tessavo::readCredentials(*credentialsFile);
        }
        tessavo::writeAdapterMapping(mappingTemplate, mappingFile, login);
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
  };

  /** Owns the application; a configuration the server cannot run stops the process at its construction. */
  struct Instance {
    Instance()
    {
      try {
        server = std::make_unique<OpcUaServer>();
      } catch(const std::exception& e) {
        refuseToStart(e.what());
      }
    }
    std::unique_ptr<OpcUaServer> server;
  };

  Instance instance;

} // namespace
