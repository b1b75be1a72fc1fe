// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "InputSetPoints.h"

#include "ArchivePeriods.h"
#include "AttributeName.h"
#include "DeviceEvents.h"
#include "Reporting.h"

#include <ChimeraTK/NDRegisterAccessor.h>
#include <ChimeraTK/RegisterPath.h>

namespace tessavo {

  // Keeps one value and time per scalar double input and answers reads, writes and events from
  // them. A client's write passes through ServedInput to the adapter's attribute and then to
  // written(), which pushes the events in the request's thread; a value from the application
  // enters by writtenBack(), which hands the push to `_events`. Both store under `_values`, which
  // reads take too. follow() has to come first, then serve(), then startEvents(), as each works on
  // what the one before set up.
  class ServedInput : public Tango::Attr {
   public:
    ServedInput(Tango::Attr& adapters, InputSetPoints& inputs, InputSetPoints::Input& input)
        : Tango::Attr(adapters), _adapters(adapters), _inputs(inputs), _input(input)
    {
      set_cl_name(adapters.get_cl_name());
    }

    void read(Tango::DeviceImpl* device, Tango::Attribute& attribute) override
    {
      _adapters.read(device, attribute);
      if(attribute.get_writable() == Tango::READ_WRITE) {
        // Tango adds the set point to the reply after this read.
        std::lock_guard lock(_inputs._values);
        // If a client writes 5 and the application puts back 2, the adapter's set point is still
        // 5; this makes the reply carry 2.
        static_cast<Tango::WAttribute&>(attribute).set_write_value(_input.value);
      }
    }

    void write(Tango::DeviceImpl* device, Tango::WAttribute& attribute) override
    {
      // The adapter goes first: if it throws, written() is not reached, and the value in force
      // stays without an event.
      _adapters.write(device, attribute);
      double value = 0;
      attribute.get_write_value(value);
      _inputs.written(*device, _input, value);
    }

    bool is_allowed(Tango::DeviceImpl* device, Tango::AttReqType request) override
    {
      return _adapters.is_allowed(device, request);
    }

   private:
    Tango::Attr& _adapters;
    InputSetPoints& _inputs;
    InputSetPoints::Input& _input;
  };

  InputSetPoints::~InputSetPoints() = default;

  void InputSetPoints::follow(const ChimeraTK::ControlSystemPVManager& manager)
  {
    timeval now{};
    gettimeofday(&now, nullptr);
    for(const auto& variable : manager.getAllProcessVariables()) {
      if(!variable->isWriteable() || variable->getValueType() != typeid(double)) {
        continue;
      }
      const auto scalar = boost::dynamic_pointer_cast<ChimeraTK::NDRegisterAccessor<double>>(variable);
      if(scalar->getNumberOfSamples() == 1) {
        // Each Input has its own allocation, as ServedInput and the event callbacks keep its
        // address. Keys are normalised by RegisterPath, as in writtenBack(), so that both spell a
        // path alike.
        _byPath.emplace(
            ChimeraTK::RegisterPath(variable->getName()),
            std::make_unique<Input>(Input{tangoAttributeName(variable->getName()), scalar->accessData(0), now}));
      }
    }
  }

  void InputSetPoints::serve(Tango::DeviceImpl& device)
  {
    auto& classAttributes = device.get_device_class()->get_class_attr()->get_attr_list();
    for(auto& [path, input] : _byPath) {
      auto& attribute = device.get_device_attr()->get_attr_by_name(input->attribute.c_str());
      auto& adapters = *classAttributes.at(attribute.get_attr_idx());
      // Only the slot in the class's list changes; `adapters` still refers to the old attribute,
      // which must outlive the new one that forwards to it.
      classAttributes[attribute.get_attr_idx()] = new ServedInput(adapters, *this, *input);
      _adapterAttributes.emplace_back(&adapters);
      // The restored settings reached the application past Tango, whose set points (what a read of a write-only
      // attribute returns) still hold 0.
      std::lock_guard lock(_values);
      device.get_device_attr()->get_w_attr_by_name(input->attribute.c_str()).set_write_value(input->value);
    }
  }

  void InputSetPoints::startEvents(Tango::DeviceImpl& device)
  {
    for(auto& [path, input] : _byPath) {
      // From here on written() and writtenBack() push; until then the null pointer makes them just
      // store the value.
      input->tango = &device.get_device_attr()->get_attr_by_name(input->attribute.c_str());
      input->tango->set_change_event(true, false);
      // Change events go out unchecked, whereas for archive events Tango applies the attribute's
      // archive criteria.
      input->tango->set_archive_event(true, true);
      _periods.follow(
          *input->tango,
          [input = input.get()](Tango::DeviceImpl& pushing, timeval time) {
            // The periodic event carries the time of the period, not the time the value came.
            pushing.push_archive_event(input->attribute, new double(input->value), time, Tango::ATTR_VALID, 1, 0, true);
          },
          &_values);
    }
  }

  void InputSetPoints::written(Tango::DeviceImpl& device, Input& input, double value)
  {
    // Held through the push, so that the value and time in the events belong together.
    std::lock_guard lock(_values);
    input.value = value;
    gettimeofday(&input.time, nullptr);
    if(input.tango == nullptr) {
      return;
    }
    // The adapter has already taken the write by now, so a failed event is reported and not thrown
    // to the client as a failed write.
    try {
      push(device, input);
    } catch(const Tango::DevFailed& e) {
      report("event of " + input.attribute + ": " + e.errors[0].desc.in());
    }
  }

  void InputSetPoints::writtenBack(const std::string& path, double value)
  {
    const auto found = _byPath.find(ChimeraTK::RegisterPath(path));
    if(found == _byPath.end()) {
      return;
    }
    auto& input = *found->second;
    {
      // Released before the push below: `_values` comes after the device's monitor, and holding it
      // there could reverse that order.
      std::lock_guard lock(_values);
      input.value = value;
      gettimeofday(&input.time, nullptr);
    }
    _events.push(
        input.attribute,
        [&input](Tango::DeviceImpl& device) {
          // The events carry what the input holds when this runs, which may be a later write than
          // the value passed in.
          if(input.tango != nullptr) {
            push(device, input);
          }
        },
        &_values);
  }

  void InputSetPoints::push(Tango::DeviceImpl& device, Input& input)
  {
    // Tango owns what it is handed (release = true).
    device.push_change_event(input.attribute, new double(input.value), input.time, Tango::ATTR_VALID, 1, 0, true);
    // A second allocation is needed, since the call above already gave its own away; sharing one
    // would free it twice.
    device.push_archive_event(input.attribute, new double(input.value), input.time, Tango::ATTR_VALID, 1, 0, true);
  }

} // namespace tessavo
