// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// What the end-to-end tests share: a deployment of tessavo-server-opcua in a temporary directory (the example's files, a
// free port, a server certificate, a credentials file with a random password, the test client's certificate in the
// trust list), the server run as its own process group, OPC UA sessions over 127.0.0.1, the board read by readBoard
// and the reference tables of the tessavo tool. Whatever a test process started or created is stopped and removed
// when it exits, also after a failure, a timeout or a signal.

"use strict";

const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { after } = require("node:test");
const { promisify } = require("node:util");

const opcua = require("node-opcua");

// The client's warnings (a refused connection while the server starts, for one) would bury the tests' output.
opcua.setLogLevel(opcua.LogLevel.Error);

const execFile = promisify(childProcess.execFile);

function fromEnvironment(name) {
  const value = process.env[name];
  if (!value) {
    throw new Error(`${name} is not set: run the tests through CTest`);
  }
  return value;
}

const programs = {
  server: fromEnvironment("TESSAVO_SERVER_OPCUA"),
  readBoard: fromEnvironment("TESSAVO_READ_BOARD"),
  tool: fromEnvironment("TESSAVO_TOOL"),
  example: fromEnvironment("TESSAVO_SERVER_EXAMPLE"),
};

const rootFolder = "tessavoServer";
const mappingFile = "tessavoServer_mapping.xml";
const persistFile = "tessavoServer.persist";
const username = "operator";
const errorText = "Scaling must be a positive number.";
// A group that takes longer fails and cleans up, before CTest's timeout of 300 s kills the test process.
const groupTimeout = 240000;

/** The node of a process variable, by its path without the leading "/". */
function nodeId(variablePath) {
  return `ns=1;s=${rootFolder}/${variablePath}`;
}

// Everything this process started or created, for the clean-up at its exit.
const liveServers = new Set();
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "tessavo-opcua-"));

function removeSharedMemory(names) {
  for (const name of names) {
    for (const file of [name, `sem.${name}`]) {
      fs.rmSync(path.join("/dev/shm", file), { force: true });
    }
  }
}

function cleanUpNow() {
  for (const server of liveServers) {
    server.signalGroup("SIGKILL");
    removeSharedMemory(server.sharedMemory);
  }
  liveServers.clear();
  fs.rmSync(scratch, { recursive: true, force: true });
}

process.on("exit", cleanUpNow);
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.once(signal, () => {
    cleanUpNow();
    process.kill(process.pid, signal);
  });
}

function openssl(args) {
  // node-opcua's key loading restores an unset OPENSSL_CONF as the text "undefined", which openssl cannot open.
  const env = { ...process.env };
  if (env.OPENSSL_CONF === "undefined") {
    delete env.OPENSSL_CONF;
  }
  childProcess.execFileSync("openssl", args, { env, stdio: ["ignore", "ignore", "pipe"] });
}

/**
 * A self-signed certificate as the README tells operators to make one; PEM and DER files in `dir`. Valid for ten years
 * from now, or with `validity` from its notBefore to its notAfter (each YYYYMMDDHHMMSSZ).
 */
