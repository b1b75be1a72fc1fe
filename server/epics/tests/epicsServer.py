# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""What the end-to-end tests of tessavo-server-epics share.

A deployment made by `tessavo deployment` in a temporary directory, the server run in it as a process group of its own
(killed by the kernel should the test die), EPICS's own clients (caget, caput, pvget, pvput from EPICS base) and
pyepics over Channel Access, the board read by readBoard and the reference tables of the tessavo tool. CTest runs
each test file in a network namespace that has only the loopback interface (runInNamespace.sh), so the ports are
free and nothing outside the machine is reachable; every server of a test file has ports of its own. Whatever a test
started or created is stopped and removed when it ends, also after a failure.
"""

import atexit
import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time


def fromEnvironment(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set: run the tests through CTest")
    return value


SERVER = fromEnvironment("TESSAVO_SERVER_EPICS")
TOOL = fromEnvironment("TESSAVO_TOOL")
READ_BOARD = fromEnvironment("TESSAVO_READ_BOARD")
EXAMPLE = fromEnvironment("TESSAVO_SERVER_EXAMPLE")
EPICS_BIN = fromEnvironment("TESSAVO_EPICS_BIN")

ERROR_TEXT = "Scaling must be a positive number."
COMMON_SCALE = "Configuration/CommonCalibration/scale"
COMMON_ANGLE = "Configuration/CommonCalibration/angle"
PERSIST_FILE = "tessavoServer.persist"

# Channel Access and PV Access ports of the servers of this process, two apart each: CA's TCP and UDP share one, PV
# Access takes the next for TCP; PV Access searches go to its broadcast port, which every server shares.
_nextPort = [20000]


def _ports():
    port = _nextPort[0]
    _nextPort[0] += 2
    return port, port + 1


def clientEnvironment(caPorts):
    """The environment of an EPICS client that looks for the servers on these Channel Access ports of 127.0.0.1."""
    env = dict(os.environ)
    env.update({
        "EPICS_CA_ADDR_LIST": " ".join(f"127.0.0.1:{p}" for p in caPorts),
        "EPICS_CA_AUTO_ADDR_LIST": "NO",
        "EPICS_CA_MAX_ARRAY_BYTES": "1000000",
        "EPICS_PVA_ADDR_LIST": "127.0.0.1",
        "EPICS_PVA_AUTO_ADDR_LIST": "NO",
    })
    return env


def tool(name):
    return os.path.join(EPICS_BIN, name)


# Whatever this process started or created, for the clean-up at its end. The directory is made with the first
# deployment: the clients that a test starts as processes of their own import this module too.
_liveServers = set()
_scratch = []


def scratch():
    if not _scratch:
        _scratch.append(tempfile.mkdtemp(prefix="tessavo-epics-"))
    return _scratch[0]


@atexit.register
def cleanUp():
    for server in list(_liveServers):
        server.kill()
    for directory in _scratch:
        shutil.rmtree(directory, ignore_errors=True)


def waitFor(what, probe, seconds=10.0):
    """Polls probe() until it returns something other than None; fails with `what` and the last error."""
    deadline = time.monotonic() + seconds
    last = None
    while True:
        try:
            value = probe()
            if value is not None:
                return value
            last = None
        except Exception as error:  # noqa: BLE001 - the last one is reported
            last = error
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {seconds} s waiting for {what}" + (f": {last}" if last else ""))
        time.sleep(0.05)


class Deployment:
    """A deployment directory made by `tessavo deployment` from the example, with a prefix and ports of its own."""

    def __init__(self, rotations=None, prefix="LLRF:ROT:"):
        self.dir = tempfile.mkdtemp(prefix="deployment-", dir=scratch())
        os.rmdir(self.dir)
        args = [TOOL, "deployment", "--example", EXAMPLE]
        if rotations is None:
            rotations = [("cavity1", 16, 22.5, 1.0, True), ("cavity2", 16, 22.5, 1.0, True)]
        listing = os.path.join(scratch(), f"rotations-{os.path.basename(self.dir)}.csv")
        with open(listing, "w") as f:
            for name, length, step, factor, common in rotations:
                f.write(f"{name},{length},{step!r},{factor!r},{str(common).lower()}\n")
        subprocess.run(args + ["--rotations", listing, self.dir], check=True, capture_output=True)
        self.rotations = [dict(name=n, tableLength=l, phaseStep=s, sineFactor=f, useCommonCalibration=c)
                          for n, l, s, f, c in rotations]
        self.prefix = prefix
        self.setConfigEntry("pvPrefix", prefix)
        self.caPort, self.pvaPort = _ports()
        # Only the users listed in the access security file may write: the one running the tests.
        self.writeAccessSecurity(users=[currentUser()], hosts=["localhost"])

    def file(self, name):
        return os.path.join(self.dir, name)

    def setConfigEntry(self, name, value):
        path = self.file("tessavoServer-config.xml")
        with open(path) as f:
            text = f.read()
        text, count = re.subn(rf'(<variable name="{name}" type="string" value=")[^"]*(")', rf"\g<1>{value}\g<2>",
                              text)
        assert count == 1, name
        with open(path, "w") as f:
            f.write(text)

    def writeAccessSecurity(self, users, hosts):
        path = self.file("tessavoServer.acf")
        with open(path) as f:
            text = f.read()
        text = re.sub(r"UAG\(operators\) \{[^}]*\}", "UAG(operators) {" + ", ".join(users) + "}", text)
        text = re.sub(r"HAG\(consoles\) \{[^}]*\}", "HAG(consoles) {" + ", ".join(hosts) + "}", text)
        with open(path, "w") as f:
            f.write(text)

    def pv(self, path):
        """The process variable of a variable path without the leading '/'."""
        return self.prefix + path.replace("/", ":")

    def serverEnvironment(self):
        env = dict(os.environ)
        env.update({
            "EPICS_CAS_INTF_ADDR_LIST": "127.0.0.1",
            "EPICS_CA_SERVER_PORT": str(self.caPort),
            "EPICS_PVAS_INTF_ADDR_LIST": "127.0.0.1",
            "EPICS_PVAS_SERVER_PORT": str(self.pvaPort),
            "EPICS_CA_AUTO_ADDR_LIST": "NO",
            "EPICS_CA_ADDR_LIST": "127.0.0.1",
            "EPICS_PVA_AUTO_ADDR_LIST": "NO",
            "EPICS_PVA_ADDR_LIST": "127.0.0.1",
        })
        return env

    def spawn(self, args=(), stdin=subprocess.DEVNULL, privateSharedMemory=False):
        """The server, without waiting; with privateSharedMemory in a /dev/shm of its own, whose files it lists at its
        end after "left in /dev/shm:"."""
        return ServerProcess(self, list(args), stdin, privateSharedMemory)

    def start(self, args=(), stdin=subprocess.DEVNULL):
        """Runs the server until a Channel Access client reads its first table."""
        server = self.spawn(args, stdin)
        first = self.pv(self.rotations[0]["name"] + "/cosineTable")

        def serving():
            if server.process.poll() is not None:
                raise AssertionError(f"tessavo-server-epics exited ({server.process.returncode}):\n{server.output()}")
            return True if caget(self, first) is not None else None

        try:
            waitFor(f"tessavo-server-epics to serve {first}", serving, 30)
        except BaseException:
            server.kill()
            raise
        server.recordSharedMemory()
        return server

    def readBoard(self):
        out = subprocess.run([READ_BOARD, self.file("devices.dmap"), "boardRaw", "--json"], check=True,
                             capture_output=True, text=True).stdout
        return json.loads(out)


def currentUser():
    import pwd
    return pwd.getpwuid(os.getuid()).pw_name


class ServerProcess:
    """tessavo-server-epics in a deployment directory, as a process group of its own."""

    def __init__(self, deployment, args, stdin, privateSharedMemory):
        self.deployment = deployment
        self.sharedMemory = set()
        self._log = open(deployment.file("server.log"), "w+")
        # setpriv has the kernel kill the server should the test process die before it can stop it.
        command = ["setpriv", "--pdeathsig", "KILL", "--", SERVER] + args
        if privateSharedMemory:
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount -t tmpfs tmpfs /dev/shm && "$@"; status=$?; echo "left in /dev/shm:" $(ls -A /dev/shm); '
                       'exit $status', "sh"] + command
        self.process = subprocess.Popen(command,
                                        cwd=deployment.dir, env=deployment.serverEnvironment(), stdin=stdin,
                                        stdout=self._log, stderr=subprocess.STDOUT, start_new_session=True)
        _liveServers.add(self)

    def output(self):
        if not self._log.closed:
            self._log.flush()
        with open(self._log.name) as f:
            return f.read()

    def recordSharedMemory(self):
        """The board's shared-memory segments, so that they go even when the server cannot remove them itself."""
        try:
            with open(f"/proc/{self.process.pid}/maps") as f:
                maps = f.read()
        except OSError:
            return
        self.sharedMemory.update(re.findall(r"/dev/shm/(?:sem\.)?(ChimeraTK_SharedDummy_\S+)", maps))

    def _signalGroup(self, sig):
        try:
            os.killpg(self.process.pid, sig)
        except ProcessLookupError:
            pass

    def _removeSharedMemory(self):
        for name in self.sharedMemory:
            for f in (name, "sem." + name):
                try:
                    os.unlink(os.path.join("/dev/shm", f))
                except FileNotFoundError:
                    pass

    def waitForExit(self, seconds=15):
        """The exit status; after `seconds` the group is killed and the wait fails. Leaves nothing of the server."""
        try:
            status = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            status = None
        self._signalGroup(signal.SIGKILL)
        self.process.wait()
        _liveServers.discard(self)
        self._removeSharedMemory()
        self._log.close()
        if status is None:
            raise AssertionError(f"tessavo-server-epics did not exit within {seconds} s:\n{self.output()}")
        return status

    def stop(self, sig=signal.SIGTERM, seconds=15):
        if self.process.poll() is None:
            self.recordSharedMemory()
            self._signalGroup(sig)
        return self.waitForExit(seconds)

    def kill(self):
        if self.process.poll() is None:
            self.recordSharedMemory()
        self._signalGroup(signal.SIGKILL)
        self.process.wait()
        _liveServers.discard(self)
        self._removeSharedMemory()


