// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ValueRules.h"

#include "llrf/Exception.h"

#include <open62541/plugin/nodestore.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

namespace tessavo {

  namespace {

    bool positiveFinite(double value)
    {
      return std::isfinite(value) && value > 0.0;
    }

    bool finite(double value)
    {
      return std::isfinite(value);
    }

  } // namespace

  /**
   * A rotation's status code, shared by its tables and totals, and since when it is so: a value's source timestamp is
   * that of its last change of value or of status. The framework's version of the board's status is not the time of
   * its change, so the time is the server's, of the first read that sees the change. Read on the server's thread only.
   */
  struct ValueRules::Quality {
    ChimeraTK::ProcessArray<std::int32_t>::SharedPtr boardStatus; ///< null without a board
    ChimeraTK::ProcessArray<double>::SharedPtr scaleTotal;        ///< null without a largest scale
    double largestScale{};
    UA_StatusCode last{UA_STATUSCODE_GOOD};
    UA_DateTime since{};

    std::pair<UA_StatusCode, UA_DateTime> status()
    {
      UA_StatusCode status = UA_STATUSCODE_GOOD;
      if(scaleTotal) {
        scaleTotal->readLatest();
        if(scaleTotal->accessData(0) > largestScale) {
          status = UA_STATUSCODE_UNCERTAINENGINEERINGUNITSEXCEEDED;
        }
      }
      if(boardStatus) {
        boardStatus->readLatest();
        if(boardStatus->accessData(0) != 0) {
          status = UA_STATUSCODE_BADNOCOMMUNICATION;
        }
      }
      if(status != last) {
        last = status;
        since = UA_DateTime_now();
      }
      return {status, since};
    }
  };

  /** The context of a node whose callbacks the rules wrap: the adapter's, and what the rules add. */
  struct ValueRules::Overlay {
    UA_CallbackValueSource adapter{};
    void* adapterContext{};
    Quality* quality{};        ///< null: the adapter's status code
    bool (*accepts)(double){}; ///< null: every value that the adapter takes
  };

  namespace {

    UA_StatusCode readWithStatus(UA_Server* server, const UA_NodeId* sessionId, void* sessionContext,
                                 const UA_NodeId* nodeId, void* nodeContext, UA_Boolean includeSourceTimeStamp,
                                 const UA_NumericRange* range, UA_DataValue* value)
    {
      const auto* overlay = static_cast<const ValueRules::Overlay*>(nodeContext);
      const UA_StatusCode result = overlay->adapter.read(server, sessionId, sessionContext, nodeId,
                                                         overlay->adapterContext, includeSourceTimeStamp, range, value);
      if(result == UA_STATUSCODE_GOOD && overlay->quality != nullptr) {
        const auto [status, changed] = overlay->quality->status();
        if(status != UA_STATUSCODE_GOOD) {
          value->hasStatus = true;
          value->status = status;
        }
        if(value->hasSourceTimestamp && changed > value->sourceTimestamp) {
          value->sourceTimestamp = changed;
        }
      }
      return result;
    }

    UA_StatusCode writeChecked(UA_Server* server, const UA_NodeId* sessionId, void* sessionContext,
                               const UA_NodeId* nodeId, void* nodeContext, const UA_NumericRange* range,
                               const UA_DataValue* value)
    {
      const auto* overlay = static_cast<const ValueRules::Overlay*>(nodeContext);
      // The server has checked the type against the node's already; the adapter answers anything else.
      if(overlay->accepts != nullptr && UA_Variant_hasScalarType(&value->value, &UA_TYPES[UA_TYPES_DOUBLE]) &&
         !overlay->accepts(*static_cast<const double*>(value->value.data))) {
        return UA_STATUSCODE_BADOUTOFRANGE;
      }
      return overlay->adapter.write(server, sessionId, sessionContext, nodeId, overlay->adapterContext, range, value);
    }

