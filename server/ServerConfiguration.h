// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <ChimeraTK/ApplicationCore/ConfigReader.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessavo {

  /** One llrf::RotationParameter of the server: a module below "Rotations" in the configuration file. */
  struct RotationConfiguration {
    std::string name; ///< the module's name; its variables are at "/<name>/..."
    unsigned int tableLength{};
    double phaseStep{}; ///< degrees
    double sineFactor{};
    bool useCommonCalibration{};
    /** The first values of its inputs "scale" and "angle" (degrees), where the settings file holds none. */
    std::optional<double> initialScale, initialAngle;
  };

  /** The first values of the common calibration inputs: the module "CommonCalibration" of the configuration file. */
  struct CommonCalibrationConfiguration {
    std::optional<double> initialScale, initialAngle; ///< angle in degrees
  };

  /** The board that receives the tables: the module "Device" of the configuration file. */
  struct DeviceConfiguration {
    std::string dmapFile; ///< relative to the working directory
    std::string alias;    ///< the device's alias in the dmap file
  };

  /** What the EPICS IOC serves: the module "EPICS" of the configuration file. */
  struct EpicsConfiguration {
    std::string pvPrefix; ///< put in front of every process variable's name
    std::optional<std::string> accessSecurityFile;
  };

  /** The Tango device that serves the variables: the module "Tango" of the configuration file. */
  struct TangoConfiguration {
    std::string deviceName; ///< domain/family/member
  };

  /**
   * What tessavoServer-config.xml asks of the server. One file serves every control system: each server reads the
   * modules that all share and its own, and checks the others as strictly.
   */
  struct ServerConfiguration {
    std::vector<RotationConfiguration> rotations; ///< in the order of the file; at least one
    CommonCalibrationConfiguration commonCalibration;
    std::optional<DeviceConfiguration> device;
    /** The file that holds the OPC UA login (module "Login", entry "credentialsFile"); without it, no login. */
    std::optional<std::string> credentialsFile;
    std::optional<EpicsConfiguration> epics;
    std::optional<TangoConfiguration> tango;
  };

  /**
   * Checks the configuration file strictly and returns its settings as the file writes them, without an application.
   *
   * The framework's own reader of the file runs in the application's constructor, which cannot pass its exception on,
   * so a file that reader cannot read (not well-formed, an unknown type or element, a name with other characters than
   * letters, digits and underscores) must be refused before. And it reads values leniently ("sixteen" as 0, "-1" as
   * 4294967295, "flase" as true), so the texts are checked, too: every entry of a rotation instance ("tableLength"
   * uint32 from 1, "phaseStep" and "sineFactor" finite doubles, "useCommonCalibration" boolean "true", "false", "1" or
   * "0"), of "Device" ("dmapFile" and "alias", non-empty strings), of "Login" ("credentialsFile", a non-empty
   * string), of "EPICS" ("pvPrefix", a non-empty string of the characters EPICS recommends for record names) and of
   * "Tango" ("deviceName", a Tango device name "domain/family/member": three non-empty parts of visible ASCII
   * characters but # : ? * " , and ->) must be
   * there exactly once, with its type and a well-formed value. The optional entries ("initialScale", a positive
   * finite double, and "initialAngle", a finite double, of a rotation instance and of "CommonCalibration";
   * "accessSecurityFile" of "EPICS", a non-empty string) may be there once. Nothing else may be in these modules, and
   * "Rotations" must hold at least one instance.
   *
   * \throws llrf::runtime_error that names the file, the instance or module, and the entry or the problem
   */
  ServerConfiguration checkServerConfiguration(const std::string& fileName);

  /**
   * The settings that checkServerConfiguration() returned for a file, as the application's ConfigReader read them from
   * it: the values the application works with.
   */
  ServerConfiguration readServerConfiguration(ServerConfiguration checked, const ChimeraTK::ConfigReader& reader);

  /**
   * The initial settings of the configuration, by the path of the control-system input they are the first value of
   * ("/cavity1/scale", "/Configuration/CommonCalibration/angle"): what a server starts with where its settings file
   * holds no value. The common calibration is left out when no rotation uses it.
   */
  std::map<std::string, double> initialSettings(const ServerConfiguration& configuration);

} // namespace tessavo
