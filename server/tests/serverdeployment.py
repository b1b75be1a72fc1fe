# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""What the end-to-end tests of the servers share, whatever their control system.

A deployment made by `tessavo deployment` from the example in a temporary directory; the server run in it as a process
group of its own, which the kernel kills should the test process die, and the board's shared memory (a DeviceAccess
sharedMemoryDummy in /dev/shm) removed after it; the board read by readBoard; what the library publishes, from the
tessavo tool; doubles and float32 tables compared bit for bit, and the board's fixed-point format. Whatever a test
process started or created goes when it exits, also after a failure or a stop signal.

Each control system's module (epicsdeployment, tangodeployment) republishes this one with its server, its clients and
its names added.
"""

import atexit
import errno
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ElementTree
from collections import namedtuple

import numpy as np

__all__ = [
    "from_environment", "TOOL", "READ_BOARD", "EXAMPLE", "ERROR_TEXT", "CONFIG_FILE", "PERSIST_FILE", "Rotation",
    "TWO_CAVITIES", "scratch", "on_clean_up", "free_port", "wait_for", "start_process_group", "signal_group",
    "children", "Deployment", "ServerProcess", "ServerProgram", "built_servers", "reference_tables", "float32_bits",
    "same_float32", "same_double", "assert_same_float32", "assert_publishes", "fixed_point", "assert_board_holds",
    "settings_text", "read_settings",
]


def from_environment(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set: run the tests through CTest")
    return value


TOOL = from_environment("TESSAVO_TOOL")
READ_BOARD = from_environment("TESSAVO_READ_BOARD")
EXAMPLE = from_environment("TESSAVO_SERVER_EXAMPLE")

ERROR_TEXT = "Scaling must be a positive number."
CONFIG_FILE = "tessavoServer-config.xml"
PERSIST_FILE = "tessavoServer.persist"

# One line of the deployment's rotation listing; a test may give it as a plain tuple of these fields.
Rotation = namedtuple("Rotation", "name table_length phase_step sine_factor use_common_calibration")
TWO_CAVITIES = (Rotation("cavity1", 16, 22.5, 1.0, True), Rotation("cavity2", 16, 22.5, 1.0, True))

# Whatever this process started or created, for the clean-up at its end. The directory comes with the first
# deployment: the clients that a test starts as processes of their own import these modules too, and need none.
_scratch = []
_live_servers = set()
_clean_ups = []


def scratch():
    """The test process's temporary directory, removed when it exits."""
    if not _scratch:
        _scratch.append(tempfile.mkdtemp(prefix="tessavo-server-tests-"))
    return _scratch[0]


def on_clean_up(function):
    """Has function called when the test process exits, after its servers were killed."""
    _clean_ups.append(function)


def _clean_up():
    for server in list(_live_servers):
        server.kill()
    for clean_up in _clean_ups:
        clean_up()
    for directory in _scratch:
        shutil.rmtree(directory, ignore_errors=True)


atexit.register(_clean_up)
for _signal in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(_signal, lambda number, frame: (_clean_up(), os._exit(128 + number)))


def free_port():
    """A TCP port of 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, probe, seconds=10, tolerated=()):
    """Polls probe() until it returns something true, and returns that. An AssertionError of the probe, or an exception
    of a type in tolerated, counts as not yet; should the wait time out, the last one is in its message."""
    deadline = time.monotonic() + seconds
    while True:
        last = None
        try:
            result = probe()
            if result:
                return result
        except (AssertionError, *tolerated) as error:
            last = error
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {seconds} s waiting for {what}" + (f": {last}" if last else ""))
        time.sleep(0.02)


def start_process_group(command, environment=None, stdin=subprocess.DEVNULL, **options):
    """Starts command as a process group of its own, with these variables added to the environment. setpriv has the
    kernel kill it should the test process die before it can stop it."""
    return subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", *command], stdin=stdin, start_new_session=True,
                            env={**os.environ, **(environment or {})}, **options)


def signal_group(process, sig):
    """Sends sig to the process group that process leads, while process is not reaped yet: after that, the group's
    number may be another's."""
    if process.returncode is None:
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            pass


