// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "AnalogItems.h"

#include "llrf/Exception.h"

namespace tessavo {

  namespace {

    // The OPC UA stack's helpers such as UA_STRING take a char* and keep that pointer without
    // copying the text. The result points into text's own buffer, so the string must stay alive
    // and unchanged for as long as the stack's value is in use.
    char* chars(const std::string& text)
    {
      return const_cast<char*>(text.c_str());
    }

    char* chars(const char* text)
    {
      return const_cast<char*>(text);
    }

    void check(UA_StatusCode status, const std::string& what)
    {
      if(status != UA_STATUSCODE_GOOD) {
        throw llrf::logic_error("the OPC UA server refused " + what + ": " + UA_StatusCode_name(status));
      }
    }

    /** The unit as UNECE's recommendation 20 codes it, which OPC UA's EUInformation takes. */
    UA_EUInformation unitInformation(const std::string& unit)
    {
      // Only "deg" has a code here; another unit in the metadata ends the start with this
      // exception until its code is added. An empty unit never gets this far, as the caller skips
      // it.
      if(unit != "deg") {
        throw llrf::logic_error("no UNECE code for the unit '" + unit + "'");
      }
      UA_EUInformation information;
      UA_EUInformation_init(&information);
      information.namespaceUri = UA_STRING(chars("http://www.opcfoundation.org/UA/units/un/cefact"));
      // The code's characters packed into one number, the first in the higher byte: 'D' is 0x44,
      // so "DD" gives 0x4444, which is 17476.
      information.unitId = ('D' << 8) | 'D';
      information.displayName = UA_LOCALIZEDTEXT(chars("en"), chars("°"));
      information.description = UA_LOCALIZEDTEXT(chars("en"), chars("degree [unit of angle]"));
      return information;
    }

    // Adds a read-only property below the node owner, with the property's name as the last part of
    // its id: "tessavoServer/cavity1/scale" gets "tessavoServer/cavity1/scale/EURange". The id is
    // in namespace 1, but the browse name is in namespace 0, where clients look for OPC UA's
    // standard properties.
    void addProperty(UA_Server* server, const std::string& owner, const char* name, void* value,
                     const UA_DataType& type)
    {
      UA_VariableAttributes attributes = UA_VariableAttributes_default;
      attributes.displayName = UA_LOCALIZEDTEXT(chars("en"), chars(name));
      attributes.dataType = type.typeId;
      attributes.valueRank = UA_VALUERANK_SCALAR;
      attributes.accessLevel = UA_ACCESSLEVELMASK_READ;
      // The variant only borrows value, which stays the caller's local object, so attributes must
      // not be cleared here.
      UA_Variant_setScalar(&attributes.value, value, &type);
      const std::string id = owner + "/" + name;
      check(UA_Server_addVariableNode(server, UA_NODEID_STRING(1, chars(id)), UA_NODEID_STRING(1, chars(owner)),
                                      UA_NS0ID(HASPROPERTY), UA_QUALIFIEDNAME(0, chars(name)), UA_NS0ID(PROPERTYTYPE),
                                      attributes, nullptr, nullptr),
            "the node " + id);
    }

  } // namespace

  void addAnalogItemProperties(UA_Server* server, const std::string& rootFolder,
                               const std::map<std::string, VariableMetadata>& metadata,
                               const ChimeraTK::ControlSystemPVManager& manager)
  {
    for(const auto& [path, m] : metadata) {
      const std::string id = rootFolder + path;
      UA_NodeClass nodeClass = UA_NODECLASS_UNSPECIFIED;
      // Reading the node class serves as the test for existence: a path without a variable node is
      // skipped before anything is added or looked up for it.
      if(UA_Server_readNodeClass(server, UA_NODEID_STRING(1, chars(id)), &nodeClass) != UA_STATUSCODE_GOOD ||
         nodeClass != UA_NODECLASS_VARIABLE) {
        continue;
      }
      // A range needs both ends; with only one of them the node gets no EURange.
      if(m.displayLow && m.displayHigh) {
        UA_Range range{*m.displayLow, *m.displayHigh};
        addProperty(server, id, "EURange", &range, UA_TYPES[UA_TYPES_RANGE]);
      }
      if(!m.unit.empty()) {
        UA_EUInformation information = unitInformation(m.unit);
        addProperty(server, id, "EngineeringUnits", &information, UA_TYPES[UA_TYPES_EUINFORMATION]);
      }
      // An empty metadata unit counts as different too, so it replaces a unit such as "n./a." with
      // an empty text.
      if(manager.getProcessVariable(path)->getUnit() != m.unit) {
        UA_String unit = UA_STRING(chars(m.unit));
        UA_DataValue value;
        UA_DataValue_init(&value);
        UA_Variant_setScalar(&value.value, &unit, &UA_TYPES[UA_TYPES_STRING]);
        value.hasValue = true;
        const std::string component = id + "/EngineeringUnit";
        check(UA_Server_setVariableNode_internalValueSource(server, UA_NODEID_STRING(1, chars(component)), &value,
                                                            nullptr),
              "the value of " + component);
      }
    }
  }

} // namespace tessavo
