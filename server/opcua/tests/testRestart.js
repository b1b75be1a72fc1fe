// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// SIGTERM and SIGINT stop the server cleanly, also in the middle of its start, and the next start, without any write,
// publishes exactly what the operator had set before the stop. SIGKILL at any moment of the start leaves nothing
// that stops the next start, and SIGKILL after writes loses none older than 100 ms.

"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { describe, test } = require("node:test");

const h = require("./deployment.js");

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const launcher = fs.realpathSync(process.env.TESSAVO_SERVER_OPCUA);

/**
 * Whether the launcher has handed over to the server: it blocks the stop signals first of all and then replaces itself
 * with the server, a program of its name in another directory, which the blocked signals reach only once it takes
 * them as a clean stop. This stays so until the process ends; the signal masks do not, as the server sets up its own
 * handling (the main thread unblocks SIGTERM once it catches it, and every thread's creation blocks it for a moment).
 */
function handedOver(pid) {
  const program = fs.readlinkSync(`/proc/${pid}/exe`);
  return path.basename(program) === path.basename(launcher) && path.dirname(program) !== path.dirname(launcher);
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

describe("stopping and restarting tessavo-server-opcua", { timeout: h.groupTimeout }, () => {
  test("a stop at any moment of the start is a clean stop", async () => {
    const deployment = await h.makeDeployment();
    // From loading the server's libraries (at once) through building the application to the adapter's start.
    for (const ms of [0, 30, 80, 150, 300, 600]) {
      const server = deployment.spawn();
      await h.waitFor("the launcher to hand over", async () => (handedOver(server.child.pid) ? true : undefined));
      await delay(ms);
      const exit = await server.stop("SIGTERM", 40000);
      assert.deepEqual(exit, { code: 0, signal: null }, `exit after SIGTERM ${ms} ms into the start:\n${server.output}`);
      assert.ok(!fs.existsSync(deployment.file(h.mappingFile)), `no mapping file after a stop ${ms} ms into the start`);
    }
    const server = await deployment.start();
    assert.deepEqual(await server.stop(), { code: 0, signal: null }, server.output);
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

describe("killing tessavo-server-opcua with SIGKILL", { timeout: h.groupTimeout }, () => {
  test("at any moment of its start, the next start serves", async () => {
    const deployment = await h.makeDeployment();
    const random = h.generator(0x5eed1);
    // From the launcher's first moments through the adapter's reading of its mapping to serving (about 0.3 s).
    for (let round = 0; round < 10; ++round) {
      const ms = Math.floor(random() * 450);
      const dying = deployment.spawn();
      await h.waitFor("the launcher to hand over", async () => (handedOver(dying.child.pid) ? true : undefined));
      await delay(ms);
      await dying.stop("SIGKILL");
      const server = await deployment.start();
      assert.doesNotMatch(server.output, /exists already/, `the start after SIGKILL ${ms} ms into the start`);
      assert.deepEqual(await server.stop(), { code: 0, signal: null }, `after SIGKILL ${ms} ms:\n${server.output}`);
      assert.ok(!fs.existsSync(deployment.file(h.mappingFile)), `no mapping file after the round of ${ms} ms`);
    }
  });

  test("the pipe that a start killed while handing over the mapping leaves is removed by the next", async () => {
    const deployment = await h.makeDeployment();
    // What the kernel leaves of the pipe; its content, the password, was never on the disk.
    childProcess.execFileSync("mkfifo", ["-m", "600", deployment.file(h.mappingFile)]);
    const server = await deployment.start();
    assert.match(server.output,
      new RegExp(`${h.programName}: removed ${h.mappingFile}, the named pipe of an earlier start that did not finish`));
    assert.deepEqual(await server.stop(), { code: 0, signal: null }, server.output);
  });

  test("a start that the adapter ends with an exception leaves nothing that stops the next", async () => {
    const deployment = await h.makeDeployment();
    const template = deployment.file("tessavoServer-opcua.xml");
    const good = fs.readFileSync(template, "utf8");
    // Well-formed, so the server passes it on; the adapter throws on the second <server> and ends the process.
    fs.writeFileSync(template, good.replace(/(<server [^>]*\/>)/, "$1<server/>"));
    const dying = deployment.spawn();
    const exit = await dying.waitForExit(30000);
    assert.deepEqual(exit, { code: null, signal: "SIGABRT" }, dying.output);
    assert.match(dying.output, /To many <server>-Tags/);
    assert.ok(!fs.existsSync(deployment.file(h.mappingFile)), "no mapping pipe left behind");
    fs.writeFileSync(template, good);
    const server = await deployment.start();
    assert.deepEqual(await server.stop(), { code: 0, signal: null }, server.output);
  });

  test("after writes and a pause of 150 ms, the restart has every one of them, from a valid settings file",
    async () => {
      const deployment = await h.makeDeployment();
      const random = h.generator(0x5eed2);
      for (let round = 1; round <= 4; ++round) {
        const server = await deployment.start();
        const connection = await h.connect(deployment);
        const written = {
          [h.commonScale]: 1 + round / 7,
          [h.commonAngle]: round * 11.1,
          "cavity1/scale": round / 3,
          "cavity1/angle": -round * 13.3,
          "cavity2/scale": round * Math.PI,
          "cavity2/angle": 170 + round / 9,
        };
        for (const [variablePath, value] of Object.entries(written)) {
          await h.writeDouble(connection.session, variablePath, value);
        }
        // At a random moment of the settings writer's cycle.
        await delay(150 + Math.floor(random() * 50));
        await server.stop("SIGKILL");
        await connection.close().catch(() => {});
        const settings = fs.readFileSync(deployment.file(h.persistFile), "utf8");
        assert.match(settings, /<\/PersistentData>\s*$/, `round ${round}: the settings file is whole`);

        const next = await deployment.start();
        const check = await h.connect(deployment);
        for (const [variablePath, value] of Object.entries(written)) {
          assert.ok(Object.is(await h.readValue(check.session, variablePath), value), `round ${round}: ${variablePath}`);
        }
        await check.close();
        assert.deepEqual(await next.stop(), { code: 0, signal: null }, next.output);
      }
    });

  test("while a client writes, every write acknowledged 100 ms before the kill is kept", async () => {
    const deployment = await h.makeDeployment();
    const random = h.generator(0x5eed3);
    for (let round = 1; round <= 3; ++round) {
      const server = await deployment.start();
      const connection = await h.connect(deployment);
      const acknowledged = []; // [value, time of the acknowledgement]
      let writing = true;
      const writer = (async () => {
        for (let i = 1; writing; ++i) {
          const value = round + i / 4096;
          try {
            await h.writeDouble(connection.session, "cavity1/scale", value);
          } catch {
            return; // the server is gone
          }
          acknowledged.push([value, performance.now()]);
        }
      })();
      await delay(300 + Math.floor(random() * 500));
      const killedAt = performance.now();
      await server.stop("SIGKILL");
      writing = false;
      await writer;
      await connection.close().catch(() => {});

      const next = await deployment.start();
      const check = await h.connect(deployment);
      const restored = await h.readValue(check.session, "cavity1/scale");
      await check.close();
      assert.deepEqual(await next.stop(), { code: 0, signal: null }, next.output);
      // The last of those acknowledged at least 100 ms before the kill, or one acknowledged after it.
      const older = acknowledged.filter(([, time]) => time <= killedAt - 100);
      assert.ok(older.length > 0, `round ${round}: writes before the kill`);
      const kept = acknowledged.findIndex(([value]) => value === restored);
      assert.ok(kept >= older.length - 1,
        `round ${round}: restored ${restored}, but ${older.at(-1)[0]} was acknowledged more than 100 ms before the kill`);
    }
  });
});
