// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <ChimeraTK/ControlSystemAdapter/ControlSystemPVManager.h>

#include <tango/tango.h>

#include <memory>
#include <vector>

namespace tessavo {

  /**
   * Has Tango answer a read of an input that is read and written (a scale) with the value in force as both the read
   * value and the set point. The application writes a rejected scale back as the last accepted one, which the adapter
   * reads as the attribute's value, while Tango's set point would keep the rejected one.
   */
  class InputSetPoints {
   public:
    /**
     * Replaces the adapter's attributes of the device's class for the PV manager's read and written scalar doubles by
     * attributes that read as the adapter's and then set the set point to the value read, and write as the adapter's.
     * To be called before the device serves, with its monitor taken.
     */
    void serve(Tango::DeviceImpl& device, const ChimeraTK::ControlSystemPVManager& manager);

   private:
    /** The adapter's attributes that serve() replaced in the device's class, kept as the class held them. */
    std::vector<std::unique_ptr<Tango::Attr>> _adapterAttributes;
  };

} // namespace tessavo
