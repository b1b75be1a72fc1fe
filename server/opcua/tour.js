// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// The walk through a tessavo-server-opcua deployment that scripts/server-demo.sh gives: starts the server in the deployment,
// logs in over SignAndEncrypt with the deployment's credentials, lists the rotations, sets a common calibration and a
// bad scale, shows what the server publishes and what the board holds, and stops the server with SIGTERM.
//
// Usage: node tour.js SERVER READBOARD DEPLOYMENT CLIENT_PKI
// CLIENT_PKI holds the client's client_cert.pem and client_key.pem, whose DER form is in the deployment's trust list.

"use strict";

const childProcess = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const opcua = require("node-opcua");

opcua.setLogLevel(opcua.LogLevel.Error);

if (process.argv.length !== 6) {
  console.error("Usage: node tour.js SERVER READBOARD DEPLOYMENT CLIENT_PKI");
  process.exit(2);
}
// The server runs in the deployment, so every path is taken from here first.
const [serverProgram, readBoardProgram, deployment, clientPki] = process.argv.slice(2).map((arg) => path.resolve(arg));

const file = (name) => path.join(deployment, name);
const port = fs.readFileSync(file("tessavoServer-opcua.xml"), "utf8").match(/ port="(\d+)"/)[1];
const endpoint = `opc.tcp://127.0.0.1:${port}`;
const nodeId = (variablePath) => `ns=1;s=tessavoServer/${variablePath}`;

