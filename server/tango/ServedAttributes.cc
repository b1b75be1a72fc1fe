// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ServedAttributes.h"

#include <utility>

namespace tessavo {

  namespace {

    /**
     * A class attribute of Tango (Base: Tango::Attr for a scalar, Tango::SpectrumAttr for a spectrum) whose reads Tango
     * answers with the output's copy, a copy of the adapter's in all else.
     */
    template <typename Base>
    class ServedAttribute : public Base {
     public:
      ServedAttribute(Base& adapters, std::function<void(Tango::Attribute&)> read)
          : Base(adapters), _read(std::move(read))
      {
        Base::set_cl_name(adapters.get_cl_name());
      }

      void read(Tango::DeviceImpl* /*device*/, Tango::Attribute& attribute) override { _read(attribute); }

     private:
      std::function<void(Tango::Attribute&)> _read;
    };
  } // namespace

  ServedAttributes::~ServedAttributes() = default;

  Tango::Attribute& ServedAttributes::serve(Tango::DeviceImpl& device, const std::string& name,
                                            std::function<void(Tango::Attribute&)> read)
  {
    auto& classAttributes = device.get_device_class()->get_class_attr()->get_attr_list();
    // Tango reads an attribute of a device through the class's attribute at the index that the attribute holds.
    auto& attribute = device.get_device_attr()->get_attr_by_name(name.c_str());
    auto& adapters = *classAttributes.at(attribute.get_attr_idx());
    std::unique_ptr<Tango::Attr> served;
    if(adapters.get_format() == Tango::SPECTRUM) {
      served = std::make_unique<ServedAttribute<Tango::SpectrumAttr>>(dynamic_cast<Tango::SpectrumAttr&>(adapters),
                                                                      std::move(read));
    } else {
      served = std::make_unique<ServedAttribute<Tango::Attr>>(adapters, std::move(read));
    }
    _adapters.emplace_back(&adapters);
    classAttributes[attribute.get_attr_idx()] = served.release();
    return attribute;
  }

} // namespace tessavo
