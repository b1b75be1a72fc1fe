// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// The example's board: what another process reads from its registers is the tables that OPC UA shows, in the
// registers' fixed-point format, rounded and saturated as DeviceAccess converts. What OPC UA shows of a table that
// the board cannot hold, and of a board that cannot be opened: status codes that are not Good (testStatusCodes.js
// has them on monitored items too), while the framework's validity stays ok.

"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const { after, before, describe, test } = require("node:test");

const h = require("./deployment.js");

const { AttributeIds } = h.opcua;

/** A node's status as a read gives it, and the adapter's Validity component beside it (1 ok, 0 faulty). */
async function readStatus(session, variablePath) {
  const [value, validity] = await session.read([
    { nodeId: `ns=1;s=tessavoServer/${variablePath}`, attributeId: AttributeIds.Value },
    { nodeId: `ns=1;s=tessavoServer/${variablePath}/Validity`, attributeId: AttributeIds.Value },
  ]);
  return { status: value.statusCode.name, value: value.value.value, validity: validity.value.value };
}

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
      what: "halfway values round away from zero; values far beyond the registers saturate",
      common: { scale: 1, angle: 0 },
      // cosineTable[0] and [8] are +-2.5 steps of 2^-16; cavity2's are floats far beyond 2^17 steps.
      cavity1: { scale: 5 / 2 ** 17, angle: 0 },
      cavity2: { scale: 1e30, angle: 0 },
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

  test("a table the board cannot hold and its combined scale beyond maximumScale are Uncertain", async () => {
    const { session } = connection;
    await h.writeDouble(session, h.commonScale, 1.5);
    await h.writeDouble(session, h.commonAngle, 0);
    await h.writeDouble(session, "cavity1/scale", 2);
    await h.writeDouble(session, "cavity1/angle", 0);
    const inputs = { scale: 2, angle: 0, commonScale: 1.5, commonAngle: 0 };
    const shown = await h.waitForTables(session, "cavity1", await h.referenceTables(deployment.rotations[0], inputs));
    await h.waitForBoard(deployment, { cavity1: shown });
    const maximum = await h.readValue(session, "Rotations/cavity1/maximumScale");
    assert.equal(maximum, 1.9999847412109375);
    const total = await readStatus(session, "cavity1/scale/total");
    assert.equal(total.value, 3);
    assert.ok(total.value > maximum, "the client's comparison that flags it");
    // The framework's validity stays ok.
    for (const variablePath of ["cavity1/scale/total", "cavity1/cosineTable", "cavity1/sineTable"]) {
      const { status, validity } = await readStatus(session, variablePath);
      assert.equal(status, "UncertainEngineeringUnitsExceeded", `${variablePath}: status`);
      assert.equal(validity, 1, `${variablePath}: Validity`);
    }
  });
});

describe("a board that cannot be opened", { timeout: h.groupTimeout }, () => {
  let server;
  let connection;

  before(async () => {
    const deployment = await h.makeDeployment();
    fs.writeFileSync(deployment.file("devices.dmap"),
      "board (logicalNameMap?map=board.xlmap)\nboardRaw (pci:tessavo_no_such_board?map=board.map)\n");
    server = await deployment.start();
    connection = await h.connect(deployment);
  });

  after(async () => {
    await connection?.close();
    await server?.stop();
  });

  test("its status says so, and the tables' and totals' status codes; their validity does not", async () => {
    const { session } = connection;
    // Its status is 1 from the start; the message first says that it tries.
    await h.waitFor("the board's status to say why", async () =>
      ((await h.readValue(session, "Devices/board/status")) === 1 &&
        /tessavo_no_such_board/.test(await h.readValue(session, "Devices/board/status_message")) ? true : undefined));
    await h.writeDouble(session, "cavity1/scale", 0.5);
    await h.waitFor("the tables to follow", async () =>
      ((await h.readValue(session, "cavity1/cosineTable"))[0] === 0.5 ? true : undefined));
    for (const variablePath of ["cavity1/cosineTable", "cavity1/sineTable", "cavity1/scale/total",
      "cavity1/angle/total"]) {
      const { status, validity } = await readStatus(session, variablePath);
      assert.equal(status, "BadNoCommunication", `${variablePath}: status`);
      assert.equal(validity, 1, `${variablePath}: Validity`);
    }
  });
});
