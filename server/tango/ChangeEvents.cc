// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ChangeEvents.h"

#include "TessavoServer.h"

#include <ChimeraTK/ApplicationCore/ArrayAccessor.h>
#include <ChimeraTK/ApplicationCore/ScalarAccessor.h>

#include <tango/tango.h>

#include <sys/time.h>

#include <algorithm>
#include <optional>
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
    /** Pushes the value last read; to be called with the device's monitor and the values' lock taken. */
    virtual void push(Tango::DeviceImpl& device) = 0;
    /** Hands Tango a copy of the value last read and its quality; to be called with the values' lock taken. */
    virtual void read(Tango::Attribute& reading) = 0;
    /** An attribute that reads this output in place of the adapter's, which it copies. */
    virtual std::unique_ptr<Tango::Attr> servedAttribute(Tango::Attr& adapters, std::mutex& values) = 0;
    const std::string attribute;
  };

  namespace {

    /**
     * A class attribute of Tango (Base: Tango::Attr for a scalar, Tango::SpectrumAttr for a spectrum) whose reads Tango
     * answers with the output's value, a copy of the adapter's in all else.
     */
    template <typename Base>
    class ServedAttribute : public Base {
     public:
      ServedAttribute(Base& adapters, ChangeEvents::Output& output, std::mutex& values)
          : Base(adapters), _output(output), _values(values)
      {
        Base::set_cl_name(adapters.get_cl_name());
      }

      void read(Tango::DeviceImpl* /*device*/, Tango::Attribute& attribute) override
      {
        std::lock_guard lock(_values);
        _output.read(attribute);
      }

     private:
      ChangeEvents::Output& _output;
      std::mutex& _values;
    };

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
        const auto quality = this->quality();
        if constexpr(std::is_same_v<T, std::string>) {
          auto* text = const_cast<char*>(_input[0].c_str());
          device.push_change_event(attribute, &text, now, quality);
        } else {
          static_assert(std::is_same_v<T, TangoType>);
          device.push_change_event(attribute, _input.data(), now, quality, static_cast<long>(_input.getNElements()));
        }
      }

      // Tango frees the copy (release = true) once it has sent it.
      void read(Tango::Attribute& reading) override
      {
        if constexpr(std::is_same_v<T, std::string>) {
          auto text = std::make_unique<Tango::DevString>(Tango::string_dup(_input[0].c_str()));
          reading.set_value(text.release(), 1, 0, true);
        } else if(reading.get_data_format() == Tango::SCALAR) {
          reading.set_value(std::make_unique<TangoType>(_input[0]).release(), 1, 0, true);
        } else {
          auto copy = std::make_unique<TangoType[]>(_input.getNElements());
          std::copy(_input.begin(), _input.end(), copy.get());
          reading.set_value(copy.release(), static_cast<long>(_input.getNElements()), 0, true);
        }
        reading.set_quality(quality());
      }

      std::unique_ptr<Tango::Attr> servedAttribute(Tango::Attr& adapters, std::mutex& values) override
      {
        if(adapters.get_format() == Tango::SPECTRUM) {
          return std::make_unique<ServedAttribute<Tango::SpectrumAttr>>(dynamic_cast<Tango::SpectrumAttr&>(adapters),
                                                                        *this, values);
        }
        return std::make_unique<ServedAttribute<Tango::Attr>>(adapters, *this, values);
      }

     private:
      [[nodiscard]] Tango::AttrQuality quality() const
      {
        return _input.dataValidity() == ChimeraTK::DataValidity::ok ? Tango::ATTR_VALID : Tango::ATTR_INVALID;
      }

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
        reportLine(std::string("tessavo-server-tango: no change events: ") + e.errors[0].desc.in());
        return;
      }
    }

    auto group = readAnyGroup();
    std::string failure;
    while(true) {
      auto notification = group.waitAny();
      const auto id = notification.getId();
      {
        // The reads of the attributes copy the values under the same lock.
        std::lock_guard lock(_values);
        notification.accept();
      }
      const auto output = std::ranges::find_if(_outputs, [&](const auto& o) { return o->id() == id; });
      // Under a heavy load of requests Tango may give up waiting for the device's monitor: the event is pushed once it
      // is had.
      while(output != _outputs.end()) {
        std::lock_guard lock(_pushing);
        // Also a client's "Kill" of the admin device, which deletes the device soon after.
        if(_stopped || Tango::Util::instance()->is_svr_shutting_down()) {
          break;
        }
        std::optional<Tango::AutoTangoMonitor> sync;
        try {
          sync.emplace(device);
          std::lock_guard values(_values);
          (*output)->push(*device);
          failure.clear();
          break;
        } catch(const Tango::DevFailed& e) {
          if(std::string_view(e.errors[0].desc.in()) != failure) {
            failure = e.errors[0].desc.in();
            reportLine("tessavo-server-tango: change event of " + (*output)->attribute + ": " + failure);
          }
          if(sync) {
            break; // the push itself failed, and would again
          }
        }
      }
    }
  }

  void ChangeEvents::serveReads(Tango::DeviceImpl& device)
  {
    auto& classAttributes = device.get_device_class()->get_class_attr()->get_attr_list();
    for(const auto& output : _outputs) {
      // Tango reads an attribute of a device through the class's attribute at the index that the attribute holds.
      const auto index = device.get_device_attr()->get_attr_by_name(output->attribute.c_str()).get_attr_idx();
      auto served = output->servedAttribute(*classAttributes.at(index), _values);
      _adapterAttributes.emplace_back(classAttributes[index]);
      classAttributes[index] = served.release();
    }
  }

} // namespace tessavo
