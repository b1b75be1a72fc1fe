// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "RecordDatabase.h"

#include "llrf/Exception.h"

#include <ChimeraTK/SupportedUserTypes.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

namespace tessavo {

  namespace {

    using Role = ProcessVariableDescription::Role;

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

    /** What the framework calls the unit of a variable that has none. */
    constexpr std::string_view noUnit = "n./a.";

    bool isPunctuationOrSpace(char c)
    {
      return c == ' ' || c == ',' || c == ';' || c == ':' || c == '-' || c == '(' || c == '/';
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

    /** A double as the database reads it back exactly. */
    std::string number(double value)
    {
      char text[32];
      const auto end = std::to_chars(text, text + sizeof text, value).ptr;
      return {text, end};
    }

    /**
     * The nearest double beyond `limit` in the direction of `towards` that EPICS reads (no subnormal number): an alarm
     * limit that the limit itself passes.
     */
    double beyond(double limit, double towards)
    {
      const double next = std::nextafter(limit, towards);
      if(std::fpclassify(next) == FP_SUBNORMAL) {
        return std::copysign(std::numeric_limits<double>::min(), next);
      }
      return next;
    }

    class Record {
     public:
      Record(const char* type, const std::string& name)
          : _text("record(" + std::string(type) + ", " + quoted(name) + ") {\n")
      {
      }

      void field(const char* name, const std::string& value)
      {
        _text += "  field(";
        _text += name;
        _text += ", ";
        _text += quoted(value);
        _text += ")\n";
      }

      void field(const char* name, double value) { field(name, number(value)); }

      std::string text() const { return _text + "}\n"; }

     private:
      std::string _text;
    };

    /** The record's limits and alarms from the metadata, for the fields its type has. */
    void limits(Record& record, const ProcessVariableDescription& variable, bool scalarNumber)
    {
      const auto& m = variable.metadata;
      if(m.displayLow && m.displayHigh) {
        record.field("LOPR", *m.displayLow);
        record.field("HOPR", *m.displayHigh);
      }
      if(!scalarNumber) {
        return;
      }
      if(variable.writeable) {
        // Without drive limits DRVL and DRVH would both be 0, which clients read as a range that holds 0 alone.
        constexpr double unlimited = std::numeric_limits<double>::infinity();
        record.field("DRVL", m.driveLow && m.driveHigh ? *m.driveLow : -unlimited);
        record.field("DRVH", m.driveLow && m.driveHigh ? *m.driveHigh : unlimited);
        if(m.driveHigh) {
          record.field("HIGH", beyond(*m.driveHigh, std::numeric_limits<double>::infinity()));
          record.field("HSV", "MINOR");
        }
        if(m.driveLow) {
          record.field("LOW", beyond(*m.driveLow, -std::numeric_limits<double>::infinity()));
          record.field("LSV", "MINOR");
        }
      }
      if(m.alarmHigh) {
        record.field("HIHI", beyond(*m.alarmHigh, std::numeric_limits<double>::infinity()));
        record.field("HHSV", "MAJOR");
      }
    }

    /** A status as a state of two, its fault an alarm. */
    void faultStatusStates(Record& record)
    {
      record.field("ZRVL", "0");
      record.field("ZRST", "OK");
      record.field("ZRSV", "NO_ALARM");
      record.field("ONVL", "1");
      record.field("ONST", "FAULT");
      record.field("ONSV", "MAJOR");
      record.field("UNSV", "INVALID");
    }

    /** The part of a path before its last "/". */
    std::string parentPath(const std::string& path)
    {
      const auto slash = path.rfind('/');
      return slash == std::string::npos ? std::string() : path.substr(0, slash);
    }

    void checkName(const std::string& name)
    {
      if(name.size() > maximumRecordNameLength) {
        throw llrf::runtime_error("the process variable '" + name + "' has " + std::to_string(name.size()) +
                                  " characters, EPICS allows " + std::to_string(maximumRecordNameLength));
      }
      if(const auto bad = name.find_first_not_of(recordNameCharacters); bad != std::string::npos) {
        throw llrf::runtime_error("the process variable '" + name + "' holds '" + name[bad] +
                                  "', which EPICS does not allow in a record name");
      }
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

  std::string fieldText(const std::string& text, std::size_t length)
  {
    std::string result;
    for(const char c : text) {
      result += static_cast<unsigned char>(c) < ' ' ? ' ' : c;
    }
    if(result.size() <= length) {
      return result;
    }
    // A word the cut would split goes whole, with what separated it from the word before.
    std::size_t end = length;
    while(end > 0 && result[end] != ' ') {
      --end;
    }
    while(end > 0 && isPunctuationOrSpace(result[end - 1])) {
      --end;
    }
    if(end == 0) {
      // One word longer than the field: a character of UTF-8 that the cut would split goes whole.
      end = length;
      while(end > 0 && (static_cast<unsigned char>(result[end]) & 0xC0) == 0x80) {
        --end;
      }
    }
    result.resize(end);
    return result;
  }

  std::string descriptionText(const std::string& description, std::size_t length)
  {
    std::string text = fieldText(description, description.size());
    const auto colon = text.find(": ");
    if(text.size() > length && colon != std::string::npos) {
      std::string whose = text.substr(0, colon);
      const std::string what = text.substr(colon + 2);
      while(whose.size() + 2 + what.size() > length && whose.find(' ') != std::string::npos) {
        whose.erase(0, whose.find(' ') + 1);
      }
      text = whose + ": " + what;
    }
    return fieldText(text, length);
  }

  RecordDatabase recordDatabase(const std::string& prefix, const std::string& applicationId,
                                const std::vector<ProcessVariableDescription>& variables)
  {
    RecordDatabase database;
    std::string boardRecords;
    for(const auto& variable : variables) {
      if(variable.role == Role::boardStatus) {
        database.boardStatus = processVariableName(prefix, variable.path);
        database.boardHoldsTables = processVariableName(prefix, parentPath(variable.path) + "/holdsTables");
        checkName(database.boardHoldsTables);
      }
    }

    for(const auto& variable : variables) {
      const std::string name = processVariableName(prefix, variable.path);
      checkName(name);
      const auto types = recordTypes().find(variable.type);
      const bool array = variable.elements != 1;
      if(types == recordTypes().end() || (array && types->second.arrayElement == nullptr)) {
        throw llrf::runtime_error("the process variable '" + name + "' has a type that the EPICS device support " +
                                  (types == recordTypes().end() ? "does not know" : "serves as scalars only"));
      }
      const bool isString = variable.type == typeid(std::string);
      const bool isBoolean = variable.type == typeid(ChimeraTK::Boolean) && !array;
      const bool isFloatingPoint = variable.type == typeid(double) || variable.type == typeid(float);
      const bool isStatus = (variable.role == Role::boardStatus || !variable.metadata.fault.empty()) &&
                            !variable.writeable && !array && !isString;
      const bool isBoardStatus = isStatus && variable.role == Role::boardStatus;

      const char* recordType = array      ? (variable.writeable ? "aao" : "aai")
                               : isStatus ? "mbbi"
                                          : (variable.writeable ? types->second.input : types->second.output);
      Record record(recordType, name);
      record.field("DTYP", "ChimeraTK");
      record.field(variable.writeable ? "OUT" : "INP", "@" + applicationId + " " + variable.path);
      record.field("DESC", descriptionText(variable.metadata.description, descriptionLength));
      if(const auto& unit = variable.metadata.unit;
         !isString && !isBoolean && !isStatus && !unit.empty() && unit != noUnit) {
        record.field("EGU", fieldText(unit, unitLength));
      }
      if(array) {
        record.field("FTVL", types->second.arrayElement);
        record.field("NELM", std::to_string(variable.elements));
      } else if(isString) {
        record.field("SIZV", std::to_string(maximumTextLength + 1));
      }
      if(isFloatingPoint) {
        record.field("PREC", std::to_string(variable.metadata.decimals));
      }
      if(!isString && !isBoolean && !isStatus) {
        limits(record, variable, !array);
      }
      if(isStatus) {
        faultStatusStates(record);
      }
      if(isBoardStatus) {
        record.field("FLNK", database.boardHoldsTables);
      }
      if(variable.role == Role::onBoard && !database.boardStatus.empty()) {
        // Read at every processing before anything else; the sub record's value is 0 or 1, never the DISV.
        record.field("SDIS", database.boardHoldsTables + " NPP MSS");
        record.field("DISV", "-1");
        database.onBoard.push_back(name);
      }
      if(variable.writeable) {
        database.inputs.push_back(name);
      } else {
        record.field("SCAN", "I/O Intr");
        const bool ofBoard = variable.role == Role::board || variable.role == Role::boardStatus;
        if(!ofBoard) {
          // The application's own time of the value, also for the records that wait for its first.
          record.field("TSE", "-2");
        }
        // Every value the application publishes reaches the monitors, also one equal to the last.
        if(isString) {
          record.field("MPST", "Always");
        } else if(!array && !isBoolean && !isStatus) {
          record.field("MDEL", "-1");
        }
        // An input record would take a client's value and show it until the application's next one.
        record.field("DISP", "1");
        record.field("ASG", "READONLY");
        if(variable.type != typeid(ChimeraTK::Void) && !ofBoard) {
          database.outputs.push_back(name);
        }
      }
      database.text += record.text();
      if(isBoardStatus) {
        Record holds("sub", database.boardHoldsTables);
        const std::string board = parentPath(variable.path);
        holds.field("DESC",
                    descriptionText("board " + board.substr(board.rfind('/') + 1) + ": 1 holds the tables, 0 not",
                                    descriptionLength));
        holds.field("INPA", database.boardStatus + " NPP MSI");
        holds.field("SNAM", boardHoldsTablesFunction);
        holds.field("PREC", "0");
        holds.field("LOPR", 0.0);
        holds.field("HOPR", 1.0);
        holds.field("DISP", "1");
        holds.field("ASG", "READONLY");
        boardRecords += holds.text();
      }
    }
    database.text += boardRecords;
    return database;
  }

} // namespace tessavo
