// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "AttributeProperties.h"

#include "AttributeName.h"

#include <ChimeraTK/SupportedUserTypes.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

namespace tessavo {

  namespace {

    const std::string notSpecified = Tango::AlrmValueNotSpec;

    std::string lowerCase(std::string text)
    {
      std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
      return text;
    }

    /** The shortest text that reads back as the same double. */
    std::string exactly(double value)
    {
      std::array<char, 32> text{};
      const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
      return {text.data(), end};
    }

    std::string limit(const std::optional<double>& value)
    {
      return value ? exactly(*value) : notSpecified;
    }

    /**
     * An archive event an hour after the last periodic one, whether the value changed or not: the values change only
     * when an operator sets them, rarely, and an archive should still hold each one's value in force within the hour
     * it is asked about (and an archiver see that the device answers), at a few events a second for a thousand
     * rotations.
     */
    const std::string archivePeriodMs = "3600000";

  } // namespace

  std::map<std::string, std::string> tangoProperties(const VariableMetadata& metadata, const std::type_info& valueType,
                                                     bool writeable)
  {
    std::string format = notSpecified;
    // Every change that a display shows, one unit of its last decimal, goes to the archive: each is an operator's
    // setting or follows from one. Tango has no change criteria for texts and booleans: each value pushed is sent.
    std::string archiveChange = notSpecified;
    if(valueType == typeid(double) || valueType == typeid(float)) {
      format = "%." + std::to_string(metadata.decimals) + "f";
      archiveChange = exactly(std::pow(10.0, -static_cast<double>(metadata.decimals)));
    } else if(valueType == typeid(std::string)) {
      format = Tango::FormatNotSpec_STR;
    } else if(valueType != typeid(ChimeraTK::Boolean) && valueType != typeid(ChimeraTK::Void)) {
      format = Tango::FormatNotSpec_INT;
      archiveChange = "1";
    }
    return {
        {"description", metadata.description.empty() ? notSpecified : metadata.description},
        {"unit", metadata.unit.empty() ? notSpecified : metadata.unit},
        {"format", format},
        {"min_value", limit(writeable ? metadata.driveLow : metadata.displayLow)},
        {"max_value", limit(writeable ? metadata.driveHigh : metadata.displayHigh)},
        // Tango's alarm starts at max_alarm itself; the board still holds the tables of its largest scale.
        {"max_alarm",
         limit(metadata.alarmHigh ? std::optional(std::nextafter(*metadata.alarmHigh, HUGE_VAL)) : std::nullopt)},
        {"archive_abs_change", archiveChange},
        {"archive_period", archivePeriodMs},
    };
  }

  void setAttributeProperties(Tango::DeviceImpl& device, const ChimeraTK::ControlSystemPVManager& manager,
                              const std::map<std::string, VariableMetadata>& metadata,
                              const DatabaseProperties& database)
  {
    // Tango's Attribute::set_properties() looks the class's attribute up by name through the class's whole list,
    // copying the name for each one it passes: for the thousands of attributes of a thousand rotations, seconds. While
    // the properties are set, the class's list holds only the attribute at hand; nothing else reads the list before
    // the device serves, and the guard puts it back also after an exception.
    auto& classAttributes = device.get_device_class()->get_class_attr()->get_attr_list();
    struct Restore {
      std::vector<Tango::Attr*>& list;
      std::vector<Tango::Attr*> all;
      ~Restore() { list.swap(all); }
    } restore{classAttributes, {}};
    restore.all.swap(classAttributes);

    std::string deviceName = device.get_name();
    for(const auto& variable : manager.getAllProcessVariables()) {
      const auto described = metadata.find(variable->getName());
      if(described == metadata.end()) {
        continue;
      }
      const std::string name = tangoAttributeName(variable->getName());
      auto& attribute = device.get_device_attr()->get_attr_by_name(name.c_str());
      auto& classAttribute = *restore.all.at(attribute.get_attr_idx());
      const auto properties = tangoProperties(described->second, variable->getValueType(), variable->isWriteable());

      // What a client's "" (back to the default) gives.
      auto& defaults = classAttribute.get_user_default_properties();
      std::erase_if(defaults, [&](Tango::AttrProperty& p) { return properties.contains(p.get_name()); });
      for(const auto& [property, value] : properties) {
        if(value != notSpecified) {
          defaults.emplace_back(property.c_str(), value.c_str());
        }
      }

      // The database's settings for the device and its class come first, as with every Tango device.
      std::set<std::string> fromDatabase;
      if(const auto held = database.find(lowerCase(name)); held != database.end()) {
        fromDatabase = held->second;
      }
      for(auto& p : classAttribute.get_class_properties()) {
        fromDatabase.insert(lowerCase(p.get_name()));
      }
      Tango::AttributeConfig_5 configuration;
      attribute.get_properties(configuration);
      auto set = [&](const char* property, auto& field) {
        if(!fromDatabase.contains(property)) {
          field = properties.at(property).c_str();
        }
      };
      set("description", configuration.description);
      set("unit", configuration.unit);
      set("format", configuration.format);
      set("min_value", configuration.min_value);
      set("max_value", configuration.max_value);
      set("max_alarm", configuration.att_alarm.max_alarm);
      set("archive_abs_change", configuration.event_prop.arch_event.abs_change);
      set("archive_period", configuration.event_prop.arch_event.period);
      // In memory only: the changes for a database that Tango lists are not written.
      classAttributes.assign(1, &classAttribute);
      std::vector<Tango::Attribute::AttPropDb> notWritten;
      attribute.set_properties(configuration, deviceName, true, notWritten);
    }
    classAttributes.clear();

    // As Tango builds it when it creates a device, and again after a client's change of the properties.
    auto* attributes = device.get_device_attr();
    auto& alarmed = attributes->get_alarm_list();
    alarmed.clear();
    const auto& list = attributes->get_attribute_list();
    for(std::size_t i = 0; i < list.size(); ++i) {
      if(list[i]->is_alarmed().any() && list[i]->get_writable() != Tango::WRITE) {
        alarmed.push_back(static_cast<long>(i));
      }
    }
  }

  DatabaseProperties databaseProperties(const std::string& deviceName, const std::vector<std::string>& attributes)
  {
    DatabaseProperties held;
    auto* database = Tango::Util::instance()->get_database();
    if(!Tango::Util::_UseDb || database == nullptr || attributes.empty()) {
      return held;
    }
    Tango::DbData properties(attributes.begin(), attributes.end());
    database->get_device_attribute_property(deviceName, properties);
    for(std::size_t i = 0; i < properties.size();) {
      const std::string attribute = lowerCase(properties[i].name);
      long count = 0;
      properties[i++] >> count;
      for(long k = 0; k < count && i < properties.size(); ++k, ++i) {
        held[attribute].insert(lowerCase(properties[i].name));
      }
    }
    return held;
  }

} // namespace tessavo
