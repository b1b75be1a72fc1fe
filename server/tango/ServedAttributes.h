// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <tango/tango.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessavo {

  /**
   * Attributes of the device's class whose reads the server answers itself: each replaces the adapter's attribute of
   * the same name, type, format, length and write type, whose reads would copy its process variable while the
   * adapter's updater thread swaps its buffers. The adapter's attributes are kept as the class held them.
   */
  class ServedAttributes {
   public:
    ServedAttributes() = default;
    ~ServedAttributes();
    ServedAttributes(const ServedAttributes&) = delete;
    ServedAttributes& operator=(const ServedAttributes&) = delete;

    /**
     * Has Tango answer the reads of the attribute `name` of `device` with `read`, and returns the device's attribute.
     * To be called before the device serves, with its monitor taken.
     *
     * \throws Tango::DevFailed if the device has no such attribute
     */
    Tango::Attribute& serve(Tango::DeviceImpl& device, const std::string& name,
                            std::function<void(Tango::Attribute&)> read);

   private:
    std::vector<std::unique_ptr<Tango::Attr>> _adapters;
  };

} // namespace tessavo