function makeCertificate(dir, name, subject, subjectAltName, validity) {
  const files = {
    certificate: path.join(dir, `${name}_cert.pem`),
    privateKey: path.join(dir, `${name}_key.pem`),
    certificateDer: path.join(dir, `${name}_cert.der`),
    privateKeyDer: path.join(dir, `${name}_key.der`),
  };
  const request = ["-newkey", "rsa:2048", "-sha256", "-nodes", "-subj", subject,
    "-addext", `subjectAltName=${subjectAltName}`,
    "-addext", "keyUsage=digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign",
    "-addext", "extendedKeyUsage=serverAuth,clientAuth",
    "-keyout", files.privateKey];
  if (!validity) {
    openssl(["req", "-x509", "-days", "3650", ...request, "-out", files.certificate]);
  } else {
    // req makes certificates valid from now on only; ca signs the request with its own key, for the period given.
    const ca = fs.mkdtempSync(path.join(dir, `${name}-ca-`));
    const file = (caFile) => path.join(ca, caFile);
    fs.writeFileSync(file("index.txt"), "");
    fs.writeFileSync(file("serial"), "01\n");
    fs.writeFileSync(file("ca.cnf"), `[ca]\ndefault_ca = selfSigned\n[selfSigned]\ndatabase = ${file("index.txt")}\n` +
      `new_certs_dir = ${ca}\nserial = ${file("serial")}\ndefault_md = sha256\npolicy = anyName\n` +
      "copy_extensions = copyall\n[anyName]\ncommonName = supplied\n");
    openssl(["req", "-new", ...request, "-out", file("request.pem")]);
    openssl(["ca", "-batch", "-notext", "-selfsign", "-config", file("ca.cnf"), "-keyfile", files.privateKey,
      "-in", file("request.pem"), "-startdate", validity.notBefore, "-enddate", validity.notAfter,
      "-out", files.certificate]);
  }
  openssl(["x509", "-in", files.certificate, "-outform", "DER", "-out", files.certificateDer]);
  openssl(["pkey", "-in", files.privateKey, "-outform", "DER", "-out", files.privateKeyDer]);
  return files;
}

const clientApplicationUri = "urn:tessavo:opcua-tests";
const clientIdentities = new Map();

/**
 * The certificate a test client presents; "trusted" is the one every deployment puts in its trust list. `validity` as
 * makeCertificate() takes it, for the first call with the name.
 */
function clientIdentity(name = "trusted", validity = undefined) {
  if (!clientIdentities.has(name)) {
    const dir = fs.mkdtempSync(path.join(scratch, `client-${name}-`));
    clientIdentities.set(name, makeCertificate(dir, "client", `/CN=tessavo-opcua-tests-${name}`,
      `URI:${clientApplicationUri},DNS:localhost`, validity));
  }
  return clientIdentities.get(name);
}

let certificateManager;
const liveClients = new Set();

// Whatever a failed or timed-out test left connected goes at the end, so that the process can exit.
after(async () => {
  for (const client of liveClients) {
    await client.disconnect().catch(() => {});
  }
  await certificateManager?.dispose();
});

/** The client's certificate store: it trusts exactly the servers of this process's deployments. */
async function clientCertificateManager() {
  if (!certificateManager) {
    certificateManager = new opcua.OPCUACertificateManager({
      rootFolder: path.join(scratch, "client-pki"),
      automaticallyAcceptUnknownCertificate: false,
    });
    await certificateManager.initialize();
  }
  return certificateManager;
}

const portsHandedOut = new Set();

/**
 * A port nobody listens on now, on any interface (the adapter binds them all), and not handed out before by this
 * process. open62541 binds with SO_REUSEPORT, so a second server on a port would not fail: it would share the port.
 */
async function freePort() {
  for (;;) {
    const port = await new Promise((resolve, reject) => {
      const probe = net.createServer();
      probe.once("error", reject);
      probe.listen({ port: 0, host: "::" }, () => {
        const { port: found } = probe.address();
        probe.close(() => resolve(found));
      });
    });
    if (!portsHandedOut.has(port)) {
      portsHandedOut.add(port);
      return port;
    }
  }
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `probe` until it returns something other than undefined; fails with `what` and the last error after `ms`. */
async function waitFor(what, probe, ms = 10000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined) {
        return value;
      }
      last = undefined;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${ms} ms waiting for ${what}${last ? `: ${last.message}` : ""}`);
    }
    await delay(50);
  }
}

const rotationsModule = /<module name="Rotations">([\s\S]*?)\n {2}<\/module>/;

/** The instances that a configuration file runs, from its "Rotations" module. */
function rotationsOf(config) {
  const modules = config.match(rotationsModule)[1].matchAll(/<module name="(\w+)">([\s\S]*?)<\/module>/g);
  return Array.from(modules, ([, name, entries]) => {
    const entry = (key) => entries.match(new RegExp(`name="${key}"[^>]*value="([^"]*)"`))[1];
    return {
      name,
      tableLength: Number(entry("tableLength")),
      phaseStep: Number(entry("phaseStep")),
      sineFactor: Number(entry("sineFactor")),
      useCommonCalibration: entry("useCommonCalibration") === "true",
    };
  });
}

