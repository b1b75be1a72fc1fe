// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// Eight servers of 32 rotations each, generated as a user generates a station's deployment, as users scale out: one
// client program sets the common calibration on each of them through OPC UA, and every instance of every server
// follows on its own inputs, over OPC UA and on its server's board.

"use strict";

const { after, before, describe, test } = require("node:test");

const h = require("./deployment.js");

const fleetSize = 8;
const rotations = Array.from({ length: 32 }, (_, r) => ({
  name: `cavity${r + 1}`, tableLength: 16, phaseStep: 22.5, sineFactor: 1, useCommonCalibration: true,
}));

describe("a fleet of servers", { timeout: h.groupTimeout }, () => {
  const members = [];

  before(async () => {
    await Promise.all(Array.from({ length: fleetSize }, async (_, index) => {
      const deployment = await h.makeDeployment({ rotations });
      const member = { deployment, own: {} };
      members[index] = member;
      member.server = await deployment.start();
      member.connection = await h.connect(deployment);
    }));
  });

  after(async () => {
    await Promise.all(members.map(async (member) => {
      await member.connection?.close();
      await member.server?.stop();
    }));
  });

  test("one client sets the common calibration on all of them; every instance follows", async () => {
    // Each server's instances get inputs of their own first, so that a server that followed another's would show.
    await Promise.all(members.map(async (member, index) => {
      for (const [r, rotation] of rotations.entries()) {
        member.own[rotation.name] = { scale: 0.5 + index / 4 + r / 64, angle: 40 * index - 5 * r };
        await h.writeDouble(member.connection.session, `${rotation.name}/scale`, member.own[rotation.name].scale);
        await h.writeDouble(member.connection.session, `${rotation.name}/angle`, member.own[rotation.name].angle);
      }
    }));
    for (const common of [{ scale: 1.25, angle: 30 }, { scale: 0.1, angle: -150.5 }]) {
      for (const member of members) {
        await h.writeDouble(member.connection.session, h.commonScale, common.scale);
        await h.writeDouble(member.connection.session, h.commonAngle, common.angle);
      }
      await Promise.all(members.map(async (member) => {
        const references = await h.referenceTablesOfAll(rotations, member.own, common);
        const states = {};
        for (const rotation of rotations) {
          states[rotation.name] = await h.waitForTables(member.connection.session, rotation.name,
            references[rotation.name]);
        }
        await h.waitForBoard(member.deployment, states);
      }));
    }
  });
});
