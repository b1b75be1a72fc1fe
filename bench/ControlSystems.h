// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// The control systems that the server benchmarks run. Each registers itself from its folder server/<cs>/bench, whose
// sources each program compiles in (bench/CMakeLists.txt), with a static ControlSystemRegistrar.

#include "ClientSession.h"
#include "ServerDeployment.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bench {

  /** A control system as the server benchmarks run it: the deployments of its server and its client. */
  struct ControlSystem {
    std::string name; ///< its folder below server/, the first part of benchServerScale's cases
    /** Makes a deployment and starts its server (ServerDeployment::make). */
    std::function<std::unique_ptr<ServerDeployment>(const DeploymentOptions&)> deploy;
    /** A session by the control system's own client with one of its deployments; throws where it cannot connect. */
    std::function<std::unique_ptr<ClientSession>(const ServerDeployment&)> openSession;
    /** Ends the client's threads, once every session has ended, before the process does; may be empty. */
    std::function<void()> closeClients{};
    /** Whether benchServerScale also measures a fleet of its servers. */
    bool fleet{false};
  };

  /** Registers a control system, at the start of the program. */
  class ControlSystemRegistrar {
   public:
    explicit ControlSystemRegistrar(ControlSystem controlSystem);
  };

  /** The control systems registered, in the order of ControlSystems.cmake. */
  const std::vector<ControlSystem>& controlSystems();

  /**
   * The control systems that a program runs: the one named, or all without a name. Empty, having said why on standard
   * error, where none has that name.
   */
  std::vector<const ControlSystem*> controlSystemsNamed(const std::optional<std::string>& name);

} // namespace bench
