// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// 16 clients write 200 values each to one server as fast as it takes them: every instance's scale and angle and the
// common calibration, one client per input, a seventh of the scales invalid. The server stays up, and every instance
// ends where its last accepted inputs put it, on every view: the input nodes, the totals, the tables and the board.

"use strict";

const assert = require("node:assert/strict");
const { after, before, describe, test } = require("node:test");

const h = require("./deployment.js");

const rotations = [
  [16, 22.5, 1, true], [64, 5.625, 1, true], [100, 3.6, -1.5, true], [256, 1.40625, 1, true], [31, 11.25, 0.5, true],
  [1000, 0.36, 1, false], [2048, 0.17578125, 2, false],
].map(([tableLength, phaseStep, sineFactor, useCommonCalibration], i) => ({
  name: `load${i + 1}`, tableLength, phaseStep, sineFactor, useCommonCalibration,
}));

const valuesPerClient = 200;
const invalidScales = [-1, 0, -0, NaN, -1e-300];

/** What one client writes to its input; the scales of load1 to load3 end on an invalid value. */
function sequence(input, index) {
  const random = h.generator(0x7e55a00 + index);
  const isScale = input.endsWith("scale");
  const values = [];
  for (let i = 0; i < valuesPerClient; ++i) {
    if (isScale && i % 7 === 3) {
      values.push(invalidScales[(i + index) % invalidScales.length]);
    } else {
      values.push(isScale ? 0.05 + 2 * random() : 720 * random() - 360);
    }
  }
  if (isScale && ["load1", "load2", "load3"].some((name) => input.startsWith(`${name}/`))) {
    values.push(invalidScales[index % invalidScales.length]);
  }
  return values;
}

describe("one server under load", { timeout: h.groupTimeout }, () => {
  let server;
  let deployment;

  before(async () => {
    deployment = await h.makeDeployment({ rotations });
    server = await deployment.start();
  });

  after(() => server?.stop());

  test("16 clients writing as fast as they can: every view ends on the last accepted inputs", async () => {
    const inputs = [...rotations.flatMap((r) => [`${r.name}/scale`, `${r.name}/angle`]), h.commonScale, h.commonAngle];
    assert.equal(inputs.length, 16);
    const sequences = new Map(inputs.map((input, index) => [input, sequence(input, index)]));

    const connections = await Promise.all(inputs.map(() => h.connect(deployment)));
    try {
      await Promise.all(inputs.map(async (input, index) => {
        const { session } = connections[index];
        for (const value of sequences.get(input)) {
          const refused = input.endsWith("scale") && !(value > 0);
          assert.equal(await h.writeValue(session, input, h.opcua.DataType.Double, value),
            refused ? "BadOutOfRange" : "Good", `${input} = ${value}`);
        }
      }));
    } finally {
      await Promise.all(connections.map((connection) => connection.close()));
    }
    assert.equal(server.exit, null, `tessavo-server-opcua exited under load:\n${server.output}`);

    // A sequence that ends on a valid value must end there. One that ends on an invalid one ends on one of its valid
    // values: the framework keeps the newest of a burst, not every value in it.
    const accepted = (input, value) => {
      const values = sequences.get(input);
      const last = values.at(-1);
      if (!input.endsWith("scale") || last > 0) {
        return Object.is(value, last);
      }
      return values.some((v) => v > 0 && Object.is(v, value));
    };
    const references = new Map();
    const reference = async (rotation, settings) => {
      const key = JSON.stringify([rotation.name, settings]);
      if (!references.has(key)) {
        references.set(key, await h.referenceTables(rotation, settings));
      }
      return references.get(key);
    };

    const connection = await h.connect(deployment);
    try {
      const { session } = connection;
      const states = await h.waitFor("every instance to settle on its last accepted inputs", async () => {
        const commonScale = await h.readValue(session, h.commonScale);
        const commonAngle = await h.readValue(session, h.commonAngle);
        assert.ok(accepted(h.commonScale, commonScale), `common scale ${commonScale}`);
        assert.ok(accepted(h.commonAngle, commonAngle), `common angle ${commonAngle}`);
        const settled = {};
        for (const rotation of rotations) {
          const state = await h.readInstance(session, rotation.name);
          assert.ok(accepted(`${rotation.name}/scale`, state.scale), `${rotation.name}/scale ${state.scale}`);
          assert.ok(accepted(`${rotation.name}/angle`, state.angle), `${rotation.name}/angle ${state.angle}`);
          h.assertPublishes(state, await reference(rotation, {
            scale: state.scale, angle: state.angle, commonScale, commonAngle,
          }), rotation.name);
          settled[rotation.name] = state;
        }
        return settled;
      }, 30000);
      await h.waitForBoard(deployment, states);
    } finally {
      await connection.close();
    }
    assert.equal(server.exit, null, `tessavo-server-opcua exited:\n${server.output}`);
  });
});
