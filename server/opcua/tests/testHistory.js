// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// The history of the tables and totals, which the deployment's mapping template asks for with its setup "rotations",
// read with HistoryRead as a client reads it: in time order, within the range asked for, page by page, as deep as the
// setup says, with the status codes that reads had. Where the OPC UA stack's circular buffer cannot answer such
// reads (open62541 as released), the server keeps no history and says so at its start.

"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");

const h = require("./deployment.js");

const { AttributeIds } = h.opcua;

const depth = 4;
const leftOut = /tessavoServer-opcua\.xml: keeping no history of the tables and totals: /;
const far = { start: new Date(Date.now() - 24 * 3600e3), end: new Date(Date.now() + 24 * 3600e3) };

/**
 * The history of a variable from `start` to `end` (oldest first where start is the earlier), `perRequest` values a
 * request (0: as many as the server gives), following the continuation points. Resolves to the data values.
 */
async function readHistory(session, variablePath, { start, end, perRequest = 0 } = far) {
  const values = [];
  let continuationPoint;
  do {
    const result = await session.readHistoryValue({ nodeId: `ns=1;s=tessavoServer/${variablePath}`, continuationPoint },
      start, end, { numValuesPerNode: perRequest, returnBounds: false });
    assert.equal(result.statusCode.name, "Good", `history of ${variablePath}`);
    const page = result.historyData.dataValues;
    assert.ok(perRequest === 0 || page.length <= perRequest, `${page.length} values in a page of ${perRequest}`);
    values.push(...page);
    continuationPoint = result.continuationPoint?.length ? result.continuationPoint : undefined;
  } while (continuationPoint);
  return values;
}

/** Waits until the history of a variable is `expected` (as entries() gives it); resolves to its data values. */
async function waitForHistory(session, variablePath, expected) {
  let history;
  try {
    return await h.waitFor(`the history of ${variablePath}`, async () => {
      history = await readHistory(session, variablePath);
      assert.deepEqual(entries(history), expected);
      return history;
    });
  } catch (error) {
    assert.deepEqual(entries(history), expected, variablePath);
    throw error;
  }
}

/** What a history says: the value (a table's first element) and the status code of each entry. */
function entries(dataValues) {
  return dataValues.map((d) => {
    const value = d.value.value;
    return [typeof value === "number" ? value : value[0], d.statusCode.name];
  });
}

