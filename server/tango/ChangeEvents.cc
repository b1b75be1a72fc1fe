// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ChangeEvents.h"

#include "Reporting.h"

#include <optional>
#include <string_view>
#include <utility>

namespace tessavo {

  ChangeEvents::ChangeEvents(std::string deviceName) : _deviceName(std::move(deviceName)) {}

  bool ChangeEvents::start(const std::vector<std::string>& attributes)
  {
    std::lock_guard lock(_pushing);
    if(_stopped) {
      return false;
    }
    try {
      _device = Tango::Util::instance()->get_device_by_name(_deviceName);
      Tango::AutoTangoMonitor sync(_device);
      for(const auto& attribute : attributes) {
        _device->set_change_event(attribute, true, false);
      }
    } catch(const Tango::DevFailed& e) {
      // The server refuses to serve a device of another name (see TangoServer.cc).
      report(std::string("no change events: ") + e.errors[0].desc.in());
      _device = nullptr;
      return false;
    }
    return true;
  }

  void ChangeEvents::push(const std::string& attribute, const std::function<void(Tango::DeviceImpl&)>& push,
                          std::mutex& values)
  {
    while(true) {
      std::lock_guard lock(_pushing);
      // Also after a client's "Kill" of the admin device, which deletes the device soon after.
      if(_stopped || _device == nullptr || Tango::Util::instance()->is_svr_shutting_down()) {
        return;
      }
      std::optional<Tango::AutoTangoMonitor> sync;
      try {
        sync.emplace(_device);
        std::lock_guard value(values);
        push(*_device);
        _failure.clear();
        return;
      } catch(const Tango::DevFailed& e) {
        if(std::string_view(e.errors[0].desc.in()) != _failure) {
          _failure = e.errors[0].desc.in();
          report("change event of " + attribute + ": " + _failure);
        }
        if(sync) {
          return; // the push itself failed, and would again
        }
      }
    }
  }

  void ChangeEvents::stop()
  {
    std::lock_guard lock(_pushing);
    _stopped = true;
  }

} // namespace tessavo
