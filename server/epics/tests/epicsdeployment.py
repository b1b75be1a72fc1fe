# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""What the end-to-end tests of tessavo-server-epics share: serverdeployment, with a prefix, ports and an access
security file for each deployment, and EPICS's own clients (caget, caput, pvget, pvput, camonitor from EPICS base) of
its records. CTest runs each test file in a network namespace that has only the loopback interface
(runInNamespace.sh), so the ports are free and nothing outside the machine is reachable; every server of a test file
has ports of its own.
"""

import json
import os
import pwd
import re
import signal
import subprocess
import threading

import serverdeployment
from serverdeployment import *  # noqa: F403 - this module republishes the harness with EPICS's part added

SERVER = from_environment("TESSAVO_SERVER_EPICS")
EPICS_BIN = from_environment("TESSAVO_EPICS_BIN")

COMMON_SCALE = "Configuration/CommonCalibration/scale"
COMMON_ANGLE = "Configuration/CommonCalibration/angle"
# The variables of a rotation that a client reads.
INSTANCE_VARIABLES = ("scale", "angle", "scale/total", "angle/total", "errorMessage", "cosineTable", "sineTable")

# Channel Access and PV Access ports of the servers of this process, two apart each: CA's TCP and UDP share one, PV
# Access takes the next for TCP; PV Access searches go to its broadcast port, which every server shares.
_next_port = [20000]


def _ports():
    port = _next_port[0]
    _next_port[0] += 2
    return port, port + 1


def wait_for(what, probe, seconds=10):
    """serverdeployment.wait_for, through any error of the probe: EPICS's tools give None for what they do not reach
    in time, which a probe's comparisons then fail on."""
    return serverdeployment.wait_for(what, probe, seconds, tolerated=(Exception,))


def client_environment(ca_ports):
    """What an EPICS client adds to its environment to look for the servers on these Channel Access ports of
    127.0.0.1."""
    return {
        "EPICS_CA_ADDR_LIST": " ".join(f"127.0.0.1:{p}" for p in ca_ports),
        "EPICS_CA_AUTO_ADDR_LIST": "NO",
        "EPICS_CA_MAX_ARRAY_BYTES": "1000000",
        "EPICS_PVA_ADDR_LIST": "127.0.0.1",
        "EPICS_PVA_AUTO_ADDR_LIST": "NO",
    }


def tool(name):
    return os.path.join(EPICS_BIN, name)


def current_user():
    return pwd.getpwuid(os.getuid()).pw_name


class Server(ServerProcess):
    """tessavo-server-epics in a deployment directory, on the deployment's ports of 127.0.0.1; it serves once a
    Channel Access client reads its first table."""

    program = SERVER
    not_serving = (subprocess.TimeoutExpired,)
    stop_seconds = 15

    def __init__(self, deployment, args=(), **options):
        super().__init__(deployment, args, deployment.server_environment(), **options)

    def serves(self):
        d = self.deployment
        return caget(d, d.pv(d.rotations[0].name + "/cosineTable")) is not None


class Deployment(serverdeployment.Deployment):
    """A deployment with a prefix and ports of its own. With file_board, its board is a file that the test makes and
    removes (DeviceAccess's xdma backend on an ordinary file for its registers): a board that cannot be opened until
    the file is there."""

    server_class = Server

    def __init__(self, rotations=TWO_CAVITIES, prefix="LLRF:ROT:", file_board=False):
        super().__init__(rotations)
        self.prefix = prefix
        self.set_config_entry("pvPrefix", prefix)
        self.ca_port, self.pva_port = _ports()
        # Only the users listed in the access security file may write: the one running the tests.
        self.write_access_security(users=[current_user()], hosts=["localhost"])
        self.board_file = None
        if file_board:
            # The backend opens "/dev/<path>/user", and finds its map from the working directory.
            directory = os.path.join(self.scratch, "board")
            os.mkdir(directory)
            self.board_file = os.path.join(directory, "user")
            self.edit("devices.dmap", lambda dmap: dmap.replace(
                "sharedMemoryDummy:0?map=board.map",
                f"xdma:..{os.path.abspath(directory)}?map={os.path.abspath(self.file('board.map'))}"))

    def connect_board(self):
        """Makes the file board's registers, zero, so that the next attempt to open the board succeeds."""
        with open(self.board_file + ".new", "wb") as f:
            f.truncate(1 << 16)
        os.rename(self.board_file + ".new", self.board_file)

    def write_access_security(self, users, hosts):
        def change(text):
            text = re.sub(r"UAG\(operators\) \{[^}]*\}", "UAG(operators) {" + ", ".join(users) + "}", text)
            return re.sub(r"HAG\(consoles\) \{[^}]*\}", "HAG(consoles) {" + ", ".join(hosts) + "}", text)
        self.edit("tessavoServer.acf", change)

    def pv(self, path):
        """The process variable of a variable path without the leading '/'."""
        return self.prefix + path.replace("/", ":")

    def server_environment(self):
        return {
            "EPICS_CAS_INTF_ADDR_LIST": "127.0.0.1",
            "EPICS_CA_SERVER_PORT": str(self.ca_port),
            "EPICS_PVAS_INTF_ADDR_LIST": "127.0.0.1",
            "EPICS_PVAS_SERVER_PORT": str(self.pva_port),
            "EPICS_CA_AUTO_ADDR_LIST": "NO",
            "EPICS_CA_ADDR_LIST": "127.0.0.1",
            "EPICS_PVA_AUTO_ADDR_LIST": "NO",
            "EPICS_PVA_ADDR_LIST": "127.0.0.1",
        }


