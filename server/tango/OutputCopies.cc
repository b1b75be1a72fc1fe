// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "OutputCopies.h"

#include "AttributeName.h"
#include "ChangeEvents.h"

#include <ChimeraTK/ApplicationCore/ArrayAccessor.h>
#include <ChimeraTK/ApplicationCore/ScalarAccessor.h>
#include <ChimeraTK/ApplicationCore/VoidAccessor.h>
#include <ChimeraTK/SupportedUserTypes.h>

#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>

namespace tessavo {

  class OutputCopies::Copy {
   public:
    explicit Copy(const std::string& variablePath) : path(variablePath), attribute(tangoAttributeName(variablePath)) {}
    virtual ~Copy() = default;
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;

    [[nodiscard]] virtual ChimeraTK::TransferElementID id() const = 0;
    /** Pushes the value last read; to be called with the device's monitor and the values' lock taken. */
    virtual void push(Tango::DeviceImpl& device) = 0;
    /** Hands Tango a copy of the value last read and its quality; to be called with the values' lock taken. */
    virtual void read(Tango::Attribute& reading) = 0;

    const std::string path;
    const std::string attribute;
  };

  namespace {

    /** The Tango type that ChimeraTK's Tango adapter serves a value type as. */
    template <typename T>
    struct TangoTypeOf {
      using type = T;
    };
    template <>
    struct TangoTypeOf<std::int8_t> {
      using type = Tango::DevShort;
    };
    template <>
    struct TangoTypeOf<ChimeraTK::Boolean> {
      using type = Tango::DevBoolean;
    };
    template <>
    struct TangoTypeOf<ChimeraTK::Void> {
      using type = Tango::DevBoolean;
    };
    template <>
    struct TangoTypeOf<std::string> {
      using type = Tango::DevString;
    };

    /** A copy of an output of T: `length` elements, or a scalar. */
    template <typename T>
    class CopyOf : public OutputCopies::Copy {
      using TangoType = typename TangoTypeOf<T>::type;
      static constexpr bool isVoid = std::is_same_v<T, ChimeraTK::Void>;
      using Input = std::conditional_t<isVoid, ChimeraTK::VoidInput, ChimeraTK::ArrayPushInput<T>>;

     public:
      CopyOf(ChimeraTK::ApplicationModule* owner, const std::string& variablePath, std::size_t length)
          : Copy(variablePath)
      {
        const std::string description = "Followed for the Tango attribute " + attribute;
        if constexpr(isVoid) {
          _input = Input(owner, variablePath, description);
        } else {
          _input = Input(owner, variablePath, "", length, description);
        }
      }

      [[nodiscard]] ChimeraTK::TransferElementID id() const override { return _input.getId(); }

      void push(Tango::DeviceImpl& device) override
      {
        timeval now{};
        gettimeofday(&now, nullptr);
        if constexpr(std::is_same_v<T, std::string>) {
          auto* text = const_cast<char*>(_input[0].c_str());
          device.push_change_event(attribute, &text, now, quality());
        } else if constexpr(std::is_same_v<T, TangoType>) {
          device.push_change_event(attribute, _input.data(), now, quality(), static_cast<long>(_input.getNElements()));
        } else {
          auto values = tangoValues();
          device.push_change_event(attribute, values.get(), now, quality(), elements());
        }
      }

      // Tango frees the copy (release = true) once it has sent it: a scalar as one value, a spectrum as an array.
      void read(Tango::Attribute& reading) override
      {
        if constexpr(std::is_same_v<T, std::string>) {
          reading.set_value(std::make_unique<Tango::DevString>(Tango::string_dup(_input[0].c_str())).release(), 1, 0,
                            true);
        } else if(reading.get_data_format() == Tango::SCALAR) {
          reading.set_value(std::make_unique<TangoType>(tangoValue(0)).release(), 1, 0, true);
        } else {
          reading.set_value(tangoValues().release(), elements(), 0, true);
        }
        reading.set_quality(quality());
      }

     private:
      [[nodiscard]] long elements()
      {
        if constexpr(isVoid) {
          return 1;
        } else {
          return static_cast<long>(_input.getNElements());
        }
      }

      /** The element as Tango holds it; an event without a value, as the adapter serves one, is false. */
      [[nodiscard]] TangoType tangoValue(std::size_t i)
      {
        if constexpr(isVoid) {
          return false;
        } else if constexpr(std::is_same_v<T, ChimeraTK::Boolean>) {
          return static_cast<bool>(_input[i]);
        } else {
          return static_cast<TangoType>(_input[i]);
        }
      }

      [[nodiscard]] std::unique_ptr<TangoType[]> tangoValues()
      {
        auto values = std::make_unique<TangoType[]>(static_cast<std::size_t>(elements()));
        for(std::size_t i = 0; i < static_cast<std::size_t>(elements()); ++i) {
          values[i] = tangoValue(i);
        }
        return values;
      }

