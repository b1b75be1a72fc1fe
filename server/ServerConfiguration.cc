// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ServerConfiguration.h"

#include "llrf/Exception.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <span>

namespace tessavo {

  namespace {

    enum class Kind { count, number, boolean, text };

    struct Entry {
      const char* name;
      const char* type; ///< as the file writes it
      Kind kind;
    };

    constexpr Entry rotationEntries[] = {{"tableLength", "uint32", Kind::count},
                                         {"phaseStep", "double", Kind::number},
                                         {"sineFactor", "double", Kind::number},
                                         {"useCommonCalibration", "boolean", Kind::boolean}};
    constexpr Entry deviceEntries[] = {{"dmapFile", "string", Kind::text}, {"alias", "string", Kind::text}};
    constexpr Entry loginEntries[] = {{"credentialsFile", "string", Kind::text}};

    struct FreeDocument {
      void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
    };

    std::optional<std::string> attribute(const xmlNode* node, const char* name)
    {
      xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
      if(value == nullptr) {
        return std::nullopt;
      }
      std::string text(reinterpret_cast<const char*>(value));
      xmlFree(value);
      return text;
    }

    bool isElement(const xmlNode* node, const char* name)
    {
      return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
    }

    /** The same texts the framework reads to the same values, and nothing it would read to something else. */
    std::string valueProblem(Kind kind, const std::string& value)
    {
      const char* const first = value.data();
      const char* const last = first + value.size();
      switch(kind) {
      case Kind::count: {
        std::uint32_t count{};
        const auto [end, error] = std::from_chars(first, last, count);
        if(value.empty() || error != std::errc() || end != last || count == 0) {
          return "is not a whole number from 1 to " + std::to_string(std::numeric_limits<std::uint32_t>::max());
        }
        return {};
      }
      case Kind::number: {
        double number{};
        const auto [end, error] = std::from_chars(first, last, number);
        if(value.empty() || error != std::errc() || end != last || !std::isfinite(number)) {
          return "is not a finite decimal number";
        }
        return {};
      }
      case Kind::boolean:
        if(value != "true" && value != "false" && value != "1" && value != "0") {
          return "is not true, false, 1 or 0";
        }
        return {};
      case Kind::text:
        return value.empty() ? "is empty" : "";
      }
      return {};
    }

    /** Every entry exactly once, with its type and a good value, and nothing else in the module. */
    void checkEntries(const xmlNode* module, std::span<const Entry> entries, const std::string& where)
    {
      auto fail = [&](const std::string& problem) { throw llrf::runtime_error(where + ": " + problem); };
      std::set<std::string> seen;
      for(const xmlNode* child = module->children; child != nullptr; child = child->next) {
        if(child->type != XML_ELEMENT_NODE) {
          continue;
        }
        const std::string name = attribute(child, "name").value_or("");
        if(!isElement(child, "variable")) {
          fail("unexpected <" + std::string(reinterpret_cast<const char*>(child->name)) + "> '" + name + "'");
        }
        const Entry* entry = nullptr;
        for(const Entry& candidate : entries) {
          if(name == candidate.name) {
            entry = &candidate;
          }
        }
        if(entry == nullptr) {
          fail("unknown entry '" + name + "'");
        }
        const std::string at = "entry '" + name + "': ";
        if(!seen.insert(name).second) {
          fail(at + "given more than once");
        }
        const auto type = attribute(child, "type");
        if(type != entry->type) {
          fail(at + "type '" + type.value_or("") + "', expected '" + entry->type + "'");
        }
        const auto value = attribute(child, "value");
        if(!value) {
          fail(at + "no value attribute");
        }
        if(const std::string problem = valueProblem(entry->kind, *value); !problem.empty()) {
          fail(at + "value '" + *value + "' " + problem);
        }
      }
      for(const Entry& entry : entries) {
        if(!seen.contains(entry.name)) {
          fail("entry '" + std::string(entry.name) + "': missing");
        }
      }
    }

