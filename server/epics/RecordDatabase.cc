// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "RecordDatabase.h"

#include "llrf/Exception.h"

#include <ChimeraTK/SupportedUserTypes.h>

#include <cstdint>
#include <map>
#include <string_view>

namespace tessavo {

  namespace {

    // What the EPICS Application Developer's Guide recommends for record names; EPICS refuses some others (space,
    // quotes, ".", "$") and warns about the rest.
    constexpr std::string_view recordNameCharacters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+:;[]<>";

    // The sizes of the text fields, without their terminating zero; a description also fits into a string of Channel
    // Access (39 characters), so that both protocols show the same.
    constexpr std::size_t unitLength = 15;
    constexpr std::size_t descriptionLength = 39;

    /** The record types of a value type: for the application's inputs, for its outputs, and the array's FTVL. */
    struct RecordTypes {
      const char* input;        ///< what the control system writes
      const char* output;       ///< what the application publishes
      const char* arrayElement; ///< nullptr where the device support serves no array of the type
    };

    const std::map<std::type_index, RecordTypes>& recordTypes()
    {
      static const std::map<std::type_index, RecordTypes> types{
          {typeid(double), {"ao", "ai", "DOUBLE"}},
          {typeid(float), {"ao", "ai", "FLOAT"}},
          {typeid(std::int8_t), {"longout", "longin", "CHAR"}},
          {typeid(std::uint8_t), {"longout", "longin", "CHAR"}},
          {typeid(std::int16_t), {"longout", "longin", "SHORT"}},
          {typeid(std::uint16_t), {"longout", "longin", "SHORT"}},
          {typeid(std::int32_t), {"longout", "longin", "LONG"}},
          {typeid(std::uint32_t), {"int64out", "int64in", "LONG"}},
          {typeid(std::int64_t), {"int64out", "int64in", nullptr}},
          {typeid(std::uint64_t), {"int64out", "int64in", nullptr}},
          {typeid(ChimeraTK::Boolean), {"bo", "bi", "CHAR"}},
          {typeid(std::string), {"lso", "lsi", "STRING"}},
          {typeid(ChimeraTK::Void), {"longout", "longin", nullptr}},
      };
      return types;
    }

    /** The text cut to at most `length` bytes, not inside a character of UTF-8, and without control characters. */
    std::string fieldText(const std::string& text, std::size_t length)
    {
      std::string result;
      for(const char c : text) {
        result += static_cast<unsigned char>(c) < ' ' ? ' ' : c;
      }
      if(result.size() > length) {
        // A character of UTF-8 that the cut would split goes whole: back from the first byte cut off to its start.
        std::size_t end = length;
        while(end > 0 && (static_cast<unsigned char>(result[end]) & 0xC0) == 0x80) {
          --end;
        }
        result.resize(end);
      }
      return result;
    }

    /** A quoted string of the database format. */
    std::string quoted(const std::string& text)
    {
      std::string result = "\"";
      for(const char c : text) {
        if(c == '"' || c == '\\') {
          result += '\\';
        }
        result += c;
      }
      return result + '"';
    }

    void field(std::string& record, const char* name, const std::string& value)
    {
      record += "  field(";
      record += name;
      record += ", ";
      record += quoted(value);
      record += ")\n";
    }

  } // namespace

  std::string processVariableName(const std::string& prefix, const std::string& path)
  {
    std::string name = prefix;
    for(std::size_t i = path.starts_with('/') ? 1 : 0; i < path.size(); ++i) {
      name += path[i] == '/' ? ':' : path[i];
    }
    return name;
  }

  std::string recordDatabase(const std::string& prefix, const std::string& applicationId,
                             const std::vector<ProcessVariableDescription>& variables)
  {
    std::string database;
    for(const auto& variable : variables) {
      const std::string name = processVariableName(prefix, variable.path);
      if(name.size() > maximumRecordNameLength) {
        throw llrf::runtime_error("the process variable '" + name + "' has " + std::to_string(name.size()) +
                                  " characters, EPICS allows " + std::to_string(maximumRecordNameLength));
      }
      if(const auto bad = name.find_first_not_of(recordNameCharacters); bad != std::string::npos) {
        throw llrf::runtime_error("the process variable '" + name + "' holds '" + name[bad] +
                                  "', which EPICS does not allow in a record name");
      }
      const auto types = recordTypes().find(variable.type);
      const bool array = variable.elements != 1;
      if(types == recordTypes().end() || (array && types->second.arrayElement == nullptr)) {
        throw llrf::runtime_error("the process variable '" + name + "' has a type that the EPICS device support " +
                                  (types == recordTypes().end() ? "does not know" : "serves as scalars only"));
      }
      const bool isString = variable.type == typeid(std::string);

      std::string record;
      const char* recordType = array ? (variable.writeable ? "aao" : "aai")
                                     : (variable.writeable ? types->second.input : types->second.output);
      record += "record(" + std::string(recordType) + ", " + quoted(name) + ") {\n";
      field(record, "DTYP", "ChimeraTK");
      field(record, variable.writeable ? "OUT" : "INP", "@" + applicationId + " " + variable.path);
      field(record, "DESC", fieldText(variable.description, descriptionLength));
      const bool isBoolean = variable.type == typeid(ChimeraTK::Boolean) && !array;
      if(!isString && !isBoolean) {
        field(record, "EGU", fieldText(variable.unit, unitLength));
      }
      if(array) {
        field(record, "FTVL", types->second.arrayElement);
        field(record, "NELM", std::to_string(variable.elements));
      } else if(isString) {
        field(record, "SIZV", std::to_string(maximumTextLength + 1));
      }
      if(variable.type == typeid(double) || variable.type == typeid(float)) {
        field(record, "PREC", "9");
      }
      if(!variable.writeable) {
        field(record, "SCAN", "I/O Intr");
        // Every value the application publishes reaches the monitors, also one equal to the last.
        if(isString) {
          field(record, "MPST", "Always");
        } else if(!array && !isBoolean) {
          field(record, "MDEL", "-1");
        }
        // An input record would take a client's value and show it until the application's next one.
        field(record, "DISP", "1");
        field(record, "ASG", "READONLY");
      }
      database += record + "}\n";
    }
    return database;
  }

} // namespace tessavo
