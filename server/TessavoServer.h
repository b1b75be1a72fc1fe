// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerConfiguration.h"

#include "llrf/RotationParameter.h"

#include <ChimeraTK/ApplicationCore/ApplicationCore.h>
#include <ChimeraTK/ApplicationCore/DeviceModule.h>

#include <memory>
#include <string>
#include <vector>

namespace tessavo {

  /**
   * The rotation server's application: one llrf::RotationParameter per instance below "Rotations" in
   * "<name>-config.xml", each at "/<instance>", and, with the module "Device", a ChimeraTK::DeviceModule for that
   * alias, which connects the device's registers to the application's variables of the same path (a logical name map
   * maps "cavity1/cosineTable" to a register, DeviceAccess converts to the register's format). The device's status is
   * at
   * "/Devices/<alias>/status" and "/Devices/<alias>/status_message".
   */
  class TessavoServer : public ChimeraTK::Application {
   public:
    /**
     * Reads the configuration and creates the modules; nothing is connected or started yet.
     *
     * \param name the application's name; the configuration file is "<name>-config.xml" in the working directory
     * \throws llrf::runtime_error for a missing or malformed configuration entry, naming the file, the instance and
     *   the entry, also where the framework refuses what an entry asks for (an instance name, a dmap file or alias)
     */
    explicit TessavoServer(const std::string& name = "tessavoServer");
    ~TessavoServer() override;

    /** The configuration as read at construction. */
    [[nodiscard]] const ServerConfiguration& configuration() const { return _configuration; }

   protected:
    /** The same, for a configuration file that checkServerConfiguration() has checked already, returning `checked`. */
    TessavoServer(const std::string& name, ServerConfiguration checked);

   private:
    ServerConfiguration _configuration;
    std::vector<std::unique_ptr<llrf::RotationParameter>> _rotations;
    std::unique_ptr<ChimeraTK::DeviceModule> _device;
  };

} // namespace tessavo
