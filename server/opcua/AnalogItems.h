// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "OperatorMetadata.h"

#include <ChimeraTK/ControlSystemAdapter/ControlSystemPVManager.h>

#include <open62541/server.h>

#include <map>
#include <string>

namespace tessavo {

  /**
   * Gives the adapter's nodes of the application's variables what OPC UA's analog items carry, from the operator
   * metadata: the property EURange (its display range) where the metadata has one, and the property EngineeringUnits
   * (an EUInformation with UNECE's code: "DD", degree, for "deg") where it has a unit. The adapter's string component
   * EngineeringUnit gets the metadata's unit where the process variable's differs: the framework gives the tables the
   * unit of the board's registers, "n./a." where they have none. Once the adapter has made its nodes, before its server
   * runs; a variable that the deployment's mapping leaves out is left out here too.
   *
   * \param rootFolder the first part of every node id: "tessavoServer" of "ns=1;s=tessavoServer/cavity1/scale"
   * \throws llrf::logic_error for a unit without a UNECE code here, or a node that the server refuses
   */
  void addAnalogItemProperties(UA_Server* server, const std::string& rootFolder,
                               const std::map<std::string, VariableMetadata>& metadata,
                               const ChimeraTK::ControlSystemPVManager& manager);

} // namespace tessavo