const exampleRotations = rotationsOf(fs.readFileSync(path.join(programs.example, "tessavoServer-config.xml"), "utf8"));

/**
 * A deployment directory: the example's files, the server's port rewritten to a free one, pki/ with a new server
 * certificate and the trusted client's certificate, and the credentials file (chmod 600, random password). With
 * `rotations`, the configuration and the board hold these instances instead of the example's, as `tessavo deployment`
 * writes them (with their initialScale and initialAngle, or 1 and 0).
 */
async function makeDeployment({ rotations } = {}) {
  const parent = fs.mkdtempSync(path.join(scratch, "deployment-"));
  const dir = path.join(parent, "deployment");
  if (rotations) {
    const list = path.join(parent, "rotations.csv");
    fs.writeFileSync(list, rotations.map((r) =>
      `${r.name},${r.tableLength},${r.phaseStep},${r.sineFactor},${r.useCommonCalibration},` +
      `${r.initialScale ?? 1},${r.initialAngle ?? 0}\n`).join(""));
    await execFile(programs.tool, ["deployment", "--rotations", list, "--example", programs.example, dir]);
  } else {
    fs.cpSync(programs.example, dir, { recursive: true });
  }
  const file = (name) => path.join(dir, name);
  for (const folder of ["trusted", "blocked", "issuers"]) {
    fs.mkdirSync(file(`pki/${folder}`), { recursive: true });
  }
  const host = os.hostname();
  const server = makeCertificate(fs.mkdtempSync(path.join(scratch, "server-cert-")), "server",
    `/CN=tessavoServer@${host}`, `URI:urn:${host}:ChimeraTK:tessavoServer,DNS:${host},DNS:localhost,IP:127.0.0.1`);
  fs.copyFileSync(server.certificateDer, file("pki/server_cert.der"));
  fs.copyFileSync(server.privateKeyDer, file("pki/server_key.der"));
  fs.chmodSync(file("pki/server_key.der"), 0o600);
  fs.copyFileSync(clientIdentity().certificateDer, file("pki/trusted/opcua-tests.der"));
  await (await clientCertificateManager()).trustCertificate(fs.readFileSync(server.certificateDer));

  const password = crypto.randomBytes(18).toString("base64url");
  fs.writeFileSync(file("tessavoServer.credentials"), `${username}\n${password}\n`, { mode: 0o600 });
  fs.chmodSync(file("tessavoServer.credentials"), 0o600);

  const deployment = new Deployment(dir, rotations ?? exampleRotations, password);
  deployment.setPort(await freePort());
  return deployment;
}

class Deployment {
  constructor(dir, rotations, password) {
    this.dir = dir;
    this.rotations = rotations;
    this.password = password;
  }

  file(name) {
    return path.join(this.dir, name);
  }

  setPort(port) {
    this.port = port;
    const template = this.file("tessavoServer-opcua.xml");
    fs.writeFileSync(template, fs.readFileSync(template, "utf8").replace(/ port="\d+"/, ` port="${port}"`));
  }

  get endpoint() {
    return `opc.tcp://127.0.0.1:${this.port}`;
  }

  /** Runs the server in the deployment, without waiting for anything; `options` as ServerProcess takes them. */
  spawn(options = {}) {
    return new ServerProcess(this.dir, options);
  }

