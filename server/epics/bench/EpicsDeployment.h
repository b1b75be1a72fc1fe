// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerDeployment.h"

#include <memory>
#include <string>

namespace bench {

  namespace channelAccess {
    class Search;
  } // namespace channelAccess

  /** Where tessavo-server-epics takes its clients, on 127.0.0.1. */
  struct EpicsPorts {
    unsigned short channelAccess{};  ///< TCP and UDP (searches)
    unsigned short pvAccess{};       ///< TCP
    unsigned short pvAccessSearch{}; ///< UDP: PV Access's searches and beacons
  };

  /**
   * tessavo-server-epics in a deployment: it serves Channel Access and PV Access on 127.0.0.1 only, on ports of its
   * own, sends its beacons there too, and lets the user running this process write (its access security file lists that
   * user alone as an operator). It serves once a Channel Access client has read a process variable.
   */
  class EpicsDeployment : public ServerDeployment {
   public:
    explicit EpicsDeployment(const DeploymentOptions& options);
    ~EpicsDeployment() override;

    /** The deployment as an EpicsDeployment, which it must be. */
    static const EpicsDeployment& of(const ServerDeployment& deployment);

    [[nodiscard]] const EpicsPorts& epicsPorts() const { return _ports; }
    /** What every process variable's name begins with, the configuration's "pvPrefix" ("LLRF:ROT:"). */
    [[nodiscard]] const std::string& pvPrefix() const { return _pvPrefix; }

   protected:
    void prepare(std::string& config) override;
    [[nodiscard]] std::vector<std::string> environment() const override;
    std::unique_ptr<Probe> probe() override;

   private:
    EpicsPorts _ports;
    std::string _pvPrefix;
    /** The probes' search, from the first probe until one has a channel. */
    std::unique_ptr<channelAccess::Search> _search;
  };

} // namespace bench