    /** The adapter's callbacks and context of a node, or nothing where there is no such node. */
    std::optional<ValueRules::Overlay> adapterCallbacks(UA_Server* server, const UA_NodeId& id)
    {
      UA_Nodestore* nodestore = UA_Server_getConfig(server)->nodestore;
      const UA_Node* node = nodestore->getNode(nodestore, &id, 0, UA_REFERENCETYPESET_NONE, UA_BROWSEDIRECTION_INVALID);
      if(node == nullptr) {
        return std::nullopt;
      }
      std::optional<ValueRules::Overlay> found;
      if(node->head.nodeClass == UA_NODECLASS_VARIABLE &&
         node->variableNode.valueSourceType == UA_VALUESOURCETYPE_CALLBACK) {
        found = ValueRules::Overlay{node->variableNode.valueSource.callback, node->head.context, nullptr, nullptr};
      }
      nodestore->releaseNode(nodestore, node);
      if(!found) {
        throw llrf::logic_error(
            "the OPC UA adapter's node " +
            std::string(reinterpret_cast<const char*>(id.identifier.string.data), id.identifier.string.length) +
            " does not read its process variable through a callback");
      }
      return found;
    }

  } // namespace

  std::vector<std::string> tablesAndTotals(const RotationConfiguration& rotation)
  {
    const std::string path = "/" + rotation.name + "/";
    return {path + "cosineTable", path + "sineTable", path + "scale/total", path + "angle/total"};
  }

  ValueRules::ValueRules(UA_Server* server, const std::string& rootFolder, const ServerConfiguration& configuration,
                         const std::map<std::string, VariableMetadata>& metadata,
                         ChimeraTK::ControlSystemPVManager& manager)
  {
    // A node that the deployment's mapping leaves out has nothing to follow.
    auto overlay = [&](const std::string& path, Quality* quality, bool (*accepts)(double)) {
      const std::string name = rootFolder + path;
      const UA_NodeId id = UA_NODEID_STRING(1, const_cast<char*>(name.c_str()));
      auto found = adapterCallbacks(server, id);
      if(!found || (quality == nullptr && accepts == nullptr)) {
        return;
      }
      found->quality = quality;
      found->accepts = accepts;
      auto& added = _overlays.emplace_back(std::make_unique<Overlay>(*found));
      if(UA_Server_setNodeContext(server, id, added.get()) != UA_STATUSCODE_GOOD ||
         UA_Server_setVariableNode_callbackValueSource(
             server, id, UA_CallbackValueSource{readWithStatus, added->adapter.write ? writeChecked : nullptr}) !=
             UA_STATUSCODE_GOOD) {
        throw llrf::logic_error("the OPC UA server refused the callbacks of its node " + name);
      }
    };

    ChimeraTK::ProcessArray<std::int32_t>::SharedPtr boardStatus;
    if(configuration.device) {
      boardStatus = manager.getProcessArray<std::int32_t>("/Devices/" + configuration.device->alias + "/status");
    }
    auto quality = [&](ChimeraTK::ProcessArray<double>::SharedPtr scaleTotal, double largestScale) -> Quality* {
      if(!boardStatus && !scaleTotal) {
        return nullptr;
      }
      return _qualities.emplace_back(std::make_unique<Quality>(Quality{boardStatus, scaleTotal, largestScale, {}, {}}))
          .get();
    };
    // The combined angle is as good as the board; the tables and the combined scale exceed what it holds, too.
    Quality* ofBoard = quality(nullptr, 0.0);
    bool common = false;
    for(const auto& rotation : configuration.rotations) {
      const std::string path = "/" + rotation.name + "/";
      const auto& largest = metadata.at(path + "scale/total").alarmHigh;
      Quality* ofScale = largest ? quality(manager.getProcessArray<double>(path + "scale/total"), *largest) : ofBoard;
      for(const auto& output : tablesAndTotals(rotation)) {
        overlay(output, output == path + "angle/total" ? ofBoard : ofScale, nullptr);
      }
      overlay(path + "scale", nullptr, positiveFinite);
      overlay(path + "angle", nullptr, finite);
      common = common || rotation.useCommonCalibration;
    }
    if(common) {
      overlay("/Configuration/CommonCalibration/scale", nullptr, positiveFinite);
      overlay("/Configuration/CommonCalibration/angle", nullptr, finite);
    }
  }

  ValueRules::~ValueRules() = default;

} // namespace tessavo