  /** Runs the server in the deployment until it accepts a session; another free port if this one was taken. */
  async start(options = {}) {
    for (let attempt = 1; ; ++attempt) {
      const server = this.spawn(options);
      const portTaken = () => server.output.includes("Error binding the socket");
      try {
        await waitFor(`tessavo-server-opcua on ${this.endpoint} to accept a session`, async () => {
          if (server.exit) {
            throw new Error(`tessavo-server-opcua exited (${server.exit.code ?? server.exit.signal}):\n${server.output}`);
          }
          if (portTaken()) {
            throw new Error(`port ${this.port} is taken`);
          }
          const connection = await connect(this, { maxAttempts: 1 });
          await connection.close();
          return true;
        }, 30000);
      } catch (error) {
        await server.stop("SIGKILL");
        if (attempt < 3 && portTaken()) {
          this.setPort(await freePort());
          continue;
        }
        throw error;
      }
      server.recordSharedMemory();
      return server;
    }
  }

  /** The registers of the board, read by readBoard in a process of its own. */
  async readBoard() {
    const { stdout } = await execFile(programs.readBoard, [this.file("devices.dmap"), "boardRaw", "--json"],
      { maxBuffer: 64 << 20 });
    return JSON.parse(stdout);
  }
}

/**
 * tessavo-server-opcua, or another server's `program`, in a deployment directory, as a process group of its own. With
 * `privateDirectory`, in a mount namespace of its own with the directory bind-mounted onto itself, which setReadOnly()
 * makes read-only, and writable again, for this server alone (as a remount or a full disk would); that needs the right
 * to mount.
 */
class ServerProcess {
  constructor(dir, { program = programs.server, privateDirectory = false } = {}) {
    this.dir = dir;
    this.output = "";
    this.exit = null;
    this.sharedMemory = new Set();
    // setpriv has the kernel kill the server should this process die before it can stop it (SIGKILL from a timeout).
    let command = ["setpriv", "--pdeathsig", "KILL", "--", program];
    if (privateDirectory) {
      // The working directory is the one below the mount until the server enters it anew; the shell becomes the
      // server, so that the process is the server's.
      command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
        'mount --bind "$0" "$0" && cd "$0" && exec "$@"', dir, ...command];
    }
    this.child = childProcess.spawn(command[0], command.slice(1),
      { cwd: dir, detached: true, stdio: ["ignore", "pipe", "pipe"] });
    liveServers.add(this);
    const collect = (chunk) => {
      this.output += chunk;
    };
    this.child.stdout.setEncoding("utf8").on("data", collect);
    this.child.stderr.setEncoding("utf8").on("data", collect);
    this.exited = new Promise((resolve) => {
      this.child.once("close", (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
      this.child.once("error", (error) => {
        this.output += String(error);
        this.exit = { code: null, signal: null };
        resolve(this.exit);
      });
    });
  }

  /** Remounts the deployment directory of a server with privateDirectory read-only, or writable, for it. */
  setReadOnly(readOnly) {
    childProcess.execFileSync("nsenter", ["--target", String(this.child.pid), "--mount", "mount", "-o",
      `remount,bind,${readOnly ? "ro" : "rw"}`, this.dir], { stdio: ["ignore", "ignore", "pipe"] });
  }

  signalGroup(signal) {
    try {
      process.kill(-this.child.pid, signal);
    } catch {
      // the group is gone already
    }
  }

  /** The board's shared-memory segments, so that they go even when the server cannot remove them itself. */
  recordSharedMemory() {
    let maps;
    try {
      maps = fs.readFileSync(`/proc/${this.child.pid}/maps`, "utf8");
    } catch {
      return; // it has exited
    }
    for (const match of maps.matchAll(/\/dev\/shm\/(?:sem\.)?(ChimeraTK_SharedDummy_\S+)/g)) {
      this.sharedMemory.add(match[1]);
    }
  }

  /**
   * Waits for the exit; after `ms` the process group is killed and the wait fails. Anything the server left in its
   * group is killed either way. Resolves to the exit code and signal.
   */
  async waitForExit(ms = 10000) {
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(() => resolve(null), ms);
    });
    const exit = await Promise.race([this.exited, timeout]);
    clearTimeout(timer);
    this.signalGroup("SIGKILL");
    await this.exited;
    liveServers.delete(this);
    removeSharedMemory(this.sharedMemory);
    if (exit === null) {
      throw new Error(`tessavo-server-opcua did not exit within ${ms} ms:\n${this.output}`);
    }
    return exit;
  }

  /** Signals the process group and waits for the exit as waitForExit() does. */
  async stop(signal = "SIGTERM", ms = 10000) {
    if (!this.exit) {
      this.recordSharedMemory();
      this.signalGroup(signal);
    }
    return this.waitForExit(ms);
  }
}

