// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// The status codes that a client gets. The tables and totals are BadNoCommunication while the board does not work,
// until it comes back; a rotation's tables and combined scale are UncertainEngineeringUnitsExceeded while the
// combined scale is beyond the largest that the board holds; both on reads and in monitored items' samples. A scale
// that is not a finite number above 0 and an angle that is not finite are refused with BadOutOfRange and change
// nothing.

"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");

const h = require("./deployment.js");

const { AttributeIds, ClientMonitoredItem, ClientSubscription, DataType, TimestampsToReturn } = h.opcua;

const good = "Good";
const noBoard = "BadNoCommunication";
const beyondBoard = "UncertainEngineeringUnitsExceeded";
const largest = 1.9999847412109375;

function outputsOf(rotation) {
  return [`${rotation}/cosineTable`, `${rotation}/sineTable`, `${rotation}/scale/total`, `${rotation}/angle/total`];
}

const watched = [...outputsOf("cavity1"), ...outputsOf("cavity2"), "cavity1/scale", h.commonScale,
  "Devices/board/status", "cavity1/errorMessage"];

/** Every watched variable's status code, each Good unless `expected` names it. */
function statuses(expected) {
  return Object.fromEntries(watched.map((variablePath) => [variablePath, expected[variablePath] ?? good]));
}

function forOutputs(rotation, status, { angleTotal = status } = {}) {
  const [cosine, sine, scaleTotal, angleTotalPath] = outputsOf(rotation);
  return { [cosine]: status, [sine]: status, [scaleTotal]: status, [angleTotalPath]: angleTotal };
}

async function readStatuses(session) {
  const read = await session.read(watched.map((variablePath) => ({
    nodeId: `ns=1;s=tessavoServer/${variablePath}`, attributeId: AttributeIds.Value,
  })));
  return Object.fromEntries(watched.map((variablePath, i) => [variablePath, read[i].statusCode.name]));
}

/** A subscription with a monitored item of every watched variable; `latest` has each one's last notification. */
async function monitorAll(session) {
  const subscription = ClientSubscription.create(session, {
    requestedPublishingInterval: 50, requestedLifetimeCount: 1200, requestedMaxKeepAliveCount: 20,
    maxNotificationsPerPublish: 0, publishingEnabled: true,
  });
  const latest = {};
  await Promise.all(watched.map((variablePath) => new Promise((resolve, reject) => {
    const item = ClientMonitoredItem.create(subscription,
      { nodeId: `ns=1;s=tessavoServer/${variablePath}`, attributeId: AttributeIds.Value },
      { samplingInterval: 20, queueSize: 1, discardOldest: true }, TimestampsToReturn.Both);
    item.on("changed", (dataValue) => {
      latest[variablePath] = dataValue;
    });
    item.once("initialized", resolve);
    item.once("err", (message) => reject(new Error(`${variablePath}: ${message}`)));
  })));
  return { latest, close: () => subscription.terminate() };
}

/** Waits until both a read and the monitored items give every watched variable the expected status code. */
async function waitForStatuses(session, monitored, expected, ms = 10000) {
  const want = statuses(expected);
  let read;
  let sampled;
  try {
    await h.waitFor("the status codes", async () => {
      read = await readStatuses(session);
      sampled = Object.fromEntries(watched.map((p) => [p, monitored.latest[p]?.statusCode.name]));
      assert.deepEqual(read, want);
      assert.deepEqual(sampled, want);
      return true;
    }, ms);
  } catch (error) {
    assert.deepEqual({ read, sampled }, { read: want, sampled: want });
    throw error;
  }
}

describe("a combined scale beyond what the board holds", { timeout: h.groupTimeout }, () => {
  let server;
  let connection;
  let monitored;

  before(async () => {
    const deployment = await h.makeDeployment();
    server = await deployment.start();
    connection = await h.connect(deployment);
    monitored = await monitorAll(connection.session);
  });

  after(async () => {
    await monitored?.close();
    await connection?.close();
    await server?.stop();
  });

  const cases = [
    { what: "the largest is Good", common: 1, cavity1: largest, cavity2: 1, expected: {} },
    { what: "beyond it, the rotation's tables and combined scale are Uncertain", common: 1, cavity1: 2, cavity2: 1,
      expected: forOutputs("cavity1", beyondBoard, { angleTotal: good }) },
    { what: "a common scale puts both beyond it", common: 1.5, cavity1: 1.5, cavity2: 1.5,
      expected: { ...forOutputs("cavity1", beyondBoard, { angleTotal: good }),
        ...forOutputs("cavity2", beyondBoard, { angleTotal: good }) } },
    { what: "back within it, all are Good", common: 1.5, cavity1: 0.5, cavity2: 0.5, expected: {} },
  ];

  for (const c of cases) {
    test(c.what, async () => {
      const { session } = connection;
      await h.writeDouble(session, h.commonScale, c.common);
      await h.writeDouble(session, "cavity1/scale", c.cavity1);
      await h.writeDouble(session, "cavity2/scale", c.cavity2);
      await h.waitFor("the combined scales", async () =>
        ((await h.readValue(session, "cavity1/scale/total")) === c.common * c.cavity1 &&
          (await h.readValue(session, "cavity2/scale/total")) === c.common * c.cavity2 ? true : undefined));
      await waitForStatuses(session, monitored, c.expected);
    });
  }
});