function step(title) {
  console.log(`\n== ${title}`);
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let server;
let serverOutput = "";
let serverExit = null;

function startServer() {
  // A process group of its own for the signals, and setpriv has the kernel kill the server should the tour die first.
  server = childProcess.spawn("setpriv", ["--pdeathsig", "KILL", "--", serverProgram],
    { cwd: deployment, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  for (const stream of [server.stdout, server.stderr]) {
    stream.setEncoding("utf8").on("data", (chunk) => {
      serverOutput += chunk;
    });
  }
  return new Promise((resolve) => {
    server.once("close", (code, signal) => {
      serverExit = { code, signal };
      resolve(serverExit);
    });
  });
}

async function connect() {
  const [username, password] = fs.readFileSync(file("tessavoServer.credentials"), "utf8").split("\n");
  const certificateManager = new opcua.OPCUACertificateManager({
    rootFolder: path.join(clientPki, "store"),
    automaticallyAcceptUnknownCertificate: false,
  });
  await certificateManager.initialize();
  await certificateManager.trustCertificate(fs.readFileSync(file("pki/server_cert.der")));
  const client = opcua.OPCUAClient.create({
    applicationName: "tessavo-server-demo",
    applicationUri: "urn:tessavo:server-demo",
    certificateFile: path.join(clientPki, "client_cert.pem"),
    privateKeyFile: path.join(clientPki, "client_key.pem"),
    clientCertificateManager: certificateManager,
    securityMode: opcua.MessageSecurityMode.SignAndEncrypt,
    securityPolicy: opcua.SecurityPolicy.Basic256Sha256,
    // The server announces its host name; the demo keeps to the loopback address.
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0 },
  });
  for (let attempt = 1; ; ++attempt) {
    try {
      await client.connect(endpoint);
      const session = await client.createSession({ type: opcua.UserTokenType.UserName, userName: username, password });
      return { client, session, username };
    } catch (error) {
      await client.disconnect();
      if (serverExit || attempt === 100) {
        throw new Error(`no session with tessavo-server-opcua: ${error.message}\n${serverOutput}`);
      }
      await delay(200);
    }
  }
}

async function read(session, variablePath) {
  const dataValue = await session.read({ nodeId: nodeId(variablePath) });
  if (dataValue.statusCode.name !== "Good") {
    throw new Error(`read of ${variablePath}: ${dataValue.statusCode.name}`);
  }
  return dataValue.value.value;
}

async function write(session, variablePath, value) {
  const status = await session.write({
    nodeId: nodeId(variablePath),
    attributeId: opcua.AttributeIds.Value,
    value: { value: { dataType: opcua.DataType.Double, value } },
  });
  console.log(`  write ${variablePath} = ${value}: ${status.name}`);
}

async function showTotals(session, names) {
  for (const name of names) {
    const value = (variable) => read(session, `${name}/${variable}`);
    console.log(`  ${name}: scale ${await value("scale")}, angle ${await value("angle")} -> scale/total ` +
      `${await value("scale/total")}, angle/total ${await value("angle/total")}`);
    console.log(`  ${" ".repeat(name.length)}  errorMessage: "${await value("errorMessage")}"`);
  }
}

const shown = 4;
const number = (value, width) => String(Number(value.toPrecision(9))).padStart(width);

async function tour() {
  step(`Start tessavo-server-opcua in ${deployment}`);
  const exited = startServer();
  const { client, session, username } = await connect();

  step(`Log in over SignAndEncrypt (Basic256Sha256) at ${endpoint}`);
  console.log(`  session as "${username}", the password from tessavoServer.credentials`);

  step("The rotations of tessavoServer-config.xml, as the server publishes them");
  const folders = await session.browse(nodeId("RotationsDir"));
  const names = folders.references.map((reference) => reference.browseName.name);
  for (const name of names) {
    const entries = [];
    for (const entry of ["tableLength", "phaseStep", "sineFactor", "useCommonCalibration", "initialScale", "initialAngle"]) {
      entries.push(`${entry} ${await read(session, `Rotations/${name}/${entry}`)}`);
    }
    console.log(`  ${name}: ${entries.join(", ")}`);
  }

  step("A new deployment: the first settings of its configuration, valid, so no rotation has a message");
  await showTotals(session, names);

  step("Set the common calibration (scale 1.5, angle 30) and each rotation's own inputs");
  await write(session, "Configuration/CommonCalibration/scale", 1.5);
  await write(session, "Configuration/CommonCalibration/angle", 30);
  const ownInputs = [[0.5, 10], [1.25, -20]];
  for (const [index, name] of names.entries()) {
    const [scale, angle] = ownInputs[index % ownInputs.length];
    await write(session, `${name}/scale`, scale);
    await write(session, `${name}/angle`, angle);
  }
  await delay(300);
  await showTotals(session, names);

  step(`A bad scale: ${names[0]}/scale = -1 is rejected and replaced by the last accepted value`);
  await write(session, `${names[0]}/scale`, -1);
  await delay(300);
  await showTotals(session, names);

  step(`The first ${shown} elements of each rotation's tables over OPC UA (float32)`);
  const tables = {};
  for (const name of names) {
    tables[name] = {
      cosine: await read(session, `${name}/cosineTable`),
      sine: await read(session, `${name}/sineTable`),
    };
    console.log(`  ${name}\n    index   cosineTable     sineTable`);
    for (let i = 0; i < shown; ++i) {
      const { cosine, sine } = tables[name];
      console.log(`    ${String(i).padStart(5)}  ${number(cosine[i], 12)}  ${number(sine[i], 12)}`);
    }
  }
  await session.close();
  await client.disconnect();

  step("The board's registers, read by readBoard in a process of its own: raw 18-bit words and their values");
  const board = JSON.parse(childProcess.execFileSync(readBoardProgram, [file("devices.dmap"), "boardRaw", "--json"],
    { encoding: "utf8" }));
  for (const [register, { raw, value }] of Object.entries(board)) {
    const [, name, table] = register.match(/^\/ROTATION\/(\w+)_(COSINE|SINE)$/) ?? [];
    const rotation = names.find((n) => n.toUpperCase() === name);
    console.log(`  ${register}\n    index      raw        value  OPC UA float`);
    for (let i = 0; i < shown; ++i) {
      const opcuaValue = rotation ? number(tables[rotation][table.toLowerCase()][i], 12) : "";
      const word = `0x${raw[i].toString(16).padStart(5, "0")}`;
      console.log(`    ${String(i).padStart(5)}  ${word}  ${number(value[i], 11)}  ${opcuaValue}`);
    }
  }

  step("Stop tessavo-server-opcua with SIGTERM");
  const started = Date.now();
  process.kill(-server.pid, "SIGTERM");
  const timeout = delay(10000).then(() => null);
  const exit = await Promise.race([exited, timeout]);
  if (!exit) {
    throw new Error("tessavo-server-opcua did not stop within 10 s of SIGTERM");
  }
  console.log(`  exit status ${exit.code ?? `signal ${exit.signal}`} after ${Date.now() - started} ms; it said last:`);
  for (const line of serverOutput.trimEnd().split("\n").slice(-2)) {
    console.log(`    ${line}`);
  }
  const mapping = fs.existsSync(file("tessavoServer_mapping.xml")) ? "is still there" : "is gone";
  const settings = fs.existsSync(file("tessavoServer.persist")) ? "holds the settings for the next start"
    : "was not written";
  console.log(`  tessavoServer_mapping.xml ${mapping}; tessavoServer.persist ${settings}`);
  return exit.code === 0 ? 0 : 1;
}

tour().then(
  (status) => process.exit(status),
  (error) => {
    console.error(`tour: ${error.message}`);
    process.exit(1);
  },
);