/**
 * An OPC UA session with the deployment's server over 127.0.0.1, by default over SignAndEncrypt with
 * Basic256Sha256, logged in with the deployment's credentials, presenting the trusted client certificate.
 */
async function connect(deployment, {
  securityMode = opcua.MessageSecurityMode.SignAndEncrypt,
  securityPolicy = opcua.SecurityPolicy.Basic256Sha256,
  userIdentity = { type: opcua.UserTokenType.UserName, userName: username, password: deployment.password },
  identity = clientIdentity(),
  maxAttempts = 3,
  prepare = () => {},
} = {}) {
  const client = opcua.OPCUAClient.create({
    applicationName: "tessavo-opcua-tests",
    applicationUri: clientApplicationUri,
    certificateFile: identity.certificate,
    privateKeyFile: identity.privateKey,
    clientCertificateManager: await clientCertificateManager(),
    securityMode,
    securityPolicy,
    // The server announces its host name; the tests keep to the loopback address.
    endpointMustExist: false,
    connectionStrategy: { maxRetry: maxAttempts - 1, initialDelay: 100, maxDelay: 500 },
    requestedSessionTimeout: 60000,
  });
  prepare(client);
  liveClients.add(client);
  const close = async () => {
    liveClients.delete(client);
    await client.disconnect();
  };
  try {
    await client.connect(deployment.endpoint);
    const session = await client.createSession(userIdentity);
    return {
      client,
      session,
      async close() {
        await session.close().catch(() => {});
        await close();
      },
    };
  } catch (error) {
    await close().catch(() => {});
    throw error;
  }
}

// The status codes of a value that the server gives: Good, and those of the tables and totals while the board does
// not work, or cannot hold them.
const statusCodesOfValues = new Set(["Good", "BadNoCommunication", "UncertainEngineeringUnitsExceeded"]);

/** Reads a node's value; fails unless the read gives one. */
async function readValue(session, variablePath) {
  const dataValue = await session.read({ nodeId: nodeId(variablePath), attributeId: opcua.AttributeIds.Value });
  assert.ok(statusCodesOfValues.has(dataValue.statusCode.name), `read of ${variablePath}: ${dataValue.statusCode.name}`);
  return dataValue.value.value;
}

/** Writes a value and resolves to the name of the status code. */
async function writeValue(session, variablePath, dataType, value) {
  const status = await session.write({
    nodeId: nodeId(variablePath),
    attributeId: opcua.AttributeIds.Value,
    value: { value: { dataType, value } },
  });
  return status.name;
}

async function writeDouble(session, variablePath, value) {
  const status = await writeValue(session, variablePath, opcua.DataType.Double, value);
  assert.equal(status, "Good", `write of ${value} to ${variablePath}`);
}

/**
 * What a client sees of a variable's metadata: the node's Description attribute and the adapter's components
 * Description and EngineeringUnit beside its value.
 */
async function readMetadata(session, variablePath) {
  const id = nodeId(variablePath);
  const [attribute, description, unit] = await session.read([
    { nodeId: id, attributeId: opcua.AttributeIds.Description },
    { nodeId: `${id}/Description`, attributeId: opcua.AttributeIds.Value },
    { nodeId: `${id}/EngineeringUnit`, attributeId: opcua.AttributeIds.Value },
  ]);
  for (const [what, dataValue] of [["Description", attribute], ["its Description", description],
    ["its EngineeringUnit", unit]]) {
    assert.equal(dataValue.statusCode.name, "Good", `read of ${what} of ${variablePath}`);
  }
  return { description: attribute.value.value.text, component: description.value.value, unit: unit.value.value };
}

