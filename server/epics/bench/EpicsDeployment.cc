// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "EpicsDeployment.h"

#include "ControlSystems.h"
#include "EpicsClient.h"
#include "Processes.h"
#include "TextEdits.h"

#include <stdexcept>

namespace bench {

  namespace {

    /** How long a probe waits for an answer before the next adds a channel: half a round of the first searches. */
    constexpr double probeSeconds = 0.016;

    // At namespace scope it is constructed with the program's static data, so no function here has
    // to call it.
    const ControlSystemRegistrar registrar({.name = "epics",
                                            .deploy = ServerDeployment::make<EpicsDeployment>,
                                            .openSession = channelAccess::openSession});

  } // namespace

  EpicsDeployment::EpicsDeployment(const DeploymentOptions& options)
      : ServerDeployment(options, TESSAVO_SERVER_EPICS_PROGRAM)
  {
  }

  // Defined here because the header only declares Search, and deleting _search needs the complete
  // class.
  EpicsDeployment::~EpicsDeployment() = default;

  // A deployment of another class makes the reference cast throw std::bad_cast.
  const EpicsDeployment& EpicsDeployment::of(const ServerDeployment& deployment)
  {
    return dynamic_cast<const EpicsDeployment&>(deployment);
  }

  void EpicsDeployment::prepare(std::string& config)
  {
    _pvPrefix = stringVariable(config, "pvPrefix", file(configFile));
    // The numbers fill EpicsPorts in the order of its members: Channel Access, PV Access, PV
    // Access searches. environment() reads them, so it gives usable ports only after this has run.
    _ports = {freePort(), freePort(), freePort()};
    const std::string acfName = file("tessavoServer.acf");
    replaceFile(acfName, replaceList(readFile(acfName), "UAG(operators) {", userName(), acfName));
  }

  std::vector<std::string> EpicsDeployment::environment() const
  {
    // The IOC's servers and its own clients on 127.0.0.1 alone.
    const std::string ca = std::to_string(_ports.channelAccess);
    const std::string pva = std::to_string(_ports.pvAccess);
    const std::string search = std::to_string(_ports.pvAccessSearch);
    // The search port goes in twice, for the server and for the IOC's own clients, so that these
    // search where the server listens. EPICS_CA_SERVER_PORT serves both sides of Channel Access.
    return {"EPICS_CAS_INTF_ADDR_LIST=127.0.0.1",   "EPICS_CA_SERVER_PORT=" + ca,
            "EPICS_CAS_BEACON_ADDR_LIST=127.0.0.1", "EPICS_CAS_AUTO_BEACON_ADDR_LIST=NO",
            "EPICS_CA_ADDR_LIST=127.0.0.1",         "EPICS_CA_AUTO_ADDR_LIST=NO",
            "EPICS_PVAS_INTF_ADDR_LIST=127.0.0.1",  "EPICS_PVAS_SERVER_PORT=" + pva,
            "EPICS_PVAS_BROADCAST_PORT=" + search,  "EPICS_PVAS_BEACON_ADDR_LIST=127.0.0.1",
            "EPICS_PVAS_AUTO_BEACON_ADDR_LIST=NO",  "EPICS_PVA_ADDR_LIST=127.0.0.1",
            "EPICS_PVA_AUTO_ADDR_LIST=NO",          "EPICS_PVA_BROADCAST_PORT=" + search};
  }

  // Each call is one try and throws while there is no channel. _search outlives a failed try, so
  // the next call goes on with the same search. Success moves it out and leaves null, so a further
  // call would start a new one.
  std::unique_ptr<ServerDeployment::Probe> EpicsDeployment::probe()
  {
    // Aiming comes first, because a Channel Access context takes its settings from the environment
    // when it is made.
    if(!_search) {
      channelAccess::aimChannelAccess(*this);
      _search = std::make_unique<channelAccess::Search>(channelAccess::processVariable(_pvPrefix, probedVariable),
                                                        options().tableLength);
    }
    if(!_search->connect(probeSeconds)) {
      throw std::runtime_error("no answer to a search for " + _search->name());
    }
    return std::move(_search);
  }

} // namespace bench
