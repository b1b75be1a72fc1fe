// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tessavo {

  /** The application's name, which names its files in the deployment directory. */
  inline const std::string applicationName = "tessavoServer";

  /** The deployment's configuration file, which every server and the tool read: "tessavoServer-config.xml". */
  inline const std::string configurationFile = applicationName + "-config.xml";

  /**
   * The longest table a rotation may have: 16 Mi elements, which take about 4 GiB in a server. The servers and
   * `tessavo deployment` refuse longer ones.
   */
  inline constexpr std::uint32_t maximumTableLength = 1U << 24;

  /** One llrf::RotationParameter of the server: a module below "Rotations" in the configuration file. */
  struct RotationConfiguration {
    std::string name; ///< the module's name; its variables are at "/<name>/..."
    std::uint32_t tableLength{};
    double phaseStep{}; ///< degrees
    double sineFactor{};
    bool useCommonCalibration{};
    /** The first values of its inputs "scale" and "angle" (degrees), where the settings file holds none. */
    std::optional<double> initialScale, initialAngle;
    /** The largest combined scale whose tables the board's registers hold; `tessavo deployment` writes it. */
    std::optional<double> maximumScale;
  };

  /** The first values of the common calibration inputs: the module "CommonCalibration" of the configuration file. */
  struct CommonCalibrationConfiguration {
    std::optional<double> initialScale, initialAngle; ///< angle in degrees
    /** The largest common scale whose tables every rotation's board holds (with its own scale 1). */
    std::optional<double> maximumScale;
  };

  /** The board that receives the tables: the module "Device" of the configuration file. */
  struct DeviceConfiguration {
    std::string dmapFile; ///< relative to the working directory
    std::string alias;    ///< the device's alias in the dmap file
  };

  /**
   * What an entry's value must be: the type that the file gives it, and why a text is no good value of it (an empty
   * text where it is one). The texts that the framework's reader reads to what they say, no others.
   */
  struct EntryKind {
    const char* type; ///< "uint32", "double", "boolean" or "string"
    std::string (*problem)(const std::string& value);
  };

  /** The kinds of entries that every module may use. */
  namespace entryKinds {
    extern const EntryKind tableLength; ///< a whole number from 1 to maximumTableLength
    extern const EntryKind number;      ///< a finite decimal number
    extern const EntryKind positive;    ///< a positive finite decimal number
    extern const EntryKind boolean;     ///< true, false, 1 or 0
    extern const EntryKind text;        ///< a text that is not empty
  }                                     // namespace entryKinds

  /** An entry of a control system's module. */
  struct ModuleEntry {
    std::string name;
    EntryKind kind;
    bool optional{false};
    std::string description; ///< what it is, as operators' tools show it
    std::string unit;        ///< empty where dimensionless
  };

  /**
   * A module of the configuration file that one control system's server reads, declared in that control system's
   * folder. Every server checks it as strictly as its own, since one file serves them all.
   */
  struct ConfigurationModule {
    std::string name;     ///< "EPICS"
    std::string program;  ///< the server that reads it: "tessavo-server-epics"
    bool required{false}; ///< whether that server needs it
    std::vector<ModuleEntry> entries;
  };

  /** The modules of every control system, in the order of server/ControlSystems.cmake. */
  std::span<const ConfigurationModule* const> controlSystemModules();

  /** The value of an entry of a control system's module, of its kind's type. */
  using EntryData = std::variant<std::uint32_t, double, bool, std::string>;

  /** The entries that a module of a control system gives, by name. */
  using ModuleEntries = std::map<std::string, EntryData>;

  /**
   * What tessavoServer-config.xml asks of the server. One file serves every control system: each server reads the
   * modules that all share and its own, and checks the others as strictly. The file holds no other module.
   */
  struct ServerConfiguration {
    std::vector<RotationConfiguration> rotations; ///< in the order of the file; at least one
    CommonCalibrationConfiguration commonCalibration;
    std::optional<DeviceConfiguration> device;
    /** The modules of the control systems (controlSystemModules()) that the file holds, by name. */
    std::map<std::string, ModuleEntries> modules;

    /**
     * The entries of a control system's module, which its server needs.
     *
     * \throws llrf::runtime_error naming the file, the module and the server, where the file has no such module
     */
    [[nodiscard]] const ModuleEntries& requiredModule(const ConfigurationModule& module) const;

    /** The entries of a control system's module, or nothing where the file has none. */
    [[nodiscard]] const ModuleEntries* optionalModule(const ConfigurationModule& module) const;
  };

  /** The text of an entry of a module, or nothing where the module does not give it. */
  std::optional<std::string> entryText(const ModuleEntries& module, const std::string& entry);

  /**
   * Checks the configuration file strictly and returns its settings, without an application.
   *
   * The framework's own reader of the file runs in the application's constructor, which cannot pass its exception on,
   * so a file that reader cannot read (not well-formed, an unknown type or element, a name with other characters than
   * letters, digits and underscores) is refused before. And that reader reads values leniently ("sixteen" as 0, "-1"
   * as 4294967295, "flase" as true), so every entry of the modules above is checked against its schema: there once
   * (an optional one at most once), with its type and a good value, and nothing else in the module. "Rotations" must
   * hold at least one instance. A module of any other name is refused, naming the known ones.
   *
   * \throws llrf::runtime_error that names the file, the instance or module, and the entry or the problem
   */
  ServerConfiguration checkServerConfiguration(const std::string& fileName);

  /** A reference to the value of one entry, as the configuration holds it. */
  using EntryValue = std::variant<std::uint32_t*, double*, bool*, std::string*>;

  /**
   * Calls `visit` with the path of each entry that `configuration` holds a value of ("Rotations/cavity1/tableLength",
   * "Device/alias") and a reference to that value, so that a reader of the file can set each.
   */
  void forEachEntry(ServerConfiguration& configuration,
                    const std::function<void(const std::string& path, EntryValue value)>& visit);

  /** What operators' tools show of a configuration entry, which the server publishes as a constant. */
  struct EntryDescription {
    std::string path;        ///< the variable's path: "/Rotations/cavity1/tableLength"
    std::string description; ///< whose and what: "cavity1: table length"
    std::string unit;        ///< "deg" for angles, empty where dimensionless
  };

  /** The entries that the configuration holds a value of, described. */
  std::vector<EntryDescription> describeEntries(const ServerConfiguration& configuration);

  /**
   * The initial settings of the configuration, by the path of the control-system input they are the first value of
   * ("/cavity1/scale", "/Configuration/CommonCalibration/angle"): what a server starts with where its settings file
   * holds no value. The common calibration is left out when no rotation uses it.
   */
  std::map<std::string, double> initialSettings(const ServerConfiguration& configuration);

  /** An entry of a rotation instance, as the configuration file writes it. */
  struct EntryText {
    std::string name;
    std::string type; ///< "uint32", "double", "boolean" or "string"
    std::string value;
  };

  /** An entry of a rotation instance, and what `tessavo deployment` writes where a rotation list leaves it out. */
  struct RotationEntry {
    std::string name;
    std::string type;                            ///< as the file writes it: "uint32", "double" or "boolean"
    std::optional<std::string> generatedDefault; ///< nothing where a list must give it
  };

  /** The entries of a rotation instance, in the order in which the file and a rotation list give them. */
  std::span<const RotationEntry> rotationEntries();

  /**
   * A rotation instance from the texts of its entries, checked as in the configuration file.
   *
   * \throws llrf::runtime_error "rotation 'NAME': ..." for an entry that is missing, unknown or not a good value of
   *   its type, and for a name that is not one of letters, digits and underscores
   */
  RotationConfiguration readRotation(const std::string& name, const std::map<std::string, std::string>& texts);

  /** The entries of a rotation instance as the configuration file writes them, exactly, in the order of the file. */
  std::vector<EntryText> writeRotation(const RotationConfiguration& rotation);

} // namespace tessavo