    /** The root's modules of one name: none, or the one, or an error. */
    const xmlNode* topLevelModule(const xmlNode* root, const char* name, const std::string& fileName)
    {
      const xmlNode* found = nullptr;
      for(const xmlNode* child = root->children; child != nullptr; child = child->next) {
        if(isElement(child, "module") && attribute(child, "name") == name) {
          if(found != nullptr) {
            throw llrf::runtime_error(fileName + ": module '" + name + "' given more than once");
          }
          found = child;
        }
      }
      return found;
    }

    /** What the checked file holds: the rotation instances in their order, and whether it has the optional modules. */
    struct Layout {
      std::vector<std::string> rotations;
      bool device{};
      bool login{};
    };

    Layout checkFile(const std::string& fileName)
    {
      const std::unique_ptr<xmlDoc, FreeDocument> document(
          xmlReadFile(fileName.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
      if(!document) {
        const xmlError* error = xmlGetLastError();
        throw llrf::runtime_error(
            fileName + ": cannot be read" +
            (error != nullptr && error->message != nullptr ? ": " + std::string(error->message) : std::string()));
      }
      const xmlNode* root = xmlDocGetRootElement(document.get());
      if(root == nullptr || !isElement(root, "configuration")) {
        throw llrf::runtime_error(fileName + ": the root element is not <configuration>");
      }

      const xmlNode* rotations = topLevelModule(root, "Rotations", fileName);
      if(rotations == nullptr) {
        throw llrf::runtime_error(fileName + ": module 'Rotations': missing");
      }
      Layout layout;
      std::vector<std::string>& names = layout.rotations;
      for(const xmlNode* child = rotations->children; child != nullptr; child = child->next) {
        if(child->type != XML_ELEMENT_NODE) {
          continue;
        }
        const std::string name = attribute(child, "name").value_or("");
        if(!isElement(child, "module")) {
          throw llrf::runtime_error(fileName + ": module 'Rotations': unexpected <" +
                                    reinterpret_cast<const char*>(child->name) + "> '" + name + "'");
        }
        for(const auto& earlier : names) {
          if(earlier == name) {
            throw llrf::runtime_error(fileName + ": instance '" + name + "' given more than once");
          }
        }
        checkEntries(child, rotationEntries, fileName + ": instance '" + name + "'");
        names.push_back(name);
      }
      if(names.empty()) {
        throw llrf::runtime_error(fileName + ": module 'Rotations': no instance");
      }

      if(const xmlNode* device = topLevelModule(root, "Device", fileName)) {
        checkEntries(device, deviceEntries, fileName + ": module 'Device'");
        layout.device = true;
      }
      if(const xmlNode* login = topLevelModule(root, "Login", fileName)) {
        checkEntries(login, loginEntries, fileName + ": module 'Login'");
        layout.login = true;
      }
      return layout;
    }

  } // namespace

  ServerConfiguration readServerConfiguration(const std::string& fileName, const ChimeraTK::ConfigReader& reader)
  {
    const Layout layout = checkFile(fileName);
    ServerConfiguration configuration;
    for(const auto& name : layout.rotations) {
      const std::string path = "Rotations/" + name + "/";
      configuration.rotations.push_back(
          {name, reader.get<std::uint32_t>(path + "tableLength"), reader.get<double>(path + "phaseStep"),
           reader.get<double>(path + "sineFactor"),
           static_cast<bool>(reader.get<ChimeraTK::Boolean>(path + "useCommonCalibration"))});
    }
    if(layout.device) {
      configuration.device =
          DeviceConfiguration{reader.get<std::string>("Device/dmapFile"), reader.get<std::string>("Device/alias")};
    }
    if(layout.login) {
      configuration.credentialsFile = reader.get<std::string>("Login/credentialsFile");
    }
    return configuration;
  }

} // namespace tessavo
