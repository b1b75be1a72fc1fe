// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "OperatorMetadata.h"
#include "ServerConfiguration.h"

#include <ChimeraTK/ControlSystemAdapter/ControlSystemPVManager.h>

#include <open62541/server.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessavo {

  /** The paths of a rotation's tables and totals ("/cavity1/cosineTable", "/cavity1/scale/total", ...). */
  std::vector<std::string> tablesAndTotals(const RotationConfiguration& rotation);

  /**
   * What the server decides of its values where the adapter leaves it to the server. The adapter's node of a process
   * variable reads and writes it through callbacks; the rules wrap them:
   * - the status code of a read of a rotation's tables and totals (tablesAndTotals()), which is also that of their
   *   monitored items' samples and of their history: BadNoCommunication while the board does not work (its status
   *   is not 0), else UncertainEngineeringUnitsExceeded while the rotation's combined scale is beyond the largest
   *   that the board holds (the metadata's alarmHigh), else Good; the source timestamp is that of the value's last
   *   change or of what its status follows, whichever is later;
   * - a written scale that is not a finite number above 0, or an angle that is not finite, is refused with
   *   BadOutOfRange: the application would refuse it, so it does not reach it, and the node keeps its value.
   * Made once the adapter has made its nodes, before its server runs; to be destroyed after the server.
   */
  class ValueRules {
   public:
    /**
     * \param rootFolder the first part of every node id: "tessavoServer" of "ns=1;s=tessavoServer/cavity1/scale"
     * \throws llrf::logic_error where the adapter's node of a variable does not read it through a callback
     */
    ValueRules(UA_Server* server, const std::string& rootFolder, const ServerConfiguration& configuration,
               const std::map<std::string, VariableMetadata>& metadata, ChimeraTK::ControlSystemPVManager& manager);
    ~ValueRules();
    ValueRules(const ValueRules&) = delete;
    ValueRules& operator=(const ValueRules&) = delete;

    struct Quality;
    struct Overlay;

   private:
    std::vector<std::unique_ptr<Quality>> _qualities;
    std::vector<std::unique_ptr<Overlay>> _overlays;
  };

} // namespace tessavo
