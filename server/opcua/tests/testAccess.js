// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// Who gets a session: only a client with a trusted certificate, over an encrypted channel, with the operator's user
// name and password; the server decides, not the client, and its start says so. And deployments the server must not
// run: it refuses them at start, naming the file and the entry, before it serves anything.

"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");

const crypto = require("node:crypto");

const h = require("./deployment.js");

const { MessageSecurityMode, SecurityPolicy, UserTokenType } = h.opcua;

// A period of validity that has ended.
const past = { notBefore: "20200101000000Z", notAfter: "20210101120000Z" };
const pastDates = "it is valid from 2020-01-01T00:00:00Z to 2021-01-01T12:00:00Z, and it is ";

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
    // One that the operator trusted once, and that has expired since.
    fs.copyFileSync(h.clientIdentity("expired", past).certificateDer, deployment.file("pki/trusted/expired.der"));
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

  test("a trusted client certificate that has expired is named at the start, with its dates, and its client is refused",
    async () => {
      assert.ok(server.output.includes(`${h.programName}: pki/trusted/expired.der: a trusted client certificate that ` +
        `has expired: ${pastDates}`), server.output);
      await assert.rejects(h.connect(deployment, { maxAttempts: 1, identity: h.clientIdentity("expired") }));
      await h.waitFor("the server to log BadCertificateTimeInvalid", () =>
        (server.output.includes("BadCertificateTimeInvalid") ? true : undefined));
    });

  test("its start says what the endpoints offer, and none of the stack's lines that read otherwise", async () => {
    await h.waitFor("the start to say what the endpoints offer", () =>
      (server.output.includes(`${h.programName}: endpoints `) ? true : undefined));
    for (const misleading of [/Unconfigured AccessControl/, /Users have all permissions/,
      /Could not add SecurityPolicy#Ecc/, /No <process_variable_hierarchy>/]) {
      assert.doesNotMatch(server.output, misleading);
    }
    assert.match(server.output, new RegExp(`${h.programName}: serving 2 rotations on port ${deployment.port} after `));

    // What a client's discovery finds, the way the line says it.
    const client = h.opcua.OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
    await client.connect(deployment.endpoint);
    const endpoints = await client.getEndpoints();
    await client.disconnect();
    const policies = [...new Set(endpoints.map((e) => e.securityPolicyUri.split("#")[1]))].sort();
    const modes = [...new Set(endpoints.map((e) => h.opcua.MessageSecurityMode[e.securityMode]))].sort();
    const tokens = new Set(endpoints.flatMap((e) => e.userIdentityTokens.map((t) => UserTokenType[t.tokenType])));
    assert.deepEqual(modes, ["Sign", "SignAndEncrypt"]);
    assert.deepEqual([...tokens].sort(), ["Certificate", "UserName"]);
    assert.ok(server.output.includes(`${h.programName}: endpoints ${policies.join(", ")} with ${modes.join(" and ")}; ` +
      "sessions log in with the user name and password of tessavoServer.credentials or a trusted client " +
      "certificate; anonymous sessions are refused; not offered, as the server's certificate is not of their kind: " +
      "EccNistP256_AesGcm, EccNistP256_ChaChaPoly, EccCurve25519, EccCurve448\n"), server.output);
  });

  test("a second server in the same directory is refused, and the first serves on", async () => {
    const second = deployment.spawn();
    const exit = await second.waitForExit(30000);
    assert.deepEqual(exit, { code: 1, signal: null }, second.output);
    assert.match(second.output, new RegExp(
      `${h.programName}: .*: ${h.programName} \\(process \\d+\\) serves this deployment already; a second server would ` +
      "write over its settings"));
    const connection = await h.connect(deployment);
    await connection.close();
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
  // Refused before anything of the server exists, the board included.
  const beforeTheBoard = [
    ["no server key", (d) => fs.rmSync(d.file("pki/server_key.der")),
      "pki/server_key.der: cannot be opened: No such file or directory"],
    ["no server certificate", (d) => fs.rmSync(d.file("pki/server_cert.der")),
      "pki/server_cert.der: cannot be opened: No such file or directory"],
    ["a server key cut short", (d) => {
      const key = fs.readFileSync(d.file("pki/server_key.der"));
      fs.writeFileSync(d.file("pki/server_key.der"), key.subarray(0, key.length / 2));
    }, "pki/server_key.der: is not a private key in DER or PEM form without a passphrase (is it cut short?)"],
    ["a server certificate cut short", (d) => {
      const certificate = fs.readFileSync(d.file("pki/server_cert.der"));
      fs.writeFileSync(d.file("pki/server_cert.der"), certificate.subarray(0, certificate.length - 10));
    }, "pki/server_cert.der: is not an X.509 certificate in DER or PEM form (is it cut short?)"],
    ["the key of another certificate", (d) => {
      h.openssl(["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-outform", "DER",
        "-out", d.file("pki/server_key.der")]);
    }, "pki/server_key.der: is not the private key of the certificate pki/server_cert.der: clients could open no " +
      "secure channel"],
    ["an expired server certificate", (d) => {
      const expired = h.makeCertificate(path.dirname(d.dir), "expired", "/CN=tessavoServer", "DNS:localhost", past);
      fs.copyFileSync(expired.certificateDer, d.file("pki/server_cert.der"));
      fs.copyFileSync(expired.privateKeyDer, d.file("pki/server_key.der"));
    }, `pki/server_cert.der: has expired: ${pastDates}`],
    ["a <security> that names no key", (d) => {
      const template = d.file("tessavoServer-opcua.xml");
      fs.writeFileSync(template, fs.readFileSync(template, "utf8").replace(/ privatekey="[^"]*"/, ""));
    }, "tessavoServer-opcua.xml: <security> names no privatekey file (attribute privatekey)"],
    ["a mapping file of the operator's", (d) => fs.writeFileSync(d.file(h.mappingFile), "<uamapping/>"),
      `${h.mappingFile}: exists already; the server hands the adapter its mapping at every start from ` +
      "tessavoServer-opcua.xml, so move its settings there and remove it"],
  ];
  for (const [what, spoil, message] of beforeTheBoard) {
    cases.push([what, spoil, message, { boardUntouched: true }]);
  }
  for (const [what, spoil, message, { boardUntouched = false } = {}] of cases) {
    test(`${what}: exit status 1, the file and the entry named, nothing served`, async () => {
      const deployment = await h.makeDeployment();
      const hadMapping = fs.existsSync(deployment.file(h.mappingFile));
      spoil(deployment);
      const operatorsMapping = !hadMapping && fs.existsSync(deployment.file(h.mappingFile));
      const segments = h.boardSegments();
      const server = deployment.spawn();
      const exit = await server.waitForExit(30000);
      assert.deepEqual(exit, { code: 1, signal: null }, server.output);
      assert.ok(server.output.includes(`${h.programName}: ${message}`), server.output);
      assert.equal(await listening(deployment.port), false, "nothing listens on the port");
      assert.equal(fs.existsSync(deployment.file(h.mappingFile)), operatorsMapping,
        operatorsMapping ? "the operator's mapping file left as it is" : "no mapping file left behind");
      assert.ok(!fs.existsSync(deployment.file(h.persistFile)), `no ${h.persistFile} left behind`);
      if (boardUntouched) {
        assert.deepEqual(h.leftBoardSegments(segments), [], "no board in shared memory left behind");
        return;
      }
      // A refusal after the board was opened leaves its shared memory behind. Opened and closed once more, by a
      // process that exits cleanly, DeviceAccess drops the dead server from its users and removes it.
      await deployment.readBoard();
    });
  }
});
