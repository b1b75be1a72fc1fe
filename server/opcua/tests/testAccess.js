// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// Who gets a session: only a client with a trusted certificate, over an encrypted channel, with the operator's user
// name and password; the server decides, not the client. And deployments the server must not run: it refuses them at
// start, naming the file and the entry, before it serves anything.

"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const { after, before, describe, test } = require("node:test");

const crypto = require("node:crypto");

const h = require("./deployment.js");

const { MessageSecurityMode, SecurityPolicy, UserTokenType } = h.opcua;

/** Makes the client send an anonymous token in ActivateSession, though the server offers no policy for one. */
function forceAnonymous(client) {
  client.createUserIdentityToken = (context, userIdentity, callback) =>
    callback(null, {
      // The policy id under which the server's access control would accept anonymous tokens.
      userIdentityToken: new h.opcua.AnonymousIdentityToken({ policyId: "open62541-anonymous-policy" }),
      userTokenSignature: {},
    });
}

/** Makes the client open a session over an unencrypted channel, which the server offers for discovery only. */
function forceUnencrypted(client) {
  const find = client.findEndpointForSecurity.bind(client);
  client.findEndpointForSecurity = (securityMode, securityPolicy) =>
    new h.opcua.EndpointDescription({
      ...find(MessageSecurityMode.SignAndEncrypt, SecurityPolicy.Basic256Sha256),
      securityMode,
      securityPolicyUri: securityPolicy,
    });
}

describe("sessions with a server that has a login", { timeout: h.groupTimeout }, () => {
  let server;
  let deployment;

  before(async () => {
    deployment = await h.makeDeployment();
    server = await deployment.start();
  });

  after(() => server?.stop());

  const refused = [
    ["an anonymous session", () => ({
      userIdentity: { type: UserTokenType.Anonymous }, prepare: forceAnonymous,
    }), /BadIdentityTokenInvalid/],
    ["a wrong password", () => ({
      userIdentity: { type: UserTokenType.UserName, userName: "operator", password: `${deployment.password}x` },
    }), /BadUserAccessDenied/],
    ["another user name", () => ({
      userIdentity: { type: UserTokenType.UserName, userName: "admin", password: deployment.password },
    }), /BadUserAccessDenied/],
    ["the right password over an unencrypted channel", () => ({
      securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None, prepare: forceUnencrypted,
    }), /BadSecurityPolicyRejected/],
  ];
  for (const [what, options, status] of refused) {
    test(`${what} is refused`, async () => {
      await assert.rejects(h.connect(deployment, { maxAttempts: 1, ...options() }), status);
    });
  }

  test("a certificate of the client's own making as the user's identity, in place of the password, is refused",
    async () => {
      const own = h.clientIdentity("self-made");
      await assert.rejects(h.connect(deployment, {
        maxAttempts: 1,
        userIdentity: {
          type: UserTokenType.Certificate,
          certificateData: new crypto.X509Certificate(fs.readFileSync(own.certificate)).raw,
          privateKey: crypto.createPrivateKey(fs.readFileSync(own.privateKey)),
        },
      }), /BadIdentityTokenRejected|BadCertificateUntrusted/);
    });

  test("a client certificate that is not in the trust list is refused", async () => {
    await assert.rejects(h.connect(deployment, { maxAttempts: 1, identity: h.clientIdentity("untrusted") }));
    // The server's own verdict, in its log.
    await h.waitFor("the server to log BadCertificateUntrusted", () =>
      (server.output.includes("BadCertificateUntrusted") ? true : undefined));
  });

  for (const policy of ["Basic256Sha256", "Aes256_Sha256_RsaPss"]) {
    test(`the operator's login works over SignAndEncrypt with ${policy}`, async () => {
      const connection = await h.connect(deployment, { securityPolicy: SecurityPolicy[policy] });
      try {
        const { session } = connection;
        const scale = policy.length / 7;
        await h.writeDouble(session, "cavity2/scale", scale);
        const total = scale * (await h.readValue(session, h.commonScale));
        await h.waitFor("cavity2/scale/total to follow", async () =>
          (await h.readValue(session, "cavity2/scale/total")) === total ? true : undefined);
      } finally {
        await connection.close();
      }
    });
  }
});

/** Whether anything accepts a connection on the port of 127.0.0.1. */
function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: "127.0.0.1" });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

describe("deployments the server refuses to run", { timeout: h.groupTimeout }, () => {
  const cases = [
    ["a credentials file that others may read", (d) => fs.chmodSync(d.file("tessavoServer.credentials"), 0o644),
      "tessavoServer.credentials: holds a password, but its group or others may access it (chmod 600)"],
    ["a mapping template that holds a login", (d) => {
      const template = d.file("tessavoServer-opcua.xml");
      fs.writeFileSync(template, fs.readFileSync(template, "utf8")
        .replace("</config>", '  <login username="operator" password="secret"/>\n  </config>'));
    }, "tessavoServer-opcua.xml: holds a <login>"],
    ["a table length that is not a number", (d) => {
      const config = d.file("tessavoServer-config.xml");
      fs.writeFileSync(config, fs.readFileSync(config, "utf8")
        .replace(/(<module name="cavity2">\s*<variable name="tableLength" type="uint32" value=)"16"/, '$1"sixteen"'));
    }, "tessavoServer-config.xml: instance 'cavity2': entry 'tableLength': value 'sixteen'"],
  ];
  for (const [what, spoil, message] of cases) {
    test(`${what}: exit status 1, the file and the entry named, nothing served`, async () => {
      const deployment = await h.makeDeployment();
      spoil(deployment);
      const server = deployment.spawn();
      const exit = await server.waitForExit(30000);
      assert.deepEqual(exit, { code: 1, signal: null }, server.output);
      assert.ok(server.output.includes(`${h.programName}: ${message}`), server.output);
      assert.equal(await listening(deployment.port), false, "nothing listens on the port");
      for (const file of [h.mappingFile, h.persistFile]) {
        assert.ok(!fs.existsSync(deployment.file(file)), `no ${file} left behind`);
      }
      // A refusal after the board was opened leaves its shared memory behind. Opened and closed once more, by a
      // process that exits cleanly, DeviceAccess drops the dead server from its users and removes it.
      await deployment.readBoard();
    });
  }
});
