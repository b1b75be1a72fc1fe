// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "InputSetPoints.h"

#include "AttributeName.h"

#include <ChimeraTK/NDRegisterAccessor.h>

namespace tessavo {

  namespace {

    // Wraps the adapter's attribute: the base class copies its Tango settings, but that copy loses
    // the adapter's overrides, so each request is forwarded to the original object.
    class ServedInput : public Tango::Attr {
     public:
      ServedInput(Tango::Attr& adapters, boost::shared_ptr<ChimeraTK::NDRegisterAccessor<double>> variable)
          : Tango::Attr(adapters), _adapters(adapters), _variable(std::move(variable))
      {
        set_cl_name(adapters.get_cl_name());
      }

      void read(Tango::DeviceImpl* device, Tango::Attribute& attribute) override
      {
        // Comes first, so that the set point is taken from the variable as this read leaves it:
        // with 2.0 in force after a rejected 5.0, both parts of the reply are 2.0.
        _adapters.read(device, attribute);
        // Tango adds the set point to the reply after this read.
        static_cast<Tango::WAttribute&>(attribute).set_write_value(_variable->accessData(0));
      }

      void write(Tango::DeviceImpl* device, Tango::WAttribute& attribute) override
      {
        _adapters.write(device, attribute);
      }

      bool is_allowed(Tango::DeviceImpl* device, Tango::AttReqType request) override
      {
        return _adapters.is_allowed(device, request);
      }

     private:
      // Not owned: InputSetPoints keeps the original alive, and so must outlive the reads and
      // writes of this attribute.
      Tango::Attr& _adapters;
      boost::shared_ptr<ChimeraTK::NDRegisterAccessor<double>> _variable;
    };

  } // namespace

  void InputSetPoints::serve(Tango::DeviceImpl& device, const ChimeraTK::ControlSystemPVManager& manager)
  {
    auto& classAttributes = device.get_device_class()->get_class_attr()->get_attr_list();
    for(const auto& variable : manager.getAllProcessVariables()) {
      if(!variable->isWriteable() || !variable->isReadable() || variable->getValueType() != typeid(double)) {
        continue;
      }
      // Not null, as the value type was checked above.
      auto scalar = boost::dynamic_pointer_cast<ChimeraTK::NDRegisterAccessor<double>>(variable);
      // Arrays keep the adapter's attribute, since read() sets a single element as the set point.
      if(scalar->getNumberOfSamples() != 1) {
        continue;
      }
      auto& attribute = device.get_device_attr()->get_attr_by_name(tangoAttributeName(variable->getName()).c_str());
      // Refers to the object, not to its slot in the list, so it stays valid when the slot is
      // overwritten.
      auto& adapters = *classAttributes.at(attribute.get_attr_idx());
      classAttributes[attribute.get_attr_idx()] = new ServedInput(adapters, std::move(scalar));
      // The class's list no longer holds the original, which leaves this pointer as its one owner.
      _adapterAttributes.emplace_back(&adapters);
    }
  }

} // namespace tessavo