class ChildProcess:
    """A process that a test found as another's child, such as a server below its supervisor, held by a pidfd: once it
    has ended and been reaped, its number may be another's (a test run starts so many processes that the 32768 numbers
    go round within a minute), and a signal sent by number could end another test's server; the pidfd stays its own."""

    def __init__(self, pid, fd):
        self.pid = pid
        self._fd = fd

    def __del__(self):
        os.close(self._fd)

    def alive(self):
        """Whether it runs: the pidfd becomes readable when the process ends, a zombie included."""
        return not select.select([self._fd], [], [], 0)[0]

    def send_signal(self, sig):
        try:
            signal.pidfd_send_signal(self._fd, sig)
        except ProcessLookupError:
            pass


def _child_numbers(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def children(pid):
    """The children of process pid, as ChildProcess: each is still pid's child once its pidfd is open, so the pidfd
    holds the process that was listed, not one that took its number since."""
    found = []
    for child in _child_numbers(pid):
        try:
            fd = os.pidfd_open(child)
        except ProcessLookupError:
            continue
        process = ChildProcess(child, fd)
        if child in _child_numbers(pid):
            found.append(process)
    return found


class Deployment:
    """A deployment directory made by `tessavo deployment` from the example for these rotations. Each control system's
    module names the class of its servers (server_class)."""

    server_class = None

    def __init__(self, rotations=TWO_CAVITIES):
        self.rotations = [Rotation(*r) for r in rotations]
        # The listing and the servers' logs stay outside the deployment directory, which is the servers' alone.
        self.scratch = tempfile.mkdtemp(prefix="deployment-", dir=scratch())
        listing = os.path.join(self.scratch, "rotations.csv")
        with open(listing, "w") as f:
            for r in self.rotations:
                f.write(f"{r.name},{r.table_length},{r.phase_step!r},{r.sine_factor!r},"
                        f"{str(r.use_common_calibration).lower()}\n")
        self.dir = os.path.join(self.scratch, "deployment")
        subprocess.run([TOOL, "deployment", "--rotations", listing, "--example", EXAMPLE, self.dir], check=True,
                       capture_output=True)
        self._logs = 0

    def file(self, name):
        return os.path.join(self.dir, name)

    def rotation(self, name):
        return next(r for r in self.rotations if r.name == name)

    def edit(self, name, change):
        """Rewrites a file of the deployment as change(its text)."""
        with open(self.file(name)) as f:
            text = f.read()
        with open(self.file(name), "w") as f:
            f.write(change(text))

    def set_config_entry(self, name, value):
        """Sets the text entry `name` of the configuration, which has exactly one."""
        def change(text):
            text, count = re.subn(rf'(<variable name="{name}" type="string" value=")[^"]*(")', rf"\g<1>{value}\g<2>",
                                  text)
            assert count == 1, name
            return text
        self.edit(CONFIG_FILE, change)

    def set_initial_settings(self, rotation, scale, angle):
        """Sets a rotation's initialScale and initialAngle in the configuration, the settings it starts with."""
        def change(text):
            for name, value in (("initialScale", scale), ("initialAngle", angle)):
                text, count = re.subn(rf'(<module name="{rotation}">(?:(?!</module>).)*<variable name="{name}" '
                                      rf'type="double" value=")[^"]*(")', rf"\g<1>{value!r}\g<2>", text, flags=re.S)
                assert count == 1, (rotation, name)
            return text
        self.edit(CONFIG_FILE, change)

    def new_log(self):
        self._logs += 1
        return os.path.join(self.scratch, f"server-{self._logs}.log")

    def spawn(self, args=(), **options):
        """The server with these arguments, without waiting for it; the options are its class's."""
        return self.server_class(self, args, **options)

    def start(self, args=(), **options):
        """The server, once a client reaches it."""
        server = self.spawn(args, **options)
        server.wait_until_serving()
        return server

    def read_board(self):
        out = subprocess.run([READ_BOARD, self.file("devices.dmap"), "boardRaw", "--json"], check=True,
                             capture_output=True, text=True).stdout
        return json.loads(out)


class ServerProcess:
    """A server in its deployment directory, as a process group of its own, its output in a log. Namespaces of its own
    need the right to mount (root, or the namespace of runInNamespace.sh):
    - private_shared_memory: a /dev/shm of its own; the files left there at its end are listed after "left in
      /dev/shm:";
    - private_directory: its deployment directory bind-mounted onto itself, which set_read_only() makes read-only, and
      writable again, for this server alone (as a remount would); read_only_directory: so from the start;
    - small_disk: its deployment directory a copy on a disk of its own of 256 kB (a tmpfs), which fill_disk() fills up
      and free_disk() frees again; its files there, which end with it, are at on_disk(name);
    - private_network: a network of its own with no interface up: it reaches nothing, and every port is free.

    A control system's class names its program, says how a client finds it serving (serves(), which may raise one of
    not_serving until then) and how long a stop may take."""

    program = None
    not_serving = ()
    stop_seconds = 10

    def __init__(self, deployment, args=(), environment=None, stdin=subprocess.DEVNULL, private_shared_memory=False,
                 private_directory=False, read_only_directory=False, small_disk=False, private_network=False):
        self.deployment = deployment
        self.name = os.path.basename(self.program)
        self.shared_memory = set()
        self.left = []
        self.log = deployment.new_log()
        command = [self.program, *args]
        namespaces, steps = ["--net"] if private_network else [], []
        if private_shared_memory or private_directory or read_only_directory or small_disk:
            namespaces += ["--mount", "--propagation", "private"]
        if private_shared_memory:
            steps.append("mount -t tmpfs tmpfs /dev/shm")
        directory = shlex.quote(deployment.dir)
        if private_directory or read_only_directory:
            steps.append(f"mount --bind {directory} {directory}")
            if read_only_directory:
                steps.append(f"mount -o remount,bind,ro {directory}")
        if small_disk:
            copy = shlex.quote(tempfile.mkdtemp(prefix="disk-", dir=deployment.scratch))
            steps += [f"cp -a {directory}/. {copy}", f"mount -t tmpfs -o size=256k tmpfs {directory}",
                      f"cp -a {copy}/. {directory}"]
        if private_directory or read_only_directory or small_disk:
            # The working directory is the one below the mount until the server enters it anew.
            steps.append(f"cd {directory}")
        if namespaces:
            # Without anything to do after it, the shell becomes the server: the process is the server's.
            steps.append('"$@"; status=$?; echo "left in /dev/shm:" $(ls -A /dev/shm); exit $status'
                         if private_shared_memory else 'exec "$@"')
            command = ["unshare", *namespaces, "sh", "-c", " && ".join(steps), "sh", "setpriv", "--pdeathsig", "KILL",
                       "--", *command]
        with open(self.log, "w") as log:
            self.process = start_process_group(command, environment, stdin, cwd=deployment.dir, stdout=log,
                                               stderr=subprocess.STDOUT)
        _live_servers.add(self)

    def serves(self):
        raise NotImplementedError

    def set_read_only(self, read_only):
        """Remounts the deployment directory of a server with private_directory read-only, or writable, for it."""
        subprocess.run(["nsenter", "--target", str(self.process.pid), "--mount", "mount", "-o",
                        f"remount,bind,{'ro' if read_only else 'rw'}", self.deployment.dir], check=True,
                       capture_output=True)

    def on_disk(self, name):
        """The path of a file of a server with small_disk, on its disk."""
        return f"/proc/{self.process.pid}/root{self.deployment.dir}/{name}"

    def fill_disk(self):
        """Fills the disk of a server with small_disk up."""
        fd = os.open(self.on_disk("filler"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        try:
            while True:
                os.write(fd, bytes(4096))
        except OSError as full:
            assert full.errno == errno.ENOSPC, full
        finally:
            os.close(fd)

    def free_disk(self):
        os.remove(self.on_disk("filler"))

    def output(self):
        with open(self.log) as f:
            return f.read()

    def wait_until_serving(self, seconds=30):
        try:
            wait_for(f"{self.name} to serve", lambda: self.process.poll() is not None or self.serves(), seconds,
                     self.not_serving)
            if self.process.returncode is not None:
                raise AssertionError(f"{self.name} exited with {self.process.returncode}")
        except AssertionError as failure:
            self.kill()
            raise AssertionError(f"{failure}:\n{self.output()}") from None
        self.record_shared_memory()

    def record_shared_memory(self):
        """Notes the files of /dev/shm that the server maps, the board's, so that they go even when it cannot remove
        them itself."""
        try:
            with open(f"/proc/{self.process.pid}/maps") as f:
                self.shared_memory.update(re.findall(r"(/dev/shm/\S+)", f.read()))
        except OSError:
            pass

    def handed_over(self):
        """Whether the launcher has handed over to the server: it blocks the stop signals first of all and then
        replaces itself with the server, a program of its name in another directory, which the blocked signals reach
        only once it takes them as a clean stop. This stays so until the process ends; the signal masks do not, as the
        servers set up their own handling (a thread that waits in sigwait() shows the signals it waits for as
        unblocked)."""
        launcher = os.path.realpath(self.program)
        program = os.readlink(f"/proc/{self.process.pid}/exe")
        return os.path.basename(program) == os.path.basename(launcher) and \
            os.path.dirname(program) != os.path.dirname(launcher)

    def stop(self, sig=signal.SIGTERM, seconds=None):
        """Stops the server with a signal to its group; its exit status (see wait_for_exit)."""
        self.record_shared_memory()
        signal_group(self.process, sig)
        return self.wait_for_exit(seconds)

    def wait_for_exit(self, seconds=None):
        """The exit status of the server, which ends by itself or has been told to; after `seconds` (stop_seconds
        unless given) it is killed and the wait fails. Leaves nothing of it: the rest of its process group is killed,
        and the board's files it left are removed, and listed in `left`."""
        seconds = self.stop_seconds if seconds is None else seconds
        exited = self._exits_within(seconds)
        self._end()
        if not exited:
            raise AssertionError(f"{self.name} did not exit within {seconds} s:\n{self.output()}")
        return self.process.returncode

    def kill(self):
        self.record_shared_memory()
        self._end()

    def _exits_within(self, seconds):
        # Left unreaped, the server keeps its process group's number for the kill that follows.
        deadline = time.monotonic() + seconds
        while self.process.returncode is None:
            if os.waitid(os.P_PID, self.process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        return True

    def _end(self):
        signal_group(self.process, signal.SIGKILL)
        self.process.wait()
        _live_servers.discard(self)
        self.left = [path for path in sorted(self.shared_memory) if os.path.exists(path)]
        for path in self.shared_memory:
            for name in (path, os.path.join(os.path.dirname(path), "sem." + os.path.basename(path))):
                try:
                    os.remove(name)
                except FileNotFoundError:
                    pass


class ServerProgram(ServerProcess):
    """Any server's program in a deployment, without a client: for the starts that it refuses."""

    def __init__(self, deployment, program, args=(), **options):
        self.program = program
        super().__init__(deployment, args, **options)


def built_servers():
    """The programs of every server that this build makes, whatever its control system (TESSAVO_SERVER_PROGRAMS, with
    ':' between them)."""
    return from_environment("TESSAVO_SERVER_PROGRAMS").split(os.pathsep)


def settings_text(entries):
    """A settings file as the servers write it, of {variable path: (type, [values as text])}."""
    text = ('<?xml version="1.0" encoding="UTF-8"?>\n<PersistentData '
            'xmlns="https://github.com/ChimeraTK/ControlSystemAdapter" application="tessavoServer">\n')
    for path, (kind, values) in entries.items():
        text += f'  <variable name="{path}" type="{kind}">\n'
        text += "".join(f'    <val i="{i}" v="{v}"/>\n' for i, v in enumerate(values))
        text += "  </variable>\n"
    return text + "</PersistentData>\n"


def read_settings(path):
    """The entries of a settings file: {variable path: (type, [values as text])}."""
    return {variable.get("name"): (variable.get("type"), [val.get("v") for val in variable])
            for variable in ElementTree.parse(path).getroot()}


# What the library publishes, from the tessavo tool, and the comparisons with what a server publishes.

def reference_tables(rotation, scale, angle, common_scale=1.0, common_angle=0.0):
    """What the library publishes for one rotation with these inputs: "scale/total" and "angle/total" (doubles),
    "cosineTable" and "sineTable" (float32 arrays)."""
    r = Rotation(*rotation)
    args = [TOOL, "tables", f"--length={r.table_length}", f"--step={r.phase_step!r}",
            f"--sine-factor={r.sine_factor!r}", f"--scale={scale!r}", f"--angle={angle!r}", "--json"]
    if r.use_common_calibration:
        args += [f"--common-scale={common_scale!r}", f"--common-angle={common_angle!r}"]
    instance = json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)["instances"][0]
    reference = {"scale/total": instance["scale/total"], "angle/total": instance["angle/total"]}
    for table in ("cosineTable", "sineTable"):
        reference[table] = np.array(instance[table], dtype=np.float32)
        assert len(reference[table]) == r.table_length, table
    return reference


def float32_bits(values):
    """The float32 bit patterns of a table, with every NaN alike: the reference comes as text, which keeps no NaN's
    sign or payload."""
    values = np.asarray(values, dtype=np.float32)
    return np.where(np.isnan(values), np.uint32(0x7FC00000), values.view(np.uint32)).tolist()


def same_float32(a, b):
    return float32_bits(a) == float32_bits(b)


def same_double(a, b):
    """Whether two doubles are the same to the bit (any NaN alike)."""
    return float(a).hex() == float(b).hex()


def assert_same_float32(actual, expected, what):
    a, e = float32_bits(actual), float32_bits(expected)
    assert len(a) == len(e), f"{what}: {len(a)} elements, expected {len(e)}"
    for i, (x, y) in enumerate(zip(a, e)):
        assert x == y, f"{what}[{i}]: {actual[i]!r}, expected {expected[i]!r}"
    return True


def assert_publishes(outputs, reference, what):
    """Checks that the outputs a client read from a server, keyed as the reference, are the reference's bit for bit;
    True, for a probe of wait_for."""
    for total in ("scale/total", "angle/total"):
        assert same_double(outputs[total], reference[total]), \
            f"{what}: {total} {outputs[total]!r}, expected {reference[total]!r}"
    for table in ("cosineTable", "sineTable"):
        assert_same_float32(outputs[table], reference[table], f"{what}: {table}")
    return True


def fixed_point(values):
    """DeviceAccess's raw words and values of floats in the board's format (18 bits signed, 16 fractional)."""
    scaled = np.asarray(values, dtype=np.float32) * np.float32(65536)
    half = np.where(scaled >= 0, np.float32(0.5), np.float32(-0.5)).astype(np.float32)
    raw = np.trunc((scaled + half).astype(np.float32)).astype(np.float64)
    raw = np.where(np.isnan(scaled), -(2**17), np.clip(raw, -(2**17), 2**17 - 1)).astype(np.int64)
    return [int(r) & 0x3FFFF for r in raw], [r / 65536 for r in raw]


def assert_board_holds(board, tables):
    """Checks that the board (read_board()) holds the tables of each rotation ({name: its outputs or reference}) in
    its format; True, for a probe of wait_for."""
    for name, outputs in tables.items():
        for table in ("cosine", "sine"):
            register = f"/ROTATION/{name.upper()}_{table.upper()}"
            assert register in board, f"the board has no {register}"
            raw, value = fixed_point(outputs[f"{table}Table"])
            assert board[register]["raw"] == raw, f"{register}: raw words"
            assert board[register]["value"] == value, f"{register}: values"
    return True
