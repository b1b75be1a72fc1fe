// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "DeviceState.h"

#include <ChimeraTK/RegisterPath.h>

namespace tessavo {

  // Turns the copies of fault statuses and values into the device's State and Status text. The
  // constructor picks out the board's status and the other fault statuses. changed() then takes
  // each new value in, keeping a cached board flag and a count of values in alarm, and state()
  // builds the answer from these and from the statuses as they stand. reset() must run first, as
  // changed() adjusts the count by differences.
  bool DeviceState::FaultStatus::faulty() const
  {
    // A status without a copy or without a number counts as faulty: an empty number compares
    // unequal to 0.0.
    return status == nullptr || status->number() != 0.0;
  }

  DeviceState::DeviceState(const std::map<std::string, VariableMetadata>& metadata,
                           const std::unordered_map<std::string, OutputCopy*>& copies,
                           std::optional<std::string> boardAlias)
      : _boardAlias(std::move(boardAlias))
  {
    auto find = [&](const std::string& path) -> OutputCopy* {
      const auto found = copies.find(ChimeraTK::RegisterPath(path));
      return found == copies.end() ? nullptr : found->second;
    };
    // For the alias "B1" this is "/Devices/B1/status", whose message is looked up at
    // "/Devices/B1/status_message".
    const std::string boardStatus = _boardAlias ? "/Devices/" + *_boardAlias + "/status" : std::string();
    for(const auto& [path, m] : metadata) {
      if(m.fault.empty()) {
        continue;
      }
      FaultStatus status{find(path), find(path + "_message"), m.fault};
      // The board is kept even if its status has no copy, and then stays faulty; any other status
      // without a copy is dropped.
      if(path == boardStatus) {
        _board = status;
        _boardFunctional = false; // until its status says so
      } else if(status.status != nullptr) {
        _others.push_back(status);
      }
    }
  }

  // Reports the board as changed only when it starts or stops working, but the State or Status as
  // changed for each new value of a status or message, since the text quotes the message.
  // `copy.tango` must be set already.
  bool DeviceState::changed(OutputCopy& copy, bool& boardChanged)
  {
    bool stateChanged = false;
    boardChanged = false;
    if(_board && (&copy == _board->status || &copy == _board->message)) {
      const bool functional = !_board->faulty();
      if(functional != _boardFunctional) {
        _boardFunctional = functional;
        boardChanged = true;
      }
      stateChanged = true;
    }
    for(const auto& other : _others) {
      stateChanged = stateChanged || &copy == other.status || &copy == other.message;
    }
    if(copy.tango->is_alarmed().test(Tango::Attribute::max_level)) {
      double maximum = 0.0;
      copy.tango->get_max_alarm(maximum);
      const auto value = copy.number();
      // The limit itself is in alarm: with a maximum of 10, 10 is and 9.9 is not. A copy without a
      // number is not.
      const bool inAlarm = value && *value >= maximum;
      if(inAlarm != copy.inAlarm) {
        copy.inAlarm = inAlarm;
        // Counting only the transitions keeps the total equal to the number of copies marked
        // `inAlarm`, so the unsigned count does not drop below zero.
        _inAlarm = inAlarm ? _inAlarm + 1 : _inAlarm - 1;
        stateChanged = true;
      }
    }
    return stateChanged;
  }

  void DeviceState::reset(const std::vector<OutputCopy*>& served)
  {
    _inAlarm = 0;
    for(auto* copy : served) {
      // The mark is cleared along with the total, so that changed() counts a value still in alarm
      // once more.
      copy->inAlarm = false;
      bool boardChanged = false;
      changed(*copy, boardChanged);
    }
    // Read directly, as the board's status may not be among the served copies that the loop went
    // through.
    _boardFunctional = !_board || !_board->faulty();
  }

  std::pair<Tango::DevState, std::string> DeviceState::state(const std::vector<OutputCopy*>& served) const
  {
    std::string faults;
    // Appends one sentence: fault "F" with message "x" gives "F: x.", without a message "F.", and
    // a message that ends in a full stop gets no second one.
    auto add = [&](const FaultStatus& status) {
      const std::string why = status.message != nullptr ? status.message->text() : std::string();
      faults += (faults.empty() ? "" : " ") + status.fault + (why.empty() ? std::string(".") : ": " + why);
      if(faults.back() != '.') {
        faults += '.';
      }
    };
    // Uses the cached flag, the one boardFunctional() returns, while the other statuses are
    // evaluated afresh.
    if(_board && !_boardFunctional) {
      add(*_board);
    }
    for(const auto& other : _others) {
      if(other.faulty()) {
        add(other);
      }
    }
    // A fault hides the alarms: neither the State nor the text mentions them.
    if(!faults.empty()) {
      return {Tango::FAULT, faults};
    }
    const std::string board = _boardAlias ? "the board '" + *_boardAlias + "'" : std::string();
    std::string status = _boardAlias ? "Serving the rotation tables to " + board + "."
                                     : "Serving the rotation tables; no board is configured.";
    if(_inAlarm == 0) {
      return {Tango::ON, status};
    }
    // The values in alarm, a few of them by name.
    constexpr std::size_t named = 4;
    std::string alarms;
    std::size_t count = 0;
    for(const auto* copy : served) {
      // The count goes on past the names listed: with six in alarm, four are named and " and 2
      // more" follows.
      if(copy->inAlarm && count++ < named) {
        alarms += (alarms.empty() ? "" : ", ") + copy->attribute;
      }
    }
    if(count > named) {
      alarms += " and " + std::to_string(count - named) + " more";
    }
    // Both texts above end in a full stop, which becomes a semicolon so that the alarms continue
    // the sentence.
    status.back() = ';';
    return {Tango::ALARM, status + " in alarm: " + alarms + "."};
  }

  namespace {

    /**
     * The description of a device's attribute, which Tango keeps protected: its set_properties() leaves the State's and
     * the Status's as they are, with no class attribute to take them from.
     */
    struct AttributeDescription : Tango::Attribute {
      // Access to the protected member is granted through the derived class's name, yet the
      // pointer's type belongs to Tango::Attribute, so describe() can apply it to any attribute
      // without a cast.
      static constexpr std::string Tango::Attribute::*member = &AttributeDescription::description;
    };

  } // namespace

  void DeviceState::describe(Tango::DeviceImpl& device)
  {
    const std::pair<const char*, const char*> descriptions[] = {
        {"State", "ON: serving; ALARM: a value in alarm; FAULT: the board or the settings file does not work"},
        {"Status", "what the State means: the board, what does not work and why, or the values in alarm"},
    };
    for(const auto& [name, description] : descriptions) {
      device.get_device_attr()->get_attr_by_name(name).*AttributeDescription::member = description;
    }
  }

} // namespace tessavo