/** The paths of every process variable below the server's root folder, as a client browses them. */
async function browseVariables(session) {
  const found = [];
  const adapterComponents = new Set(["Name", "Description", "EngineeringUnit", "Type", "Validity"]);
  const walk = async (folder) => {
    const result = await session.browse({
      nodeId: folder, browseDirection: opcua.BrowseDirection.Forward, includeSubtypes: true,
      referenceTypeId: "HierarchicalReferences", nodeClassMask: 0, resultMask: 63,
    });
    for (const reference of result.references) {
      const id = reference.nodeId.toString();
      if (reference.nodeClass === opcua.NodeClass.Object) {
        await walk(reference.nodeId);
      } else if (reference.nodeClass === opcua.NodeClass.Variable && !adapterComponents.has(reference.browseName.name)) {
        found.push(id.slice(`ns=1;s=${rootFolder}/`.length));
      }
    }
  };
  await walk(`ns=1;s=${rootFolder}Dir`);
  return found;
}

/** The board segments in shared memory, by name (DeviceAccess's shared-memory dummies). */
function boardSegments() {
  return new Set(fs.readdirSync("/dev/shm").filter((name) => name.startsWith("ChimeraTK_SharedDummy_")));
}

/**
 * The board segments that are not in `before` and that no process maps: what a process that ended since left behind.
 * Other processes on the machine may make segments of their own meanwhile, but they map them.
 */
function leftBoardSegments(before) {
  const fresh = [...boardSegments()].filter((name) => !before.has(name));
  if (fresh.length === 0) {
    return [];
  }
  const mapped = new Set();
  for (const pid of fs.readdirSync("/proc").filter((entry) => /^\d+$/.test(entry))) {
    let maps = "";
    try {
      maps = fs.readFileSync(`/proc/${pid}/maps`, "utf8");
    } catch {
      continue; // gone, or not ours to read
    }
    for (const name of fresh) {
      if (maps.includes(name.replace(/^sem\./, ""))) {
        mapped.add(name);
      }
    }
  }
  return fresh.filter((name) => !mapped.has(name));
}

const commonScale = "Configuration/CommonCalibration/scale";
const commonAngle = "Configuration/CommonCalibration/angle";

/** What a client sees of an instance: its inputs, totals, errorMessage and tables. */
async function readInstance(session, name) {
  const state = {};
  for (const [key, variable] of [["scale", "scale"], ["angle", "angle"], ["scaleTotal", "scale/total"],
    ["angleTotal", "angle/total"], ["errorMessage", "errorMessage"], ["cosineTable", "cosineTable"],
    ["sineTable", "sineTable"]]) {
    state[key] = await readValue(session, `${name}/${variable}`);
  }
  return state;
}

function csvFloat(text) {
  return { inf: Infinity, "-inf": -Infinity, nan: NaN }[text] ?? Number(text);
}

/**
 * What the library publishes for one instance with these inputs: the tessavo tool's tables (another application,
 * set up through the test facility rather than a control system), read exactly from its CSV output.
 */
async function referenceTables(rotation, { scale, angle, commonScale: cs = 1, commonAngle: ca = 0 }) {
  const args = ["tables", `--length=${rotation.tableLength}`, `--step=${rotation.phaseStep}`,
    `--sine-factor=${rotation.sineFactor}`, `--scale=${scale}`, `--angle=${angle}`, "--csv"];
  if (rotation.useCommonCalibration) {
    args.push(`--common-scale=${cs}`, `--common-angle=${ca}`);
  }
  const { stdout } = await execFile(programs.tool, args, { maxBuffer: 64 << 20 });
  const rows = stdout.trimEnd().split("\n").slice(1).map((line) => line.split(","));
  assert.equal(rows.length, rotation.tableLength);
  return {
    scaleTotal: Number(rows[0][4]),
    angleTotal: Number(rows[0][5]),
    cosineTable: Float32Array.from(rows, (row) => csvFloat(row[2])),
    sineTable: Float32Array.from(rows, (row) => csvFloat(row[3])),
  };
}

