// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ServerConfiguration.h"

#include "Xml.h"

#include "llrf/Exception.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace tessavo {

  namespace {

    enum class Kind { count, number, positive, boolean, text, pvPrefix, tangoDevice };

    struct Entry {
      const char* name;
      const char* type; ///< as the file writes it
      Kind kind;
      bool optional{false};
    };

    constexpr Entry rotationEntries[] = {
        {"tableLength", "uint32", Kind::count},           {"phaseStep", "double", Kind::number},
        {"sineFactor", "double", Kind::number},           {"useCommonCalibration", "boolean", Kind::boolean},
        {"initialScale", "double", Kind::positive, true}, {"initialAngle", "double", Kind::number, true}};
    constexpr Entry commonCalibrationEntries[] = {{"initialScale", "double", Kind::positive, true},
                                                  {"initialAngle", "double", Kind::number, true}};
    constexpr Entry deviceEntries[] = {{"dmapFile", "string", Kind::text}, {"alias", "string", Kind::text}};
    constexpr Entry loginEntries[] = {{"credentialsFile", "string", Kind::text}};
    constexpr Entry epicsEntries[] = {{"pvPrefix", "string", Kind::pvPrefix},
                                      {"accessSecurityFile", "string", Kind::text, true}};
    constexpr Entry tangoEntries[] = {{"deviceName", "string", Kind::tangoDevice}};

    // What the framework accepts as a module or variable name, and the types its reader knows.
    constexpr std::string_view nameCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    constexpr std::string_view knownTypes[] = {"int8",  "uint8",  "int16", "uint16", "int32",  "uint32",
                                               "int64", "uint64", "float", "double", "string", "boolean"};

    // The characters that the EPICS Application Developer's Guide recommends for record names, and those of them that a
    // record name should not start with.
    constexpr std::string_view recordNameCharacters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+:;[]<>";
    constexpr std::string_view notFirstInRecordName = "-+[";

    bool isName(const std::string& name)
    {
      return !name.empty() && name.find_first_not_of(nameCharacters) == std::string::npos;
    }

    /**
     * Whether name is a Tango device name "domain/family/member" that every part of Tango takes as one: three non-empty
     * parts of visible ASCII characters, none of which means something else to Tango. In a device's full name "#"
     * begins the database modifier, ":" a host and port and "->" a property, "?" a query where tools name devices as
     * URIs; the database refuses "*" (its wildcard) and fails on '"'; "," separates the devices of "-dlist".
     */
    bool isTangoDeviceName(std::string_view name)
    {
      constexpr std::string_view meaningful = "#:?*\",";
      int parts = 1;
      std::size_t partLength = 0;
      for(const char c : name) {
        if(c == '/') {
          if(partLength == 0) {
            return false;
          }
          ++parts;
          partLength = 0;
        } else if(c <= ' ' || c > '~' || meaningful.find(c) != std::string_view::npos) {
          return false;
        } else {
          ++partLength;
        }
      }
      return parts == 3 && partLength > 0 && name.find("->") == std::string_view::npos;
    }

    /** Reads the whole text as T, or nothing. */
    template <typename T>
    std::optional<T> parse(const std::string& value)
    {
      T result{};
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), result);
      if(value.empty() || error != std::errc() || end != value.data() + value.size()) {
        return std::nullopt;
      }
      return result;
    }

    /** The same texts the framework reads to the same values, and nothing it would read to something else. */
    std::string valueProblem(Kind kind, const std::string& value)
    {
      switch(kind) {
      case Kind::count:
        if(const auto count = parse<std::uint32_t>(value); !count || *count == 0) {
          return "is not a whole number from 1 to " + std::to_string(std::numeric_limits<std::uint32_t>::max());
        }
        return {};
      case Kind::number:
        if(const auto number = parse<double>(value); !number || !std::isfinite(*number)) {
          return "is not a finite decimal number";
        }
        return {};
      case Kind::positive:
        // A scale the rotation module would reject: the server would start with its error message.
        if(const auto number = parse<double>(value); !number || !std::isfinite(*number) || !(*number > 0)) {
          return "is not a positive finite decimal number";
        }
        return {};
      case Kind::boolean:
        if(value != "true" && value != "false" && value != "1" && value != "0") {
          return "is not true, false, 1 or 0";
        }
        return {};
      case Kind::text:
        return value.empty() ? "is empty" : "";
      case Kind::pvPrefix:
        if(value.empty() || value.find_first_not_of(recordNameCharacters) != std::string::npos ||
           notFirstInRecordName.find(value.front()) != std::string_view::npos) {
          return "is not the start of an EPICS record name: letters, digits and _-+:;[]<>, not starting with - + [";
        }
        return {};
      case Kind::tangoDevice:
        if(!isTangoDeviceName(value)) {
          return "is not a Tango device name domain/family/member: three non-empty parts of visible ASCII characters "
                 "but # : ? * \" , and ->";
        }
        return {};
      }
      return {};
    }

    using Values = std::map<std::string, std::string>;

    /**
     * Every entry exactly once (an optional one at most once), with its type and a good value, and nothing else in the
     * module; returns the values.
     */
    Values checkEntries(const xmlNode* module, std::span<const Entry> entries, const std::string& where)
    {
      auto fail = [&](const std::string& problem) { throw llrf::runtime_error(where + ": " + problem); };
      Values values;
      for(const xmlNode* child = module->children; child != nullptr; child = child->next) {
        if(child->type != XML_ELEMENT_NODE) {
          continue;
        }
        const std::string name = xml::attribute(child, "name").value_or("");
        if(!xml::isElement(child, "variable")) {
          fail("unexpected <" + xml::name(child) + "> '" + name + "'");
        }
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return name == e.name; });
        if(entry == entries.end()) {
          fail("unknown entry '" + name + "'");
        }
        const std::string at = "entry '" + name + "': ";
        if(values.contains(name)) {
          fail(at + "given more than once");
        }
        const auto type = xml::attribute(child, "type");
        if(type != entry->type) {
          fail(at + "type '" + type.value_or("") + "', expected '" + entry->type + "'");
        }
        const auto value = xml::attribute(child, "value");
        if(!value) {
          fail(at + "no value attribute");
        }
        if(const std::string problem = valueProblem(entry->kind, *value); !problem.empty()) {
          fail(at + "value '" + *value + "' " + problem);
        }
        values[name] = *value;
      }
      for(const Entry& entry : entries) {
        if(!entry.optional && !values.contains(entry.name)) {
          fail("entry '" + std::string(entry.name) + "': missing");
        }
      }
      return values;
    }

    /**
     * The rest of the file as far as the framework's reader would refuse it: that reader runs inside the application's
     * constructor, which cannot pass its exception on, so what it cannot read must be refused before.
     */
    void checkTree(const xmlNode* module, const std::string& where)
    {
      for(const xmlNode* child = module->children; child != nullptr; child = child->next) {
        if(child->type != XML_ELEMENT_NODE) {
          continue;
        }
        const auto name = xml::attribute(child, "name");
        const std::string at = where + (where.empty() ? "" : "/") + name.value_or("");
        auto fail = [](const std::string& problem) { throw llrf::runtime_error(problem); };
        if(xml::isElement(child, "module")) {
          if(!name || !isName(*name)) {
            fail("module '" + at + "': the name may only hold letters, digits and underscores");
          }
          checkTree(child, at);
        } else if(xml::isElement(child, "variable")) {
          if(!name || !isName(*name)) {
            fail("variable '" + at + "': the name may only hold letters, digits and underscores");
          }
          const auto type = xml::attribute(child, "type").value_or("");
          if(std::find(std::begin(knownTypes), std::end(knownTypes), type) == std::end(knownTypes)) {
            fail("variable '" + at + "': unknown type '" + type + "'");
          }
          if(xml::attribute(child, "value")) {
            continue;
          }
          bool hasValue = false;
          for(const xmlNode* value = child->children; value != nullptr; value = value->next) {
            if(value->type != XML_ELEMENT_NODE) {
              continue;
            }
            if(!xml::isElement(value, "value") || !parse<std::size_t>(xml::attribute(value, "i").value_or("")) ||
               !xml::attribute(value, "v")) {
              fail("variable '" + at + "': each element of an array is <value i=\"INDEX\" v=\"VALUE\"/>");
            }
            hasValue = true;
          }
          if(!hasValue) {
            fail("variable '" + at + "': no value");
          }
        } else {
          fail("unexpected <" + xml::name(child) + ">" + (where.empty() ? "" : " in module '" + where + "'"));
        }
      }
    }

    std::optional<double> optionalNumber(const Values& values, const char* name)
    {
      const auto value = values.find(name);
      return value == values.end() ? std::nullopt : parse<double>(value->second);
    }

    std::optional<std::string> optionalText(const Values& values, const char* name)
    {
      const auto value = values.find(name);
      return value == values.end() ? std::nullopt : std::optional(value->second);
    }

    /** The root's modules of one name: none, or the one, or an error. */
    const xmlNode* topLevelModule(const xmlNode* root, const char* name, const std::string& fileName)
    {
      const xmlNode* found = nullptr;
      for(const xmlNode* child = root->children; child != nullptr; child = child->next) {
        if(xml::isElement(child, "module") && xml::attribute(child, "name") == name) {
          if(found != nullptr) {
            throw llrf::runtime_error(fileName + ": module '" + name + "' given more than once");
          }
          found = child;
        }
      }
      return found;
    }

  } // namespace

  ServerConfiguration checkServerConfiguration(const std::string& fileName)
  {
    const xml::Document document = xml::read(fileName);
    if(!document) {
      throw llrf::runtime_error(fileName + ": cannot be read" + xml::lastError());
    }
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if(root == nullptr || !xml::isElement(root, "configuration")) {
      throw llrf::runtime_error(fileName + ": the root element is not <configuration>");
    }

    ServerConfiguration configuration;
    const xmlNode* rotations = topLevelModule(root, "Rotations", fileName);
    if(rotations == nullptr) {
      throw llrf::runtime_error(fileName + ": module 'Rotations': missing");
    }
    for(const xmlNode* child = rotations->children; child != nullptr; child = child->next) {
      if(child->type != XML_ELEMENT_NODE) {
        continue;
      }
      const std::string name = xml::attribute(child, "name").value_or("");
      const std::string where = fileName + ": instance '" + name + "'";
      if(!xml::isElement(child, "module")) {
        throw llrf::runtime_error(fileName + ": module 'Rotations': unexpected <" + xml::name(child) + "> '" + name +
                                  "'");
      }
      if(!isName(name)) {
        throw llrf::runtime_error(where + ": the name may only hold letters, digits and underscores");
      }
      for(const auto& earlier : configuration.rotations) {
        if(earlier.name == name) {
          throw llrf::runtime_error(where + " given more than once");
        }
      }
      const Values values = checkEntries(child, rotationEntries, where);
      configuration.rotations.push_back(
          {name, *parse<std::uint32_t>(values.at("tableLength")), *parse<double>(values.at("phaseStep")),
           *parse<double>(values.at("sineFactor")),
           values.at("useCommonCalibration") == "true" || values.at("useCommonCalibration") == "1",
           optionalNumber(values, "initialScale"), optionalNumber(values, "initialAngle")});
    }
    if(configuration.rotations.empty()) {
      throw llrf::runtime_error(fileName + ": module 'Rotations': no instance");
    }
    if(const xmlNode* common = topLevelModule(root, "CommonCalibration", fileName)) {
      const Values values = checkEntries(common, commonCalibrationEntries, fileName + ": module 'CommonCalibration'");
      configuration.commonCalibration = {optionalNumber(values, "initialScale"),
                                         optionalNumber(values, "initialAngle")};
    }
    if(const xmlNode* device = topLevelModule(root, "Device", fileName)) {
      const Values values = checkEntries(device, deviceEntries, fileName + ": module 'Device'");
      configuration.device = DeviceConfiguration{values.at("dmapFile"), values.at("alias")};
    }
    if(const xmlNode* login = topLevelModule(root, "Login", fileName)) {
      configuration.credentialsFile =
          checkEntries(login, loginEntries, fileName + ": module 'Login'").at("credentialsFile");
    }
    if(const xmlNode* epics = topLevelModule(root, "EPICS", fileName)) {
      const Values values = checkEntries(epics, epicsEntries, fileName + ": module 'EPICS'");
      configuration.epics = EpicsConfiguration{values.at("pvPrefix"), optionalText(values, "accessSecurityFile")};
    }
    if(const xmlNode* tango = topLevelModule(root, "Tango", fileName)) {
      configuration.tango =
          TangoConfiguration{checkEntries(tango, tangoEntries, fileName + ": module 'Tango'").at("deviceName")};
    }
    try {
      checkTree(root, "");
    } catch(const llrf::runtime_error& e) {
      throw llrf::runtime_error(fileName + ": " + e.what());
    }
    return configuration;
  }

  ServerConfiguration readServerConfiguration(ServerConfiguration checked, const ChimeraTK::ConfigReader& reader)
  {
    ServerConfiguration configuration = std::move(checked);
    auto number = [&](const std::optional<double>& given, const std::string& path) {
      return given ? std::optional(reader.get<double>(path)) : std::nullopt;
    };
    for(auto& r : configuration.rotations) {
      const std::string path = "Rotations/" + r.name + "/";
      r = {r.name,
           reader.get<std::uint32_t>(path + "tableLength"),
           reader.get<double>(path + "phaseStep"),
           reader.get<double>(path + "sineFactor"),
           static_cast<bool>(reader.get<ChimeraTK::Boolean>(path + "useCommonCalibration")),
           number(r.initialScale, path + "initialScale"),
           number(r.initialAngle, path + "initialAngle")};
    }
    auto& common = configuration.commonCalibration;
    common = {number(common.initialScale, "CommonCalibration/initialScale"),
              number(common.initialAngle, "CommonCalibration/initialAngle")};
    if(configuration.device) {
      configuration.device =
          DeviceConfiguration{reader.get<std::string>("Device/dmapFile"), reader.get<std::string>("Device/alias")};
    }
    if(configuration.credentialsFile) {
      configuration.credentialsFile = reader.get<std::string>("Login/credentialsFile");
    }
    if(auto& epics = configuration.epics) {
      epics->pvPrefix = reader.get<std::string>("EPICS/pvPrefix");
      if(epics->accessSecurityFile) {
        epics->accessSecurityFile = reader.get<std::string>("EPICS/accessSecurityFile");
      }
    }
    if(auto& tango = configuration.tango) {
      tango->deviceName = reader.get<std::string>("Tango/deviceName");
    }
    return configuration;
  }

  std::map<std::string, double> initialSettings(const ServerConfiguration& configuration)
  {
    std::map<std::string, double> settings;
    auto add = [&](const std::string& path, const std::optional<double>& value) {
      if(value) {
        settings[path] = *value;
      }
    };
    bool common = false;
    for(const auto& r : configuration.rotations) {
      add("/" + r.name + "/scale", r.initialScale);
      add("/" + r.name + "/angle", r.initialAngle);
      common = common || r.useCommonCalibration;
    }
    if(common) {
      add("/Configuration/CommonCalibration/scale", configuration.commonCalibration.initialScale);
      add("/Configuration/CommonCalibration/angle", configuration.commonCalibration.initialAngle);
    }
    return settings;
  }

} // namespace tessavo
