// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// The example's board: what another process reads from its registers is the tables that OPC UA shows, in the
// registers' fixed-point format, rounded and saturated as DeviceAccess converts.

"use strict";

const assert = require("node:assert/strict");
const { after, before, describe, test } = require("node:test");

const h = require("./deployment.js");

describe("the board of the example deployment", { timeout: h.groupTimeout }, () => {
  let server;
  let deployment;
  let connection;

  before(async () => {
    deployment = await h.makeDeployment();
    server = await deployment.start();
    connection = await h.connect(deployment);
  });

  after(async () => {
    await connection?.close();
    await server?.stop();
  });

  const cases = [
    {
      what: "halfway values round away from zero; infinite ones saturate",
      common: { scale: 1, angle: 0 },
      // cosineTable[0] and [8] are +-2.5 steps of 2^-16; every non-zero element of cavity2's is infinite.
      cavity1: { scale: 5 / 2 ** 17, angle: 0 },
      cavity2: { scale: 1e300, angle: 0 },
    },
    {
      what: "values beyond 2 - 2^-16 saturate, the others round to the nearest step",
      common: { scale: 1.5, angle: 30 },
      cavity1: { scale: 1.5, angle: -10 },
      cavity2: { scale: 0.3, angle: 45.6 },
    },
    {
      what: "values too small for one step give 0",
      common: { scale: 1e-7, angle: -0.5 },
      cavity1: { scale: 1, angle: 3 },
      cavity2: { scale: 0.25, angle: 90 },
    },
  ];

  for (const c of cases) {
    test(c.what, async () => {
      const { session } = connection;
      await h.writeDouble(session, h.commonScale, c.common.scale);
      await h.writeDouble(session, h.commonAngle, c.common.angle);
      for (const rotation of deployment.rotations) {
        await h.writeDouble(session, `${rotation.name}/scale`, c[rotation.name].scale);
        await h.writeDouble(session, `${rotation.name}/angle`, c[rotation.name].angle);
      }
      const shown = {};
      for (const rotation of deployment.rotations) {
        const inputs = { ...c[rotation.name], commonScale: c.common.scale, commonAngle: c.common.angle };
        shown[rotation.name] = await h.waitForTables(session, rotation.name, await h.referenceTables(rotation, inputs));
      }
      await h.waitForBoard(deployment, shown);
      assert.equal(await h.readValue(session, "Devices/board/status"), 0);
      assert.equal(await h.readValue(session, "Devices/board/status_message"), "");
    });
  }
});