      [[nodiscard]] Tango::AttrQuality quality()
      {
        return _input.dataValidity() == ChimeraTK::DataValidity::ok ? Tango::ATTR_VALID : Tango::ATTR_INVALID;
      }

      Input _input;
    };

    /**
     * A class attribute of Tango (Base: Tango::Attr for a scalar, Tango::SpectrumAttr for a spectrum) whose reads Tango
     * answers with the output's copy, a copy of the adapter's in all else.
     */
    template <typename Base>
    class ServedAttribute : public Base {
     public:
      ServedAttribute(Base& adapters, OutputCopies::Copy& copy, std::mutex& values)
          : Base(adapters), _copy(copy), _values(values)
      {
        Base::set_cl_name(adapters.get_cl_name());
      }

      void read(Tango::DeviceImpl* /*device*/, Tango::Attribute& attribute) override
      {
        std::lock_guard lock(_values);
        _copy.read(attribute);
      }

     private:
      OutputCopies::Copy& _copy;
      std::mutex& _values;
    };

  } // namespace

  OutputCopies::OutputCopies(ChimeraTK::Application* application, ChangeEvents& changeEvents)
      : ApplicationModule(application, "TangoOutputCopies", "Copies of the outputs that the Tango device serves"),
        _changeEvents(changeEvents)
  {
    for(const auto& node : application->getAccessorListRecursive()) {
      if(node.getType() != ChimeraTK::NodeType::Application ||
         node.getDirection().dir != ChimeraTK::VariableDirection::feeding) {
        continue;
      }
      const std::string path = node.getModel().getFullyQualifiedPath();
      ChimeraTK::callForType(node.getValueType(), [&](auto type) {
        using T = decltype(type);
        if constexpr(std::is_same_v<T, std::string>) {
          if(node.getNumberOfElements() != 1) {
            throw ChimeraTK::logic_error("OutputCopies: an array of texts (" + path +
                                         ") is no Tango attribute of the server");
          }
        }
        _copies.push_back(std::make_unique<CopyOf<T>>(this, path, node.getNumberOfElements()));
      });
    }
  }

  OutputCopies::~OutputCopies() = default;

  void OutputCopies::serve(const ChimeraTK::ControlSystemPVManager& manager)
  {
    for(const auto& variable : manager.getAllProcessVariables()) {
      if(variable->isWriteable()) {
        continue;
      }
      const auto copy = std::ranges::find_if(
          _copies, [&](const auto& c) { return ChimeraTK::RegisterPath(c->path) == variable->getName(); });
      if(copy == _copies.end()) {
        throw ChimeraTK::logic_error("OutputCopies: the output " + variable->getName() +
                                     " has no copy for the Tango device");
      }
      _served.push_back(copy->get());
    }
  }

  void OutputCopies::serveReads(Tango::DeviceImpl& device)
  {
    auto& classAttributes = device.get_device_class()->get_class_attr()->get_attr_list();
    for(auto* copy : _served) {
      // Tango reads an attribute of a device through the class's attribute at the index that the attribute holds.
      auto& attribute = device.get_device_attr()->get_attr_by_name(copy->attribute.c_str());
      auto& adapters = *classAttributes.at(attribute.get_attr_idx());
      std::unique_ptr<Tango::Attr> served;
      if(adapters.get_format() == Tango::SPECTRUM) {
        served = std::make_unique<ServedAttribute<Tango::SpectrumAttr>>(dynamic_cast<Tango::SpectrumAttr&>(adapters),
                                                                        *copy, _values);
      } else {
        served = std::make_unique<ServedAttribute<Tango::Attr>>(adapters, *copy, _values);
      }
      _adapterAttributes.emplace_back(&adapters);
      classAttributes[attribute.get_attr_idx()] = served.release();
    }
  }

  void OutputCopies::waitForFirstValues()
  {
    _firstValuesReceived.wait();
  }

  void OutputCopies::mainLoop()
  {
    // The framework reads every input's first value before it calls mainLoop().
    _firstValues.set_value();
    // Tango's monitors need the calling thread to be known to omniORB's threads.
    omni_thread::ensure_self tangoThread;
    std::vector<std::string> attributes;
    for(const auto* copy : _served) {
      attributes.push_back(copy->attribute);
    }
    if(!_changeEvents.start(attributes)) {
      return;
    }

    auto group = readAnyGroup();
    while(true) {
      auto notification = group.waitAny();
      const auto id = notification.getId();
      {
        // The reads of the attributes copy the values under the same lock.
        std::lock_guard lock(_values);
        notification.accept();
      }
      const auto served = std::ranges::find_if(_served, [&](const auto* c) { return c->id() == id; });
      if(served != _served.end()) {
        _changeEvents.push((*served)->attribute, [&](Tango::DeviceImpl& device) { (*served)->push(device); }, _values);
      }
    }
  }

} // namespace tessavo