# The clients: EPICS base's command-line tools. Each returns the parsed value, or None where the PV is not there.

def run(deployments, args, user=None, check=False):
    """Runs an EPICS tool; with `user`, as that user (an id), in a user namespace of its own."""
    ports = [d.ca_port for d in (deployments if isinstance(deployments, list) else [deployments])]
    command = list(args)
    if user is not None:
        command = ["unshare", "--user", f"--map-user={user}", f"--map-group={user}", "--"] + command
    result = subprocess.run(command, env={**os.environ, **client_environment(ports)}, capture_output=True, text=True,
                            timeout=30)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(args)}: {result.returncode}\n{result.stdout}{result.stderr}")
    return result


# The clients' time-out in seconds: long enough for a machine loaded by the other tests (a PV Access put there took
# more than 2 s), short enough to end a hang soon.
CLIENT_WAIT = "5"


def caget(deployment, pv):
    """The value by Channel Access, exactly (17 digits): a float, a string or a list for an array; None if not found."""
    result = run(deployment, [tool("caget"), "-w", CLIENT_WAIT, "-t", "-S", "-g17", pv])
    if result.returncode != 0:
        return None
    return parse_ca(result.stdout.rstrip("\n"))


def parse_ca(text):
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
    args = [tool("caput"), "-w", CLIENT_WAIT, "-c"] + (["-a", pv, str(len(values))] if isinstance(value, list) else [pv])
    return run(deployment, args + values, user)


_PVA_VALUE = re.compile(r"\{value:(\[[^\]]*\]|\"(?:[^\"\\]|\\.)*\"|[^,}]*)")


def pvget(deployment, pv):
    """The value by PV Access, exactly (its JSON form has 17 digits): a float, a string or a list; None if not found."""
    result = run(deployment, [tool("pvget"), "-w", CLIENT_WAIT, "-M", "json", pv])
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
    return run(deployment, [tool("pvput"), "-w", CLIENT_WAIT, pv, text], user)


def ca_control(deployment, pv):
    """What Channel Access gives of a PV with its control data (caget -d DBR_CTRL_DOUBLE): "Value", "Status",
    "Severity", "Units", "Precision", "Lo disp limit", "Hi ctrl limit", "Hi alarm limit", ... as texts; None if the PV
    is not there."""
    result = run(deployment, [tool("caget"), "-w", CLIENT_WAIT, "-d", "DBR_CTRL_DOUBLE", pv])
    if result.returncode != 0:
        return None
    fields = {}
    for line in result.stdout.splitlines():
        key, colon, value = line.strip().partition(":")
        if colon:
            fields[key.strip()] = value.strip()
    return fields


_PVA_KEY = re.compile(r'([{,])([A-Za-z_]\w*):')
_PVA_PLUS_INFINITY = re.compile(r'([:,\[])\+Infinity')


def pva_structure(deployment, pv):
    """The whole structure that PV Access serves of a PV (pvget -v -M json), as a dict; None if the PV is not
    there."""
    result = run(deployment, [tool("pvget"), "-w", CLIENT_WAIT, "-v", "-M", "json", pv])
    if result.returncode != 0:
        return None
    # pvget's JSON leaves the keys unquoted and writes a positive infinity with its sign.
    text = result.stdout.strip()
    text = _PVA_PLUS_INFINITY.sub(r"\1Infinity", _PVA_KEY.sub(r'\1"\2":', text[text.index("{"):]))
    return json.loads(text)


def severity(deployment, pv):
    """The alarm of a PV by Channel Access: (status, severity) as caget names them."""
    fields = ca_control(deployment, pv)
    return fields["Status"], fields["Severity"]


def read_instance(get, deployment, name):
    """A rotation's variables (INSTANCE_VARIABLES) by caget or pvget, keyed by their paths."""
    return {path: get(deployment, deployment.pv(f"{name}/{path}")) for path in INSTANCE_VARIABLES}


class Monitor:
    """Collects every value that a monitor of EPICS base's own tools (camonitor, or pvget -m) reports."""

    def __init__(self, deployment, pv, pva=False):
        args = [tool("pvget"), "-m", "-M", "json", pv] if pva else [tool("camonitor"), "-g17", "-S", "-t", "n", pv]
        self.pva = pva
        self.values = []
        self.process = start_process_group(args, client_environment([deployment.ca_port]), stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL, text=True)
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
                self.values.append(parse_ca(value.strip()))

    def stop(self):
        signal_group(self.process, signal.SIGKILL)
        self.process.wait()
        self._reader.join(5)
