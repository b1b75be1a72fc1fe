// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// SIGTERM and SIGINT stop the server cleanly, also in the middle of its start, and the next start, without any write,
// publishes exactly what the operator had set before the stop.

"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const { describe, test } = require("node:test");

const h = require("./deployment.js");

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Whether the process blocks SIGTERM: the server's launcher does, first thing, the program that starts it does not. */
function blocksTerminate(pid) {
  const mask = fs.readFileSync(`/proc/${pid}/status`, "utf8").match(/^SigBlk:\s*([0-9a-f]+)$/m);
  return mask !== null && (BigInt(`0x${mask[1]}`) & (1n << 14n)) !== 0n;
}

// Values that only survive a restart with every bit of the double.
const settings = {
  [h.commonScale]: 1 / 3,
  [h.commonAngle]: 12.3456789012345,
  "cavity1/scale": 1e-7,
  "cavity1/angle": -123.45678901234568,
  "cavity2/scale": Math.E,
  "cavity2/angle": 179.99999999999997,
};

/** Everything a client sees of the deployment's process variables. */
async function snapshot(deployment, session) {
  const state = { common: {} };
  state.common.scale = await h.readValue(session, h.commonScale);
  state.common.angle = await h.readValue(session, h.commonAngle);
  for (const rotation of deployment.rotations) {
    state[rotation.name] = await h.readInstance(session, rotation.name);
  }
  return state;
}

describe("stopping and restarting tessavo-server", { timeout: h.groupTimeout }, () => {
  test("a stop at any moment of the start is a clean stop", async () => {
    const deployment = await h.makeDeployment();
    // From loading the server's libraries (at once) through building the application to the adapter's start.
    for (const ms of [0, 30, 80, 150, 300, 600]) {
      const server = deployment.spawn();
      await h.waitFor("the launcher to block SIGTERM", async () => (blocksTerminate(server.child.pid) ? true : undefined));
      await delay(ms);
      const exit = await server.stop("SIGTERM", 40000);
      assert.deepEqual(exit, { code: 0, signal: null }, `exit after SIGTERM ${ms} ms into the start:\n${server.output}`);
      assert.ok(!fs.existsSync(deployment.file(h.mappingFile)), `no mapping file after a stop ${ms} ms into the start`);
    }
  });

  for (const signal of ["SIGTERM", "SIGINT"]) {
    test(`${signal} stops it cleanly, and the restart restores the operator's settings exactly`, async (t) => {
      const deployment = await h.makeDeployment();
      let server = await deployment.start();
      t.after(() => server.stop("SIGKILL"));
      assert.ok(!fs.existsSync(deployment.file(h.mappingFile)), "the mapping file is gone once the adapter read it");

      let connection = await h.connect(deployment);
      for (const [variablePath, value] of Object.entries(settings)) {
        await h.writeDouble(connection.session, variablePath, value);
      }
      for (const rotation of deployment.rotations) {
        const inputs = {
          scale: settings[`${rotation.name}/scale`],
          angle: settings[`${rotation.name}/angle`],
          commonScale: settings[h.commonScale],
          commonAngle: settings[h.commonAngle],
        };
        await h.waitForTables(connection.session, rotation.name, await h.referenceTables(rotation, inputs));
      }
      const before = await snapshot(deployment, connection.session);
      await connection.close();

      const exit = await server.stop(signal);
      assert.deepEqual(exit, { code: 0, signal: null }, `exit after ${signal}:\n${server.output}`);
      assert.match(server.output, /Application terminated\./);
      assert.ok(!fs.existsSync(deployment.file(h.mappingFile)), "no mapping file after the stop");
      assert.ok(fs.existsSync(deployment.file(h.persistFile)), `${h.persistFile} written at the stop`);

      server = await deployment.start();
      connection = await h.connect(deployment);
      const after = await snapshot(deployment, connection.session);
      await connection.close();
      assert.deepEqual(after.common, before.common, "the common calibration");
      for (const rotation of deployment.rotations) {
        const restored = after[rotation.name];
        for (const input of ["scale", "angle"]) {
          assert.ok(Object.is(restored[input], before[rotation.name][input]),
            `${rotation.name}/${input}: ${restored[input]}, before the stop ${before[rotation.name][input]}`);
        }
        h.assertPublishes(restored, before[rotation.name], `${rotation.name} after the restart`);
        assert.equal(restored.errorMessage, "", `${rotation.name}/errorMessage: every restored scale is accepted`);
      }
      assert.deepEqual(await server.stop(), { code: 0, signal: null });
    });
  }
});
