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
   * The rotation server's application, the same for every control system: one llrf::RotationParameter per instance
   * below "Rotations" in "<name>-config.xml", each at "/<instance>", and, with the module "Device", a
   * ChimeraTK::DeviceModule for that alias, which connects the device's registers to the application's variables of
   * the same path (a logical name map maps "cavity1/cosineTable" to a register, DeviceAccess converts to the
   * register's format). The device's status is at "/Devices/<alias>/status" and "/Devices/<alias>/status_message".
   *
   * What is particular to a control system (its adapter, its part of the configuration, its files) lives in a
   * subclass beside the adapter, which calls keepSettings() in its constructor.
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

    /** Shuts the application down, then writes the settings a last time (with keepSettings()). */
    void shutdown() override;

    /** Runs the application, then gives the memory that building it left free back to the system. */
    void run() override;

   protected:
    /** The same, for a configuration file that checkServerConfiguration() has checked already, returning `checked`. */
    TessavoServer(const std::string& name, ServerConfiguration checked);

    /**
     * Keeps the control system's inputs exactly in "<name>.persist" in the working directory (see
     * ExactPersistentDataStorage.h): makes the storage the application's persistent data storage, seeded with the
     * configuration's initialSettings(), and adds a module that writes the file within a second of a change.
     * A control-system PV manager restores its inputs from the storage and reports their changes to it once it is
     * connected to it (ControlSystemPVManager::enablePersistentDataStorage(), then getAllProcessVariables()). To be
     * called once per process, in the constructor of the server's application.
     */
    void keepSettings();

   private:
    ServerConfiguration _configuration;
    std::vector<std::unique_ptr<llrf::RotationParameter>> _rotations;
    std::unique_ptr<ChimeraTK::DeviceModule> _device;
    std::unique_ptr<ChimeraTK::ApplicationModule> _settingsWriter;
  };

  /**
   * Writes `line` and an end of line to standard error in one piece: the server's modules, the framework and the
   * adapters write from threads of their own, and a message written in parts can be cut by another thread's.
   */
  void reportLine(const std::string& line);

} // namespace tessavo
