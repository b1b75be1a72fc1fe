// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "DeviceEvents.h"

#include "Reporting.h"

#include <optional>
#include <string_view>

namespace tessavo {

  void DeviceEvents::start(Tango::DeviceImpl& device)
  {
    std::lock_guard lock(_pushing);
    if(!_stopped) {
      _device = &device;
    }
  }

  void DeviceEvents::push(const std::string& what, const std::function<void(Tango::DeviceImpl&)>& push,
                          std::mutex* values)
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
        std::optional<std::lock_guard<std::mutex>> value;
        if(values != nullptr) {
          value.emplace(*values);
        }
        push(*_device);
        _failure.clear();
        return;
      } catch(const Tango::DevFailed& e) {
        if(std::string_view(e.errors[0].desc.in()) != _failure) {
          _failure = e.errors[0].desc.in();
          report("event of " + what + ": " + _failure);
        }
        if(sync) {
          return; // the push itself failed, and would again
        }
      }
    }
  }

  void DeviceEvents::stop()
  {
    std::lock_guard lock(_pushing);
    _stopped = true;
  }

} // namespace tessavo