# The clients: EPICS base's command-line tools. Each returns the parsed value, or None where the PV is not there.

def run(deployments, args, user=None, check=False):
    """Runs an EPICS tool; with `user`, as that user (an id), in a user namespace of its own."""
    ports = [d.caPort for d in (deployments if isinstance(deployments, list) else [deployments])]
    command = list(args)
    if user is not None:
        command = ["unshare", "--user", f"--map-user={user}", f"--map-group={user}", "--"] + command
    result = subprocess.run(command, env=clientEnvironment(ports), capture_output=True, text=True, timeout=30)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(args)}: {result.returncode}\n{result.stdout}{result.stderr}")
    return result


def caget(deployment, pv):
    """The value by Channel Access, exactly (17 digits): a float, a string or a list for an array; None if not found."""
    result = run(deployment, [tool("caget"), "-w", "2", "-t", "-S", "-g17", pv])
    if result.returncode != 0:
        return None
    return parseCa(result.stdout.rstrip("\n"))


def parseCa(text):
    """A value as caget -t -S -g17 prints it: a number, an array (its length, then the elements) or a text."""
    fields = text.split(" ")
    try:
        numbers = [float(f) for f in fields]
    except ValueError:
        return text
    if len(numbers) == 1:
        return numbers[0]
    return numbers[1:]