/**
 * The same for many instances of one table format (length, step and sine factor), all with common calibration, in
 * few runs of the tool: `own` maps each instance's name to its { scale, angle }. Resolves to references by name.
 */
async function referenceTablesOfAll(rotations, own, { scale: commonScale, angle: commonAngle }) {
  const references = {};
  for (let first = 0; first < rotations.length; first += 64) {
    const chunk = rotations.slice(first, first + 64);
    const { tableLength, phaseStep, sineFactor } = chunk[0];
    assert.ok(chunk.every((r) => r.tableLength === tableLength && r.phaseStep === phaseStep &&
      r.sineFactor === sineFactor && r.useCommonCalibration), "instances of one format with common calibration");
    const args = ["tables", `--length=${tableLength}`, `--step=${phaseStep}`, `--sine-factor=${sineFactor}`,
      `--instances=${chunk.length}`, "--scale", ...chunk.map((r) => `${own[r.name].scale}`), "--angle",
      ...chunk.map((r) => `${own[r.name].angle}`), `--common-scale=${commonScale}`, `--common-angle=${commonAngle}`,
      "--csv"];
    const { stdout } = await execFile(programs.tool, args, { maxBuffer: 64 << 20 });
    const rows = stdout.trimEnd().split("\n").slice(1).map((line) => line.split(","));
    assert.equal(rows.length, chunk.length * tableLength);
    chunk.forEach((r, i) => {
      const mine = rows.slice(i * tableLength, (i + 1) * tableLength);
      references[r.name] = {
        scaleTotal: Number(mine[0][4]),
        angleTotal: Number(mine[0][5]),
        cosineTable: Float32Array.from(mine, (row) => csvFloat(row[2])),
        sineTable: Float32Array.from(mine, (row) => csvFloat(row[3])),
      };
    });
  }
  return references;
}

/** The float32 bit patterns of a table, with every NaN alike. */
function floatBits(values) {
  const floats = Float32Array.from(values);
  const bits = new Uint32Array(floats.buffer);
  return Array.from(bits, (b, i) => (Number.isNaN(floats[i]) ? "nan" : b));
}

/** Fails at the first element whose bits differ, naming the table, the index and both values. */
function assertSameFloats(actual, expected, what) {
  assert.equal(actual.length, expected.length, `${what}: length`);
  const a = floatBits(actual);
  const e = floatBits(expected);
  const i = a.findIndex((bits, index) => bits !== e[index]);
  if (i >= 0) {
    const hex = (bits) => (bits === "nan" ? "NaN" : `0x${bits.toString(16)}`);
    assert.fail(`${what}[${i}]: ${actual[i]} (${hex(a[i])}), expected ${expected[i]} (${hex(e[i])})`);
  }
}

/** Fails unless the instance's totals and tables are exactly the reference's. */
function assertPublishes(state, reference, what) {
  assert.ok(Object.is(state.scaleTotal, reference.scaleTotal),
    `${what}: scale/total ${state.scaleTotal}, expected ${reference.scaleTotal}`);
  assert.ok(Object.is(state.angleTotal, reference.angleTotal),
    `${what}: angle/total ${state.angleTotal}, expected ${reference.angleTotal}`);
  assertSameFloats(state.cosineTable, reference.cosineTable, `${what}: cosineTable`);
  assertSameFloats(state.sineTable, reference.sineTable, `${what}: sineTable`);
}

/** Polls the instance until its totals and tables are the reference's; fails with the last difference. */
async function waitForTables(session, name, reference, ms = 10000) {
  let state;
  try {
    return await waitFor(`${name} to publish the reference tables`, async () => {
      state = await readInstance(session, name);
      assertPublishes(state, reference, name);
      return state;
    }, ms);
  } catch (error) {
    assertPublishes(state, reference, name);
    throw error;
  }
}

/**
 * The board's raw word and value of one table element, as DeviceAccess converts a float to the registers' fixed
 * point (18 bits signed, 16 fractional): scaled by 2^16 and rounded half away from zero in float arithmetic, then
 * saturated to -2^17 .. 2^17 - 1 (NaN to the lowest), and stored in the low 18 bits of the word.
 */
