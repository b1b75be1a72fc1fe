// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "TangoDeployment.h"

#include "AttributeName.h"
#include "ControlSystems.h"
#include "Processes.h"
#include "TangoClient.h"
#include "TextEdits.h"

#include <optional>
#include <stdexcept>

namespace bench {

  namespace {

    /** A DeviceProxy that reads the probed table. */
    class ProxyProbe : public ServerDeployment::Probe {
     public:
      explicit ProxyProbe(const TangoDeployment& deployment) : _length(deployment.options().tableLength)
      {
        tangoClient::translated([&] { _proxy.emplace(deployment.url().c_str()); });
      }

      float readFirst() override
      {
        return tangoClient::translated([&] { return tangoClient::readTable(*_proxy, _table, _length)[0]; });
      }

     private:
      // cppTango's client needs the calling thread to be known to omniORB's threads, as long as it uses the proxy.
      omni_thread::ensure_self _tangoThread;
      std::string _table{tessavo::tangoAttributeName(ServerDeployment::probedVariable)};
      unsigned int _length;
      std::optional<Tango::DeviceProxy> _proxy;
    };

    const ControlSystemRegistrar registrar({.name = "tango",
                                            .deploy = ServerDeployment::make<TangoDeployment>,
                                            .openSession = tangoClient::openSession,
                                            .closeClients = tangoClient::closeClients});

  } // namespace

  TangoDeployment::TangoDeployment(const DeploymentOptions& options)
      : ServerDeployment(options, TESSAVO_SERVER_TANGO_PROGRAM)
  {
  }

  const TangoDeployment& TangoDeployment::of(const ServerDeployment& deployment)
  {
    return dynamic_cast<const TangoDeployment&>(deployment);
  }

  std::string TangoDeployment::url() const
  {
    return "tango://127.0.0.1:" + std::to_string(_port) + "/" + _device + "#dbase=no";
  }

  void TangoDeployment::prepare(std::string& config)
  {
    _device = stringVariable(config, "deviceName", file(configFile));
    _port = freePort();
  }

  std::vector<std::string> TangoDeployment::arguments() const
  {
    // Tango's command line for a first start without a database; the server names its device itself.
    return {"bench", "-nodb", "-ORBendPoint", "giop:tcp:127.0.0.1:" + std::to_string(_port)};
  }

  std::unique_ptr<ServerDeployment::Probe> TangoDeployment::probe()
  {
    // A proxy of its own costs more than a try of the port, which opens early in the server's start.
    if(!acceptsConnections(_port)) {
      throw std::runtime_error("no connection to " + url());
    }
    return std::make_unique<ProxyProbe>(*this);
  }

} // namespace bench