describe("a board that cannot be opened, until it comes back", { timeout: h.groupTimeout }, () => {
  let server;
  let connection;
  let monitored;
  let boardFile;

  before(async () => {
    const deployment = await h.makeDeployment();
    // DeviceAccess's xdma backend on an ordinary file, "/dev/<path>/user": a board that opens once the file is there.
    const directory = fs.mkdtempSync(path.join(deployment.dir, "..", "board-"));
    boardFile = path.join(directory, "user");
    fs.writeFileSync(deployment.file("devices.dmap"), "board (logicalNameMap?map=board.xlmap)\n" +
      `boardRaw (xdma:..${directory}?map=${deployment.file("board.map")})\n`);
    server = await deployment.start();
    connection = await h.connect(deployment);
    monitored = await monitorAll(connection.session);
  });

  after(async () => {
    await monitored?.close();
    await connection?.close();
    await server?.stop();
  });

  test("its tables and totals are BadNoCommunication, with the values that the board will get", async () => {
    const { session } = connection;
    assert.equal(await h.readValue(session, "Devices/board/status"), 1);
    const boardAway = { ...forOutputs("cavity1", noBoard), ...forOutputs("cavity2", noBoard) };
    await waitForStatuses(session, monitored, boardAway);
    // A table that the application computes meanwhile, also one beyond what the board holds.
    await h.writeDouble(session, "cavity1/scale", 2);
    await h.waitFor("the tables to follow, read and sampled", async () =>
      ((await h.readValue(session, "cavity1/cosineTable"))[0] === 2 &&
        monitored.latest["cavity1/cosineTable"].value.value[0] === 2 ? true : undefined));
    await waitForStatuses(session, monitored, boardAway);
  });

  test("once the board works, they are Good, or Uncertain where the board cannot hold them", async () => {
    const { session } = connection;
    fs.writeFileSync(`${boardFile}.new`, Buffer.alloc(1 << 16));
    fs.renameSync(`${boardFile}.new`, boardFile);
    await h.waitFor("the board to come back", async () =>
      ((await h.readValue(session, "Devices/board/status")) === 0 ? true : undefined), 15000);
    await waitForStatuses(session, monitored, forOutputs("cavity1", beyondBoard, { angleTotal: good }));
    await h.writeDouble(session, "cavity1/scale", 1);
    await waitForStatuses(session, monitored, {});
  });
});

describe("writes of scales and angles that the rotation refuses", { timeout: h.groupTimeout }, () => {
  let server;
  let connection;

  before(async () => {
    const deployment = await h.makeDeployment();
    server = await deployment.start();
    connection = await h.connect(deployment);
  });

  after(async () => {
    await connection?.close();
    await server?.stop();
  });

  test("are BadOutOfRange and change nothing; the smallest and largest finite ones are taken", async () => {
    const { session } = connection;
    await h.writeDouble(session, "cavity1/scale", 0.75);
    await h.writeDouble(session, "cavity1/angle", 15);
    await h.writeDouble(session, h.commonAngle, -5);
    const before = await h.readInstance(session, "cavity1");
    const refused = [
      ...[-1, 0, -0, -1e-300, NaN, Infinity, -Infinity].map((value) => ["cavity1/scale", value]),
      ...[0, NaN].map((value) => [h.commonScale, value]),
      ...[NaN, Infinity, -Infinity].map((value) => ["cavity1/angle", value]),
      [h.commonAngle, -Infinity],
    ];
    for (const [variablePath, value] of refused) {
      assert.equal(await h.writeValue(session, variablePath, DataType.Double, value), "BadOutOfRange",
        `${variablePath} = ${value}`);
    }
    assert.deepEqual(await h.readInstance(session, "cavity1"), before);
    assert.equal(await h.readValue(session, h.commonScale), 1);
    assert.equal(await h.readValue(session, h.commonAngle), -5);

    // What the rotation takes; the server leaves a scale whose tables would overflow to the rotation.
    const taken = [["cavity1/scale", 5e-324], ["cavity1/angle", -1.7976931348623157e308], ["cavity1/scale", 1e308]];
    for (const [variablePath, value] of taken) {
      assert.equal(await h.writeValue(session, variablePath, DataType.Double, value), "Good",
        `${variablePath} = ${value}`);
    }
    await h.waitFor("the rotation to refuse what overflows", async () =>
      ((await h.readValue(session, "cavity1/errorMessage")) === "Combined scaling is out of range." ? true
        : undefined));
  });
});
