// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// The operator's settings are kept on disk, or Settings/status says that they are not. A second server of any kind in
// the deployment is refused, naming this one, which serves on and keeps its settings. Entries of the settings file
// that cannot be used are reported with the variable and the value, the file as it was is kept beside it, and the
// inputs start at the configuration's initial values. A settings file that cannot be written while the server serves
// is Settings/status 1 with the reason until it can be written again, and a stop while settings in force are not on
// disk says so and fails.

"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { describe, test } = require("node:test");

const h = require("./deployment.js");

const rotation = (name, initial = {}) => ({
  name, tableLength: 16, phaseStep: 22.5, sineFactor: 1, useCommonCalibration: true, ...initial,
});

/** The lines of a server's output. */
const lines = (server) => server.output.split("\n");

describe("the settings file of tessavo-server-opcua", { timeout: h.groupTimeout }, () => {
  test("a second server of any kind is refused, and the first serves on and keeps its settings", async (t) => {
    const deployment = await h.makeDeployment();
    let first = await deployment.start();
    t.after(() => first.stop("SIGKILL"));
    let connection = await h.connect(deployment);
    await h.writeDouble(connection.session, "cavity1/angle", 28.11);
    const claimed = `${fs.realpathSync(deployment.dir)}: ${h.programName} (process ${first.child.pid}) serves this ` +
      "deployment already; a second server would write over its settings";
    for (const program of h.builtServers()) {
      const second = deployment.spawn({ program });
      assert.deepEqual(await second.waitForExit(30000), { code: 1, signal: null }, second.output);
      assert.ok(lines(second).includes(`${path.basename(program)}: ${claimed}`), second.output);
    }

    // Unharmed: it takes a setting, its tables reach the board, and both settings come back after a restart.
    await h.writeDouble(connection.session, "cavity1/scale", 1.7);
    const reference = await h.referenceTables(deployment.rotations[0], { scale: 1.7, angle: 28.11 });
    const state = await h.waitForTables(connection.session, "cavity1", reference);
    await h.waitForBoard(deployment, { cavity1: state });
    await connection.close();
    assert.deepEqual(await first.stop(), { code: 0, signal: null }, first.output);
    first = await deployment.start();
    connection = await h.connect(deployment);
    assert.equal(await h.readValue(connection.session, "cavity1/scale"), 1.7);
    assert.equal(await h.readValue(connection.session, "cavity1/angle"), 28.11);
    await connection.close();
    assert.deepEqual(await first.stop(), { code: 0, signal: null }, first.output);
  });

  test("entries that cannot be used are reported, the file is kept, and the inputs take their initial values",
    async (t) => {
      // cavity1 starts at 0.75 and 5 degrees, so that its initial settings differ from any default.
      const deployment = await h.makeDeployment({
        rotations: [rotation("cavity1", { initialScale: 0.75, initialAngle: 5 }), rotation("cavity2")],
      });
      const original = h.settingsText({
        "/cavity1/scale": ["int32", ["2"]],
        "/cavity1/angle": ["float64", ["nan"]],
        "/cavity2/scale": ["float64", ["0"]],
        "/cavity2/angle": ["float64", ["12.5"]],
        // Beyond its drive limit: taken, as a client's write is.
        [`/${h.commonScale}`]: ["float64", ["2.5"]],
        "/x/y": ["float64", ["1.5"]],
      });
      fs.writeFileSync(deployment.file(h.persistFile), original);
      const server = await deployment.start();
      t.after(() => server.stop("SIGKILL"));
      const fileLine = `${h.programName}: ${h.persistFile}: `;
      const keptAs = `${fileLine}the file as it was is kept as `;
      const kept = await h.waitFor("the file to be kept", async () => {
        const found = lines(server).filter((line) => line.startsWith(keptAs)).map((line) => line.slice(keptAs.length));
        return found.length > 0 ? found : undefined;
      });
      const unusable = "; the server starts as if the file held none";
      const reports = lines(server).filter((line) => line.startsWith(`${fileLine}variable `))
        .map((line) => line.slice(fileLine.length));
      assert.deepEqual(reports.sort(), [
        `variable '/cavity1/angle' = 'nan' (float64) cannot be used: the input takes a finite number${unusable}`,
        `variable '/cavity1/scale' = '2' (int32) cannot be used: the input takes a double${unusable}`,
        `variable '/cavity2/scale' = '0' (float64) cannot be used: a scale is above 0${unusable}`,
        "variable '/x/y' = '1.5' (float64) is no setting of this server's application, which drops it",
      ], server.output);
      assert.equal(kept.length, 1);
      assert.ok(kept[0].startsWith(`${h.persistFile}.unusable-`), kept[0]);
      assert.equal(fs.readFileSync(deployment.file(kept[0]), "utf8"), original);

      const initial = {
        "cavity1/scale": 0.75, "cavity1/angle": 5, "cavity2/scale": 1, "cavity2/angle": 12.5, [h.commonScale]: 2.5,
      };
      const connection = await h.connect(deployment);
      for (const [variablePath, value] of Object.entries(initial)) {
        assert.equal(await h.readValue(connection.session, variablePath), value, variablePath);
      }
      h.assertPublishes(await h.readInstance(connection.session, "cavity1"),
        await h.referenceTables(deployment.rotations[0], { scale: 0.75, angle: 5, commonScale: 2.5 }), "cavity1");
      assert.equal(await h.readValue(connection.session, "cavity2/errorMessage"), "");
      await connection.close();
      const written = await h.waitFor("the settings file rewritten", async () => {
        const entries = h.readSettings(deployment.file(h.persistFile));
        return "/x/y" in entries ? undefined : entries;
      });
      for (const [variablePath, value] of Object.entries(initial)) {
        assert.deepEqual(written[`/${variablePath}`], ["float64", [String(value)]], variablePath);
      }
      assert.deepEqual(await server.stop(), { code: 0, signal: null }, server.output);
    });

  test("a settings file that cannot be written is Settings/status 1 until it can, and a stop without it fails",
    async (t) => {
      const deployment = await h.makeDeployment();
      let server = await deployment.start({ privateDirectory: true });
      t.after(() => server.stop("SIGKILL"));
      let connection = await h.connect(deployment);
      const session = connection.session;
      const settingsStatus = async () => [await h.readValue(session, "Settings/status"),
        await h.readValue(session, "Settings/status_message")];
      const onDisk = (angle) =>
        h.readSettings(deployment.file(h.persistFile))["/cavity1/angle"][1][0] === String(angle);
      const waitForStatus = (what, status) => h.waitFor(what, async () =>
        ((await h.readValue(session, "Settings/status")) === status ? true : undefined));
      assert.deepEqual(await settingsStatus(), [0, ""]);
      await h.writeDouble(session, "cavity1/angle", 1.25);
      await h.waitFor("the angle on disk", async () => (onDisk(1.25) ? true : undefined));

      const why = `${h.persistFile}.new: cannot be written: open: Read-only file system`;
      const fault = `${h.programName}: ${why}; the last settings that reached it stay in force on disk`;
      server.setReadOnly(true);
      for (const angle of [2.5, 3.5]) {
        await h.writeDouble(session, "cavity1/angle", angle);
      }
      await waitForStatus("the fault", 1);
      assert.deepEqual(await settingsStatus(), [1, why]);
      assert.ok(lines(server).includes(fault), server.output);
      assert.ok(onDisk(1.25), "the last settings that reached the disk stay there");
      assert.ok(!fs.existsSync(deployment.file(`${h.persistFile}.new`)), "no partial file left");

      server.setReadOnly(false);
      await waitForStatus("the settings on disk again", 0);
      assert.deepEqual(await settingsStatus(), [0, ""]);
      assert.ok(lines(server).includes(`${h.programName}: ${h.persistFile}: written again`), server.output);
      assert.ok(onDisk(3.5));

      server.setReadOnly(true);
      await h.writeDouble(session, "cavity1/angle", 4.5);
      await waitForStatus("the fault", 1);
      await connection.close();
      assert.deepEqual(await server.stop(), { code: 1, signal: null }, server.output);
      const stopping = `${h.programName}: stopping with settings in force that are not on disk: ${why}`;
      assert.ok(lines(server).includes(stopping), server.output);
      assert.equal(lines(server).filter((line) => line === fault).length, 2,
        "one report for each time that the settings cannot be written");
      assert.ok(onDisk(3.5));
      assert.ok(!fs.existsSync(deployment.file(`${h.persistFile}.new`)), "no partial file left");

      // What came back is what reached the disk; a stop with every setting on disk is a clean one.
      server = await deployment.start();
      connection = await h.connect(deployment);
      assert.equal(await h.readValue(connection.session, "cavity1/angle"), 3.5);
      await connection.close();
      assert.deepEqual(await server.stop(), { code: 0, signal: null }, server.output);
    });
});