describe("the history of the tables and totals", { timeout: h.groupTimeout }, () => {
  let server;
  let connection;
  let boardFile;

  before(async () => {
    const deployment = await h.makeDeployment();
    const template = deployment.file("tessavoServer-opcua.xml");
    fs.writeFileSync(template, fs.readFileSync(template, "utf8").replace("</config>",
      `<historizing><setup name="rotations" buffer_length="${depth}" entries_per_response="2" interval="20"/>` +
      "</historizing></config>"));
    // A board that opens once its file is there (DeviceAccess's xdma backend, "/dev/<path>/user").
    const directory = fs.mkdtempSync(path.join(deployment.dir, "..", "board-"));
    boardFile = path.join(directory, "user");
    fs.writeFileSync(deployment.file("devices.dmap"), "board (logicalNameMap?map=board.xlmap)\n" +
      `boardRaw (xdma:..${directory}?map=${deployment.file("board.map")})\n`);
    server = await deployment.start();
    connection = await h.connect(deployment);
  });

  after(async () => {
    await connection?.close();
    await server?.stop();
  });

  /** Writes the scale and waits until the history of the combined scale ends on it. */
  async function setScale(scale, status = "Good") {
    await h.writeDouble(connection.session, "cavity1/scale", scale);
    await h.waitFor(`the history to end on ${scale}`, async () => {
      const last = entries(await readHistory(connection.session, "cavity1/scale/total")).at(-1);
      return last[0] === scale && last[1] === status ? true : undefined;
    });
  }

  test("follows the values and their status codes, as deep as the setup says, in time order", async (t) => {
    const { session } = connection;
    if (leftOut.test(server.output)) {
      // The OPC UA stack as released: no node historizes.
      assert.equal(server.output.match(new RegExp(leftOut, "g")).length, 1, server.output);
      const historizing = await session.read({ nodeId: "ns=1;s=tessavoServer/cavity1/cosineTable",
        attributeId: AttributeIds.Historizing });
      assert.equal(historizing.value.value, false);
      t.skip("the OPC UA stack's circular history is the release's");
      return;
    }
    assert.doesNotMatch(server.output, leftOut);

    // While the board does not work, then once it does.
    await setScale(0.25, "BadNoCommunication");
    await waitForHistory(session, "cavity1/cosineTable", [[1, "BadNoCommunication"], [0.25, "BadNoCommunication"]]);
    fs.writeFileSync(`${boardFile}.new`, Buffer.alloc(1 << 16));
    fs.renameSync(`${boardFile}.new`, boardFile);
    await h.waitFor("the board to come back, in the history", async () =>
      (entries(await readHistory(session, "cavity1/scale/total")).at(-1)[1] === "Good" ? true : undefined), 15000);
    for (const scale of [0.5, 0.75, 1.25]) {
      await setScale(scale);
    }

    const expected = [[0.25, "Good"], [0.5, "Good"], [0.75, "Good"], [1.25, "Good"]];
    for (const variablePath of ["cavity1/scale/total", "cavity1/cosineTable", "cavity1/sineTable"]) {
      const want = variablePath === "cavity1/sineTable" ? expected.map(() => [0, "Good"]) : expected;
      const history = await waitForHistory(session, variablePath, want);
      const times = history.map((d) => d.sourceTimestamp.getTime());
      assert.ok(times.every((time, i) => i === 0 || time > times[i - 1]), `${variablePath}: ${times}`);
    }
    // cavity1's angle has not changed since the start: its history is its first value and that of the board's return.
    await waitForHistory(session, "cavity1/angle/total", [[0, "BadNoCommunication"], [0, "Good"]]);

    // Page by page, a time range, and newest first.
    const all = await readHistory(session, "cavity1/scale/total");
    const pages = await readHistory(session, "cavity1/scale/total", { ...far, perRequest: 1 });
    assert.deepEqual(entries(pages), entries(all));
    const [, second, third] = all;
    const range = await readHistory(session, "cavity1/scale/total",
      { start: second.sourceTimestamp, end: new Date(third.sourceTimestamp.getTime() + 1) });
    assert.deepEqual(entries(range), [[0.5, "Good"], [0.75, "Good"]]);
    const newestFirst = await readHistory(session, "cavity1/scale/total", { start: far.end, end: far.start });
    assert.deepEqual(entries(newestFirst), entries(all).reverse());

    // A continuation point that the server did not give (its first 8 bytes say how many values to skip).
    const forged = Buffer.alloc(8);
    forged.writeBigUInt64LE(1000n);
    const result = await session.readHistoryValue({ nodeId: "ns=1;s=tessavoServer/cavity1/scale/total",
      continuationPoint: forged }, far.start, far.end, { returnBounds: false });
    assert.equal(result.statusCode.name, "BadContinuationPointInvalid");
    assert.deepEqual(entries(await readHistory(session, "cavity1/scale/total")), entries(all));
  });

  test("is kept of the tables and totals only", async () => {
    const { session } = connection;
    const nodes = ["cavity1/cosineTable", "cavity2/scale/total", "cavity2/angle/total", "cavity1/scale",
      h.commonScale, "Devices/board/status", "cavity1/errorMessage"];
    const historizing = await session.read(nodes.map((variablePath) => ({
      nodeId: `ns=1;s=tessavoServer/${variablePath}`, attributeId: AttributeIds.Historizing,
    })));
    const leftOutByStack = leftOut.test(server.output);
    assert.deepEqual(historizing.map((d) => d.value.value),
      nodes.map((variablePath) => !leftOutByStack && /(Table|total)$/.test(variablePath)));
  });
});
