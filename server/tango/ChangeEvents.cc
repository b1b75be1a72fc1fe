// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ChangeEvents.h"

#include <ChimeraTK/ApplicationCore/ArrayAccessor.h>
#include <ChimeraTK/ApplicationCore/ScalarAccessor.h>

#include <tango/tango.h>

#include <sys/time.h>

#include <iostream>
#include <string_view>
#include <type_traits>

namespace tessavo {

  std::string tangoAttributeName(const std::string& variablePath)
  {
    std::string name = variablePath.substr(variablePath.starts_with('/') ? 1 : 0);
    const auto first = name.find('/');
    if(first == std::string::npos) {
      return name;
    }
    name[first] = '_';
    for(auto slash = name.find('/', first); slash != std::string::npos; slash = name.find('/', slash)) {
      name[slash] = '.';
    }
    return name;
  }

  class ChangeEvents::Output {
   public:
    explicit Output(std::string attributeName) : attribute(std::move(attributeName)) {}
    virtual ~Output() = default;
    [[nodiscard]] virtual ChimeraTK::TransferElementID id() const = 0;
    /** Pushes the value last read; to be called with the device's monitor taken. */
    virtual void push(Tango::DeviceImpl& device) = 0;
    const std::string attribute;
  };

  namespace {

    /** An output of T, pushed as Tango's TangoType (the same representation, but for the strings). */
    template <typename T, typename TangoType>
    class OutputOf : public ChangeEvents::Output {
     public:
      OutputOf(ChimeraTK::ApplicationModule* owner, const std::string& path, unsigned int length)
          : Output(tangoAttributeName(path)),
            _input(owner, path, "", length, "Followed for the Tango change events of " + tangoAttributeName(path))
      {
      }

      [[nodiscard]] ChimeraTK::TransferElementID id() const override { return _input.getId(); }

      void push(Tango::DeviceImpl& device) override
      {
        timeval now{};
        gettimeofday(&now, nullptr);
        const auto quality =
            _input.dataValidity() == ChimeraTK::DataValidity::ok ? Tango::ATTR_VALID : Tango::ATTR_INVALID;
        if constexpr(std::is_same_v<T, std::string>) {
          auto* text = const_cast<char*>(_input[0].c_str());
          device.push_change_event(attribute, &text, now, quality);
        } else {
          static_assert(std::is_same_v<T, TangoType>);
          device.push_change_event(attribute, _input.data(), now, quality, static_cast<long>(_input.getNElements()));
        }
      }

     private:
      ChimeraTK::ArrayPushInput<T> _input;
    };

  } // namespace

  ChangeEvents::ChangeEvents(ChimeraTK::ModuleGroup* owner, const ServerConfiguration& configuration,
                             std::string deviceName)
      : ApplicationModule(owner, "TangoChangeEvents", "Pushes the Tango change events of the outputs"),
        _deviceName(std::move(deviceName))
  {
    for(const auto& rotation : configuration.rotations) {
      const auto path = "/" + rotation.name + "/";
      _outputs.push_back(
          std::make_unique<OutputOf<float, Tango::DevFloat>>(this, path + "cosineTable", rotation.tableLength));
      _outputs.push_back(
          std::make_unique<OutputOf<float, Tango::DevFloat>>(this, path + "sineTable", rotation.tableLength));
      _outputs.push_back(std::make_unique<OutputOf<double, Tango::DevDouble>>(this, path + "scale/total", 1));
      _outputs.push_back(std::make_unique<OutputOf<double, Tango::DevDouble>>(this, path + "angle/total", 1));
      _outputs.push_back(std::make_unique<OutputOf<std::string, Tango::DevString>>(this, path + "errorMessage", 1));
    }
    if(configuration.device) {
      const auto path = "/Devices/" + configuration.device->alias + "/";
      _outputs.push_back(std::make_unique<OutputOf<int32_t, Tango::DevLong>>(this, path + "status", 1));
      _outputs.push_back(std::make_unique<OutputOf<std::string, Tango::DevString>>(this, path + "status_message", 1));
    }
  }

  ChangeEvents::~ChangeEvents() = default;

  void ChangeEvents::stopPushing()
  {
    std::lock_guard lock(_pushing);
    _stopped = true;
  }

  void ChangeEvents::waitForFirstValues()
  {
    _firstValuesReceived.wait();
  }

  void ChangeEvents::mainLoop()
  {
    // The framework reads every input's first value before it calls mainLoop().
    _firstValues.set_value();
    // Tango's monitors need the calling thread to be known to omniORB's threads.
    omni_thread::ensure_self tangoThread;
    Tango::DeviceImpl* device = nullptr;
    {
      std::lock_guard lock(_pushing);
      if(_stopped) {
        return;
      }
      try {
        device = Tango::Util::instance()->get_device_by_name(_deviceName);
        Tango::AutoTangoMonitor sync(device);
        for(const auto& output : _outputs) {
          device->set_change_event(output->attribute, true, false);
        }
      } catch(const Tango::DevFailed& e) {
        // The server refuses to serve a device of another name (see TangoServer.cc).
        std::cerr << "tessavo-server-tango: no change events: " << e.errors[0].desc.in() << std::endl;
        return;
      }
    }

    auto group = readAnyGroup();
    std::string failure;
    while(true) {
      const auto id = group.readAny();
      std::lock_guard lock(_pushing);
      // Also a client's "Kill" of the admin device, which deletes the device soon after.
      if(_stopped || Tango::Util::instance()->is_svr_shutting_down()) {
        continue;
      }
      for(const auto& output : _outputs) {
        if(output->id() != id) {
          continue;
        }
        try {
          Tango::AutoTangoMonitor sync(device);
          output->push(*device);
          failure.clear();
        } catch(const Tango::DevFailed& e) {
          if(std::string_view(e.errors[0].desc.in()) != failure) {
            failure = e.errors[0].desc.in();
            std::cerr << "tessavo-server-tango: change event of " << output->attribute << ": " << failure << std::endl;
          }
        }
      }
    }
  }

} // namespace tessavo
