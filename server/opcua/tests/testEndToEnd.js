// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// A client sets the common calibration and each instance's own inputs over OPC UA; the tables it reads back are the
// library's bit for bit, also for 16384 elements, and what the server refuses changes nothing, also on the board and
// after a restart. Every variable says what it is and whose, with its unit.

"use strict";

const assert = require("node:assert/strict");
const { after, before, describe, test } = require("node:test");

const h = require("./deployment.js");

const { DataType } = h.opcua;

const rotations = [
  ...h.exampleRotations.map((r, i) => ({ ...r, initialScale: 0.5 + i, initialAngle: 10 * (i + 1) })),
  // Its own calibration only, a sine factor other than 1 and a table that takes several OPC UA chunks.
  { name: "longTable", tableLength: 16384, phaseStep: 360 / 16384, sineFactor: -0.75, useCommonCalibration: false,
    initialScale: 1e-7, initialAngle: -179.99999999999997 },
];

describe("tessavo-server-opcua over OPC UA", { timeout: h.groupTimeout }, () => {
  let server;
  let deployment;
  let connection;
  let session;
  // What the operator has set so far; until the first write, the deployment's first settings (the example's common
  // calibration is 1 and 0).
  const inputs = { common: { scale: 1, angle: 0 } };
  for (const r of rotations) {
    inputs[r.name] = { scale: r.initialScale, angle: r.initialAngle };
  }

  before(async () => {
    deployment = await h.makeDeployment({ rotations });
    server = await deployment.start();
    connection = await h.connect(deployment);
    session = connection.session;
  });

  after(async () => {
    await connection?.close();
    await server?.stop();
  });

  /** Stops the server with SIGTERM and starts it again, with a new session. */
  async function restart() {
    await connection.close();
    assert.deepEqual(await server.stop(), { code: 0, signal: null }, server.output);
    server = await deployment.start();
    connection = await h.connect(deployment);
    session = connection.session;
  }

  /** The reference tables of an instance for the inputs set so far. */
  function reference(rotation) {
    return h.referenceTables(rotation, {
      ...inputs[rotation.name],
      commonScale: inputs.common.scale,
      commonAngle: inputs.common.angle,
    });
  }

  async function set(variablePath, value) {
    await h.writeDouble(session, variablePath, value);
    const [name, input] = variablePath === h.commonScale ? ["common", "scale"]
      : variablePath === h.commonAngle ? ["common", "angle"] : variablePath.split("/");
    inputs[name] = { ...inputs[name], [input]: value };
  }

  test("a new deployment starts with the first settings of its configuration, without an error message", async () => {
    for (const rotation of rotations) {
      const state = await h.waitForTables(session, rotation.name, await reference(rotation));
      assert.ok(Object.is(state.scale, inputs[rotation.name].scale), `${rotation.name}/scale ${state.scale}`);
      assert.ok(Object.is(state.angle, inputs[rotation.name].angle), `${rotation.name}/angle ${state.angle}`);
      assert.equal(state.errorMessage, "", `${rotation.name}/errorMessage`);
    }
    assert.equal(await h.readValue(session, h.commonScale), 1);
    assert.equal(await h.readValue(session, h.commonAngle), 0);
  });

  test("the tables follow the common calibration and each instance's inputs, bit for bit", async () => {
    const steps = [
      // The values need every bit of a double; the totals wrap past 180 degrees.
      [[h.commonScale, 1.5], [h.commonAngle, 30], ["cavity1/scale", 2 / 3], ["cavity1/angle", -45],
        ["cavity2/scale", 0.8], ["cavity2/angle", 170], ["longTable/scale", 1 / 3],
        ["longTable/angle", 12.3456789012345]],
      // Only the common calibration changes: the instances that share it follow, longTable does not.
      [[h.commonScale, 1e-7], [h.commonAngle, -200.125]],
      [["cavity2/angle", -179.999999999], ["longTable/scale", 7.25], ["longTable/angle", 180]],
    ];
    for (const writes of steps) {
      for (const [variablePath, value] of writes) {
        await set(variablePath, value);
      }
      for (const rotation of rotations) {
        const state = await h.waitForTables(session, rotation.name, await reference(rotation));
        assert.equal(state.scale, inputs[rotation.name].scale, `${rotation.name}/scale`);
        assert.equal(state.angle, inputs[rotation.name].angle, `${rotation.name}/angle`);
      }
      assert.equal(await h.readValue(session, h.commonScale), inputs.common.scale);
      assert.equal(await h.readValue(session, h.commonAngle), inputs.common.angle);
    }
  });

  test("a scale that is not positive is refused, and the last accepted one stays", async () => {
    const cavity1 = rotations[0];
    await set("cavity1/scale", 0.375);
    const accepted = await h.waitForTables(session, "cavity1", await reference(cavity1));
    for (const rejected of [-1, 0, -0, NaN, -Infinity, Infinity]) {
      assert.equal(await h.writeValue(session, "cavity1/scale", DataType.Double, rejected), "BadOutOfRange",
        `cavity1/scale = ${rejected}`);
      assert.deepEqual(await h.readInstance(session, "cavity1"), accepted);
    }
    // Another instance's scale is its own.
    assert.equal(await h.readValue(session, "cavity2/scale"), inputs.cavity2.scale);
  });

  test("numbers that are not finite, and combinations that overflow, change neither the tables nor the board",
    async () => {
      const cavity1 = rotations[0];
      await set(h.commonScale, 1.5);
      await set("cavity1/scale", 0.5);
      await set("cavity1/angle", 10);
      let state = await h.waitForTables(session, "cavity1", await reference(cavity1));
      const combinationRefused = "Combined scaling is out of range.";
      // The server refuses what the rotation refuses alone (no message: the rotation does not see it); what overflows
      // only together with the common scale reaches the rotation, which refuses it with its message.
      const refused = [
        ["cavity1/scale", Infinity],
        ["cavity1/angle", Infinity],
        ["cavity1/scale", NaN],
        ["cavity1/angle", -Infinity],
        ["cavity1/scale", 1e308, combinationRefused], // 1e308 x 1.5 overflows
        ["cavity1/angle", NaN],
        ["cavity1/scale", -Infinity],
        ["cavity1/scale", 1.7e308, combinationRefused],
      ];
      for (const [variablePath, value, message] of refused) {
        if (message === undefined) {
          assert.equal(await h.writeValue(session, variablePath, DataType.Double, value), "BadOutOfRange",
            `${variablePath} = ${value}`);
        } else {
          await h.writeDouble(session, variablePath, value);
          await h.waitFor(`${variablePath} = ${value} to be refused`, async () =>
            ((await h.readValue(session, "cavity1/errorMessage")) === message ? true : undefined));
        }
        // A refused scale reads back as the one in force (its write-back may come after the message); an angle is not
        // written back, the tables show which is used.
        await h.waitFor(`cavity1/scale to read 0.5 after ${value}`, async () =>
          ((await h.readValue(session, "cavity1/scale")) === 0.5 ? true : undefined));
        state = await h.waitForTables(session, "cavity1", await reference(cavity1));
        await h.waitForBoard(deployment, { cavity1: state });
      }

      // Each within the floats, together beyond them: the common scale, which changed last, is refused and comes back.
      await set("cavity1/angle", 10);
      await set("cavity1/scale", 1e30);
      state = await h.waitForTables(session, "cavity1", await reference(cavity1));
      await h.writeDouble(session, h.commonScale, 1e10);
      await h.waitFor("the common scale 1e10 to be refused", async () =>
        ((await h.readValue(session, "cavity1/errorMessage")) === combinationRefused ? true : undefined));
      await h.waitFor("the common scale to come back", async () =>
        ((await h.readValue(session, h.commonScale)) === 1.5 ? true : undefined));
      for (const rotation of rotations) {
        state = await h.waitForTables(session, rotation.name, await reference(rotation));
        if (rotation.name === "cavity1") {
          await h.waitForBoard(deployment, { cavity1: state });
        }
      }
      await set("cavity1/scale", 0.5);
      await h.waitForTables(session, "cavity1", await reference(cavity1));
    });

  test("after refused scales, a restart publishes the values in force, which the settings file holds", async () => {
    const before = {};
    for (const rotation of rotations) {
      before[rotation.name] = await h.readInstance(session, rotation.name);
    }
    await restart();
    for (const rotation of rotations) {
      const after = await h.readInstance(session, rotation.name);
      assert.ok(Object.is(after.scale, before[rotation.name].scale), `${rotation.name}/scale`);
      assert.ok(Object.is(after.angle, before[rotation.name].angle), `${rotation.name}/angle`);
      h.assertPublishes(after, before[rotation.name], `${rotation.name} after the restart`);
    }
    assert.equal(await h.readValue(session, h.commonScale), inputs.common.scale);
  });

  test("after a refused angle, a restart publishes the tables of the angle in force", async () => {
    const cavity2 = rotations[1];
    await set("cavity2/angle", 33);
    const inForce = await h.waitForTables(session, "cavity2", await reference(cavity2));
    assert.equal(await h.writeValue(session, "cavity2/angle", DataType.Double, Infinity), "BadOutOfRange");
    await restart();
    try {
      h.assertPublishes(await h.readInstance(session, "cavity2"), inForce, "cavity2 after the restart");
    } finally {
      await set("cavity2/angle", 33);
    }
  });

  test("every variable says what it is and whose, with its unit", async () => {
    const variables = await h.browseVariables(session);
    assert.ok(variables.length > 40, `${variables.length} variables`);
    const descriptions = new Map();
    for (const variablePath of variables) {
      const { description, component, unit } = await h.readMetadata(session, variablePath);
      assert.ok(description.length > 0, `${variablePath} has a description`);
      assert.equal(component, description, `${variablePath}: its Description component is its Description`);
      assert.ok(!descriptions.has(description),
        `${variablePath} and ${descriptions.get(description)} share the description "${description}"`);
      descriptions.set(description, variablePath);
      const instance = rotations.find((r) => variablePath.startsWith(`${r.name}/`) ||
        variablePath.startsWith(`Rotations/${r.name}/`));
      if (instance) {
        assert.ok(description.startsWith(`${instance.name}: `), `${variablePath}: "${description}" names its instance`);
      }
      const expected = /(^|\/)(angle|phaseStep|initialAngle)(\/total)?$/.test(variablePath) ? "deg" : "";
      assert.equal(unit, expected, `${variablePath}: unit`);
    }
    const named = [
      ["cavity1/scale", "cavity1: own calibration scale"],
      ["cavity1/scale/total", "cavity1: combined scale, own x common"],
      ["longTable/scale/total", "longTable: combined scale"],
      [h.commonScale, "common calibration scale, shared by all rotations"],
      [h.commonAngle, "common calibration angle, shared by all rotations"],
    ];
    for (const [variablePath, description] of named) {
      assert.equal((await h.readMetadata(session, variablePath)).description, description, variablePath);
    }
  });

  test("wrong types, writes to outputs and unknown nodes are refused and change nothing", async () => {
    const previous = {};
    for (const rotation of rotations) {
      previous[rotation.name] = await h.readInstance(session, rotation.name);
    }
    const refused = [
      ["cavity1/scale", DataType.Float, 2, "BadTypeMismatch"],
      ["cavity1/scale", DataType.Int32, 2, "BadTypeMismatch"],
      ["cavity1/angle", DataType.String, "2", "BadTypeMismatch"],
      ["cavity1/angle", DataType.Double, [1, 2], "BadTypeMismatch"],
      [h.commonScale, DataType.Boolean, true, "BadTypeMismatch"],
      ["cavity1/scale/total", DataType.Double, 2, "BadUserAccessDenied"],
      ["cavity1/angle/total", DataType.Double, 2, "BadUserAccessDenied"],
      ["cavity1/cosineTable", DataType.Float, new Float32Array(16), "BadUserAccessDenied"],
      ["longTable/sineTable", DataType.Float, new Float32Array(16384), "BadUserAccessDenied"],
      ["cavity1/errorMessage", DataType.String, "", "BadUserAccessDenied"],
      ["Rotations/cavity1/tableLength", DataType.UInt32, 4, "BadUserAccessDenied"],
      ["Devices/board/status", DataType.Int32, 1, "BadUserAccessDenied"],
      ["cavity3/scale", DataType.Double, 2, "BadNodeIdUnknown"],
      ["cavity1/scale/own", DataType.Double, 2, "BadNodeIdUnknown"],
    ];
    for (const [variablePath, dataType, value, status] of refused) {
      assert.equal(await h.writeValue(session, variablePath, dataType, value), status,
        `write of ${DataType[dataType]} to ${variablePath}`);
    }
    // A good write to each instance after the refused ones: once the instance has taken it, anything that had
    // slipped through before it would show.
    for (const rotation of rotations) {
      const angle = inputs[rotation.name].angle + 1;
      await set(`${rotation.name}/angle`, angle);
      const state = await h.waitForTables(session, rotation.name, await reference(rotation));
      assert.equal(state.scale, previous[rotation.name].scale, `${rotation.name}/scale`);
      assert.equal(state.errorMessage, previous[rotation.name].errorMessage, `${rotation.name}/errorMessage`);
    }
    assert.equal(await h.readValue(session, h.commonScale), inputs.common.scale);
    assert.equal(await h.readValue(session, "Rotations/cavity1/tableLength"), 16);
  });
});
