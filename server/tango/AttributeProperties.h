// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "OperatorMetadata.h"

#include <ChimeraTK/ControlSystemAdapter/ControlSystemPVManager.h>

#include <tango/tango.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tessavo {

  /**
   * What a database holds of an attribute's properties, by attribute: the names of those it sets for the device, all in
   * lower case as Tango compares them.
   */
  using DatabaseProperties = std::map<std::string, std::set<std::string>>;

  /**
   * The attribute properties of the operator metadata (OperatorMetadata.h) as Tango has them, by property name:
   * description, unit ("" for none), format (printf-like, from the decimals; none for texts and booleans), min_value
   * and max_value (for an input the range it may be written in, which Tango enforces; for an output the range a
   * display shows, which Tango has no other property for), max_alarm (from alarmHigh), and the archive events'
   * archive_abs_change (one unit of the last decimal shown; 1 for integers; none for texts and booleans) and
   * archive_period (an hour). "Not specified" where the metadata has no value.
   */
  std::map<std::string, std::string> tangoProperties(const VariableMetadata& metadata, const std::type_info& valueType,
                                                     bool writeable);

  /**
   * Gives the attributes of `device` that serve the PV manager's variables the properties of their metadata: as the
   * user defaults of the attributes of the device's class, which is what a client's return to the default gives, and
   * as the device's attributes' properties, except those that `database` sets for the device or its class, which
   * Tango has read into them. Without a database Tango keeps them in memory only; the server writes none to a database.
   * Then rebuilds the device's list of attributes with alarms, which the State reads. To be called before the device
   * serves, with its monitor taken.
   */
  void setAttributeProperties(Tango::DeviceImpl& device, const ChimeraTK::ControlSystemPVManager& manager,
                              const std::map<std::string, VariableMetadata>& metadata,
                              const DatabaseProperties& database);

  /** The attribute properties that the database sets for this device, by attribute; nothing without a database. */
  DatabaseProperties databaseProperties(const std::string& deviceName, const std::vector<std::string>& attributes);

} // namespace tessavo
