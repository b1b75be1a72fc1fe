// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerConfiguration.h"
#include "SettingsFile.h"

#include "llrf/RotationParameter.h"

#include <ChimeraTK/ApplicationCore/ApplicationCore.h>
#include <ChimeraTK/ApplicationCore/DeviceModule.h>

#include <memory>
#include <string>
#include <vector>

namespace tessavo {

  /**
   * The rotation server's application, the same for every control system: one llrf::RotationParameter per instance
   * below "Rotations" in the configuration file, each at "/<instance>", and, with the module "Device", a
   * ChimeraTK::DeviceModule for that alias, which connects the device's registers to the application's variables of
   * the same path (a logical name map maps "cavity1/cosineTable" to a register, DeviceAccess converts to the
   * register's format). The device's status is at "/Devices/<alias>/status" and "/Devices/<alias>/status_message".
   *
   * Each server makes it with a ChimeraTK::ApplicationFactory, which its control system's adapter asks for it; what is
   * particular to a control system lives in that control system's folder.
   */
  class TessavoServer : public ChimeraTK::Application {
   public:
    /**
     * A server's application: reads the configuration, which checkServerDeployment() has checked already, creates
     * the modules (nothing is connected or started yet) and keeps the control system's inputs exactly in
     * "tessavoServer.persist" in the working directory, as checkSettingsFile() found it (see
     * ExactPersistentDataStorage.h), seeded with the configuration's initialSettings() and written within 100 ms of a
     * change. The control system's PV manager restores its inputs from there and reports their changes once it is
     * connected to the storage (ControlSystemPVManager::enablePersistentDataStorage(), then getAllProcessVariables()).
     * While the file cannot be written, "/Settings/status" is 1 and "/Settings/status_message" says why. One per
     * process.
     *
     * \throws llrf::runtime_error where the framework refuses what an entry asks for (an instance name, a dmap file or
     *   alias), naming the file, the instance or module and the entry
     */
    TessavoServer(ServerConfiguration checked, const SettingsFile& settingsFile);

    /**
     * The application of the deployment in the working directory, with the configuration file "<name>-config.xml",
     * which it checks (checkServerDeployment()), without a settings file: for tests in process.
     *
     * \throws llrf::runtime_error for a missing or malformed configuration entry, naming the file, the instance and
     *   the entry, and as above
     */
    explicit TessavoServer(const std::string& name = applicationName);

    ~TessavoServer() override;

    /** The configuration as read at construction. */
    [[nodiscard]] const ServerConfiguration& configuration() const { return _configuration; }

    /**
     * Shuts the application down, then writes the settings a last time; where they do not reach the disk, says so on
     * standard error.
     */
    void shutdown() override;

    /** Whether the settings in force are on disk: false where the last write failed, also the one of shutdown(). */
    [[nodiscard]] static bool settingsOnDisk();

    /** Runs the application, then gives the memory that building it left free back to the system. */
    void run() override;

   private:
    TessavoServer(const std::string& name, ServerConfiguration checked, const SettingsFile* settingsFile);

    ServerConfiguration _configuration;
    std::vector<std::unique_ptr<llrf::RotationParameter>> _rotations;
    std::unique_ptr<ChimeraTK::DeviceModule> _device;
    std::unique_ptr<ChimeraTK::ApplicationModule> _settingsWriter;
    bool _stopped{false};
  };

} // namespace tessavo
