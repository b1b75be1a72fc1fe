// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerDeployment.h"

#include <memory>
#include <string>

namespace bench {

  /**
   * tessavo-server-tango in a deployment, run as a user runs it for a first start: without a database ("-nodb"), its
   * CORBA and event ports on 127.0.0.1. It serves once a DeviceProxy has read an attribute of its device.
   */
  class TangoDeployment : public ServerDeployment {
   public:
    explicit TangoDeployment(const DeploymentOptions& options);

    /** The deployment as a TangoDeployment, which it must be. */
    static const TangoDeployment& of(const ServerDeployment& deployment);

    /** The device's name with the server's port on the loopback address, without a database. */
    [[nodiscard]] std::string url() const;

   protected:
    void prepare(std::string& config) override;
    [[nodiscard]] std::vector<std::string> arguments() const override;
    std::unique_ptr<Probe> probe() override;

   private:
    unsigned short _port{};
    std::string _device;
  };

} // namespace bench