def caput(deployment, pv, value, user=None):
    """Writes a value by Channel Access (waiting for the completion); the completed process."""
    values = [str(v) for v in value] if isinstance(value, list) else [repr(value) if isinstance(value, float)
                                                                     else str(value)]
    args = [tool("caput"), "-w", "2", "-c"] + (["-a", pv, str(len(values))] if isinstance(value, list) else [pv])
    return run(deployment, args + values, user)


_PVA_VALUE = re.compile(r"\{value:(\[[^\]]*\]|\"(?:[^\"\\]|\\.)*\"|[^,}]*)")


def pvget(deployment, pv):
    """The value by PV Access, exactly (its JSON form has 17 digits): a float, a string or a list; None if not found."""
    result = run(deployment, [tool("pvget"), "-w", "2", "-M", "json", pv])
    if result.returncode != 0:
        return None
    match = _PVA_VALUE.search(result.stdout)
    if match is None:
        raise AssertionError(f"pvget {pv}: {result.stdout}")
    return json.loads(match.group(1))


def pvput(deployment, pv, value, user=None):
    if isinstance(value, list):
        text = "[" + ",".join(repr(v) for v in value) + "]"
    else:
        text = repr(value) if isinstance(value, float) else str(value)
    return run(deployment, [tool("pvput"), "-w", "2", pv, text], user)