function fixedPoint(value) {
  const scaled = Math.fround(Math.fround(value) * 65536);
  let raw;
  if (Number.isNaN(scaled)) {
    raw = -(2 ** 17);
  } else {
    raw = Math.trunc(scaled >= 0 ? Math.fround(scaled + 0.5) : Math.fround(scaled - 0.5));
    raw = Math.min(Math.max(raw, -(2 ** 17)), 2 ** 17 - 1) | 0; // an integer, no -0
  }
  return { raw: raw & 0x3ffff, value: raw / 65536 };
}

/** Fails unless the board's registers of an instance hold its tables in fixed point. */
function assertBoardHolds(board, name, state) {
  for (const table of ["cosine", "sine"]) {
    const register = `/ROTATION/${name.toUpperCase()}_${table.toUpperCase()}`;
    const values = state[`${table}Table`];
    assert.ok(board[register], `the board has ${register}`);
    const expected = Array.from(values, fixedPoint);
    assert.deepEqual(board[register].raw, expected.map((e) => e.raw), `${register}: raw words`);
    assert.deepEqual(board[register].value, expected.map((e) => e.value), `${register}: values`);
  }
}

/** Polls the board until it holds the tables of every instance in `states`; fails with the first difference. */
async function waitForBoard(deployment, states, ms = 10000) {
  let board;
  const check = () => {
    for (const [name, state] of Object.entries(states)) {
      assertBoardHolds(board, name, state);
    }
  };
  try {
    await waitFor("the board to hold the tables", async () => {
      board = await deployment.readBoard();
      check();
      return true;
    }, ms);
  } catch (error) {
    if (board) {
      check();
    }
    throw error;
  }
}

/** The programs of every server that this build makes, whatever its control system (":" between them). */
function builtServers() {
  return fromEnvironment("TESSAVO_SERVER_PROGRAMS").split(":");
}

/** A settings file as the servers write it, of { variable path: [type, [values as text]] }. */
function settingsText(entries) {
  let text = '<?xml version="1.0" encoding="UTF-8"?>\n<PersistentData ' +
    'xmlns="https://github.com/ChimeraTK/ControlSystemAdapter" application="tessavoServer">\n';
  for (const [variablePath, [type, values]] of Object.entries(entries)) {
    text += `  <variable name="${variablePath}" type="${type}">\n`;
    text += values.map((value, i) => `    <val i="${i}" v="${value}"/>\n`).join("");
    text += "  </variable>\n";
  }
  return `${text}</PersistentData>\n`;
}

/** The entries of a settings file that a server wrote: { variable path: [type, [values as text]] }. */
function readSettings(file) {
  const entries = {};
  const text = fs.readFileSync(file, "utf8");
  for (const [, variablePath, type, values] of text.matchAll(
    /<variable name="([^"]*)" type="([^"]*)">([\s\S]*?)<\/variable>/g)) {
    entries[variablePath] = [type, Array.from(values.matchAll(/<val i="\d+" v="([^"]*)"\/>/g), ([, v]) => v)];
  }
  return entries;
}

/** A fixed-seed generator of numbers in [0, 1) (mulberry32), so that a failure can be run again. */
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}

module.exports = {
  generator,
  assertPublishes,
  boardSegments,
  browseVariables,
  builtServers,
  clientIdentity,
  commonAngle,
  commonScale,
  connect,
  errorText,
  exampleRotations,
  groupTimeout,
  leftBoardSegments,
  makeCertificate,
  makeDeployment,
  mappingFile,
  openssl,
  opcua,
  persistFile,
  // The name the server's messages begin with: the program's, as it was started.
  programName: path.basename(programs.server),
  readInstance,
  readMetadata,
  readSettings,
  readValue,
  referenceTables,
  referenceTablesOfAll,
  settingsText,
  waitFor,
  waitForBoard,
  waitForTables,
  writeDouble,
  writeValue,
};
