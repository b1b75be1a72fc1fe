// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// What standard clients read of an analog item: the properties EURange (the display range of the operator metadata)
// and EngineeringUnits (an EUInformation with UNECE's code), as a client browses them, on exactly the variables whose
// metadata has a range or a unit; and the adapter's string EngineeringUnit with the metadata's unit, none for the
// tables.

"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const { after, before, describe, test } = require("node:test");

const h = require("./deployment.js");

const { AttributeIds, BrowseDirection } = h.opcua;

const largest = 1.9999847412109375;
const degree = {
  namespaceUri: "http://www.opcfoundation.org/UA/units/un/cefact",
  unitId: 0x4444, // "DD"
  displayName: "°",
  description: "degree [unit of angle]",
};

const rotations = [
  ...h.exampleRotations,
  { name: "wideSine", tableLength: 8, phaseStep: 45, sineFactor: -1.5, useCommonCalibration: false },
  { name: "unlimited", tableLength: 8, phaseStep: 45, sineFactor: 1, useCommonCalibration: false },
];

/**
 * The range and unit that a variable's metadata gives it, and its EngineeringUnit component; `maximumScale` has the
 * configuration's, by rotation.
 */
function expected(variablePath, maximumScale) {
  const angle = /(^|\/)(angle|phaseStep|initialAngle)(\/total)?$/.test(variablePath);
  const rotation = rotations.find((r) => variablePath.startsWith(`${r.name}/`));
  let range;
  if (variablePath === h.commonScale) {
    range = { low: 0, high: largest };
  } else if (/^Configuration\/CommonCalibration\/angle$/.test(variablePath)) {
    range = { low: -180, high: 180 };
  } else if (rotation && /\/angle(\/total)?$/.test(variablePath)) {
    range = { low: -180, high: 180 };
  } else if (rotation && rotation.name !== "unlimited" && /\/scale(\/total)?$/.test(variablePath)) {
    range = { low: 0, high: maximumScale[rotation.name] };
  } else if (rotation && rotation.name !== "unlimited" && /Table$/.test(variablePath)) {
    const high = maximumScale[rotation.name] * Math.max(1, Math.abs(rotation.sineFactor));
    range = { low: -high, high };
  }
  return { range, unit: angle ? degree : undefined, component: angle ? "deg" : "" };
}

/** A variable's properties as a client browses them, by browse name (namespace 0), and its EngineeringUnit. */
async function analogItem(session, variablePath) {
  const nodeId = `ns=1;s=tessavoServer/${variablePath}`;
  const { references } = await session.browse({
    nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: "HasProperty", includeSubtypes: true,
    nodeClassMask: 0, resultMask: 63,
  });
  const properties = {};
  for (const reference of references) {
    assert.equal(reference.browseName.namespaceIndex, 0, `${variablePath}: ${reference.browseName.name}`);
    const dataValue = await session.read({ nodeId: reference.nodeId, attributeId: AttributeIds.Value });
    assert.equal(dataValue.statusCode.name, "Good", `${variablePath}: ${reference.browseName.name}`);
    properties[reference.browseName.name] = dataValue.value.value;
  }
  const unit = await session.read({ nodeId: `${nodeId}/EngineeringUnit`, attributeId: AttributeIds.Value });
  return { properties, component: unit.value.value };
}

describe("the analog items", { timeout: h.groupTimeout }, () => {
  let server;
  let connection;

  before(async () => {
    const deployment = await h.makeDeployment({ rotations });
    const config = deployment.file("tessavoServer-config.xml");
    const text = fs.readFileSync(config, "utf8");
    const edited = text.replace(/(<module name="unlimited">[\s\S]*?)\s*<variable name="maximumScale"[^>]*\/>/, "$1");
    assert.notEqual(edited, text, "the configuration gives unlimited a maximumScale");
    fs.writeFileSync(config, edited);
    server = await deployment.start();
    connection = await h.connect(deployment);
  });

  after(async () => {
    await connection?.close();
    await server?.stop();
  });

  test("have EURange and EngineeringUnits where the metadata has a range and a unit, and no others", async () => {
    const { session } = connection;
    const variables = await h.browseVariables(session);
    assert.ok(variables.length > 50, `${variables.length} variables`);
    const maximumScale = {};
    for (const rotation of rotations.filter((r) => r.name !== "unlimited")) {
      maximumScale[rotation.name] = await h.readValue(session, `Rotations/${rotation.name}/maximumScale`);
    }
    assert.equal(maximumScale.cavity1, largest);
    let ranges = 0;
    for (const variablePath of variables) {
      const { properties, component } = await analogItem(session, variablePath);
      const want = expected(variablePath, maximumScale);
      assert.deepEqual(Object.keys(properties).sort(),
        [...(want.range ? ["EURange"] : []), ...(want.unit ? ["EngineeringUnits"] : [])], variablePath);
      if (want.range) {
        assert.deepEqual({ low: properties.EURange.low, high: properties.EURange.high }, want.range, variablePath);
        ranges += 1;
      }
      if (want.unit) {
        const { namespaceUri, unitId, displayName, description } = properties.EngineeringUnits;
        assert.deepEqual({ namespaceUri, unitId, displayName: displayName.text, description: description.text },
          want.unit, variablePath);
      }
      assert.equal(component, want.component, `${variablePath}: EngineeringUnit`);
    }
    // cavity1, cavity2 and wideSine 6 each, unlimited its angles, the common calibration 2.
    assert.equal(ranges, 3 * 6 + 2 + 2);
  });
});