# What the library publishes, from the tessavo tool.

def referenceTables(rotation, scale, angle, commonScale=1.0, commonAngle=0.0):
    args = [TOOL, "tables", f"--length={rotation['tableLength']}", f"--step={rotation['phaseStep']!r}",
            f"--sine-factor={rotation['sineFactor']!r}", f"--scale={scale!r}", f"--angle={angle!r}", "--csv"]
    if rotation["useCommonCalibration"]:
        args += [f"--common-scale={commonScale!r}", f"--common-angle={commonAngle!r}"]
    rows = [line.split(",") for line in subprocess.run(args, check=True, capture_output=True,
                                                       text=True).stdout.splitlines()[1:]]
    assert len(rows) == rotation["tableLength"]
    return {
        "scaleTotal": float(rows[0][4]),
        "angleTotal": float(rows[0][5]),
        "cosineTable": [float32(float(r[2])) for r in rows],
        "sineTable": [float32(float(r[3])) for r in rows],
    }


def float32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def floatBits(values):
    """The float32 bit patterns of a table, with every NaN alike."""
    return ["nan" if math.isnan(v) else struct.unpack("I", struct.pack("f", v))[0] for v in values]


def assertSameFloats(actual, expected, what):
    assert len(actual) == len(expected), f"{what}: {len(actual)} elements, expected {len(expected)}"
    a, e = floatBits(actual), floatBits(expected)
    for i, (x, y) in enumerate(zip(a, e)):
        assert x == y, f"{what}[{i}]: {actual[i]!r}, expected {expected[i]!r}"


def sameDouble(a, b):
    return struct.pack("d", a) == struct.pack("d", b)


def assertPublishes(state, reference, what):
    for key in ("scaleTotal", "angleTotal"):
        assert sameDouble(state[key], reference[key]), f"{what}: {key} {state[key]!r}, expected {reference[key]!r}"
    assertSameFloats(state["cosineTable"], reference["cosineTable"], f"{what}: cosineTable")
    assertSameFloats(state["sineTable"], reference["sineTable"], f"{what}: sineTable")


def fixedPoint(value):
    """The board's raw word and value of a table element: 18 bits signed, 16 fractional, as DeviceAccess converts."""
    scaled = float32(float32(value) * 65536)
    if math.isnan(scaled):
        raw = -(2 ** 17)
    else:
        raw = math.trunc(float32(scaled + 0.5) if scaled >= 0 else float32(scaled - 0.5))
        raw = min(max(raw, -(2 ** 17)), 2 ** 17 - 1)
    return raw & 0x3FFFF, raw / 65536


def assertBoardHolds(board, name, state):
    for table in ("cosine", "sine"):
        register = f"/ROTATION/{name.upper()}_{table.upper()}"
        assert register in board, f"the board has {register}"
        expected = [fixedPoint(v) for v in state[f"{table}Table"]]
        assert board[register]["raw"] == [e[0] for e in expected], f"{register}: raw words"
        assert board[register]["value"] == [e[1] for e in expected], f"{register}: values"


class Monitor:
    """Collects every value that a monitor of EPICS base's own tools (camonitor, or pvget -m) reports."""

    def __init__(self, deployment, pv, pva=False):
        args = [tool("pvget"), "-m", "-M", "json", pv] if pva else [tool("camonitor"), "-g17", "-S", "-t", "n", pv]
        self.pva = pva
        self.values = []
        self.process = subprocess.Popen(args, env=clientEnvironment([deployment.caPort]), stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            if self.pva:
                match = _PVA_VALUE.search(line)
                if match:
                    self.values.append(json.loads(match.group(1)))
            else:
                # camonitor -t n: the name, then the value as caget prints it
                name, _, value = line.rstrip("\n").partition(" ")
                self.values.append(parseCa(value.strip()))

    def stop(self):
        os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self._reader.join(5)
