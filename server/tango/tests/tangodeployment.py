# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""What the Tango tests share: a deployment of tessavo-server-tango in a temporary directory (made by the tessavo
tool), the server run without a database on a free port of 127.0.0.1 as a process group of its own, PyTango clients,
the board read by readBoard and the reference tables of the tessavo tool. Whatever a test process started or created
is stopped and removed when it exits, also after a failure or a signal."""

import atexit
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import numpy as np
import tango

SERVER = os.environ["TESSAVO_SERVER_TANGO"]
TOOL = os.environ["TESSAVO_TOOL"]
READ_BOARD = os.environ["TESSAVO_READ_BOARD"]
EXAMPLE = os.environ["TESSAVO_SERVER_EXAMPLE"]

DEVICE = "llrf/rotation/station1"
ERROR_TEXT = "Scaling must be a positive number."
COMMON_SCALE = "Configuration_CommonCalibration.scale"
COMMON_ANGLE = "Configuration_CommonCalibration.angle"

_scratch = tempfile.mkdtemp(prefix="tessavo-tango-")
_live_servers = set()
_clean_ups = []


def _clean_up():
    for server in list(_live_servers):
        server.kill()
    for clean_up in _clean_ups:
        clean_up()
    shutil.rmtree(_scratch, ignore_errors=True)


def scratch():
    """The test process's temporary directory, removed when it exits."""
    return _scratch


def on_clean_up(function):
    """Has function called when the test process exits, after its servers were killed."""
    _clean_ups.append(function)


atexit.register(_clean_up)
for _signal in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(_signal, lambda number, frame: (_clean_up(), os._exit(128 + number)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, condition, seconds=10):
    """Polls condition() until it returns something true; fails with what was awaited."""
    deadline = time.monotonic() + seconds
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class Deployment:
    """A deployment directory for these rotations: (name, tableLength, phaseStep, sineFactor, useCommonCalibration)."""

    def __init__(self, rotations):
        self.rotations = {r[0]: r for r in rotations}
        self.dir = tempfile.mkdtemp(dir=_scratch)
        listing = os.path.join(self.dir, "rotations.csv")
        with open(listing, "w") as f:
            for name, length, step, sine, common in rotations:
                f.write(f"{name},{length},{step},{sine},{'true' if common else 'false'}\n")
        self.path = os.path.join(self.dir, "deployment")
        subprocess.run([TOOL, "deployment", "--rotations", listing, "--example", EXAMPLE, self.path], check=True,
                       stdout=subprocess.DEVNULL)

    def file(self, name):
        return os.path.join(self.path, name)

    def start(self, *options, instance="test", tango_host=None):
        """Starts the server, without a database or with the one at tango_host, and returns it once a client reaches
        its device."""
        server = Server(self, options, instance, tango_host)
        server.wait_until_serving()
        return server

    def read_board(self):
        out = subprocess.run([READ_BOARD, self.file("devices.dmap"), "boardRaw", "--json"], check=True,
                             capture_output=True, text=True).stdout
        return json.loads(out)


class Server:
    """tessavo-server-tango INSTANCE -nodb -ORBendPoint giop:tcp:127.0.0.1:PORT in a deployment directory, or with
    TANGO_HOST=tango_host instead of -nodb."""

    def __init__(self, deployment, options=(), instance="test", tango_host=None):
        self.deployment = deployment
        self.port = free_port()
        self.tango_host = tango_host
        self.log = open(os.path.join(deployment.dir, f"server-{self.port}.log"), "w+")
        environment = dict(os.environ)
        if tango_host:
            environment["TANGO_HOST"] = tango_host
        else:
            options = ("-nodb", *options)
        # setpriv has the kernel kill the server should the test die before it can stop it.
        self.process = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "--", SERVER, instance, "-ORBendPoint",
             f"giop:tcp:127.0.0.1:{self.port}", *options],
            cwd=deployment.path, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True, env=environment)
        _live_servers.add(self)
        self.shared_memory = set()

    @property
    def url(self):
        if self.tango_host:
            return f"tango://{self.tango_host}/{DEVICE}"
        return f"tango://127.0.0.1:{self.port}/{DEVICE}#dbase=no"

    def proxy(self):
        return tango.DeviceProxy(self.url)

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def wait_until_serving(self, seconds=30):
        deadline = time.monotonic() + seconds
        while True:
            if self.process.poll() is not None:
                raise AssertionError(f"the server exited with {self.process.returncode}:\n{self.output()}")
            try:
                self.proxy().ping()
                break
            except tango.DevFailed:
                if time.monotonic() > deadline:
                    raise AssertionError(f"the server does not serve:\n{self.output()}")
                time.sleep(0.05)
        with open(f"/proc/{self.process.pid}/maps") as maps:
            self.shared_memory = {line.split()[-1] for line in maps if " /dev/shm/" in line}

    def stop(self, sig=signal.SIGTERM, seconds=10):
        """Stops the server with a signal; returns its exit status, after checking that it left nothing behind."""
        self.process.send_signal(sig)
        try:
            status = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"the server did not stop within {seconds} s:\n{self.output()}")
        _live_servers.discard(self)
        left = [f for f in self.shared_memory if os.path.exists(f)]
        assert not left, f"the server left {left}"
        return status

    def kill(self):
        if self.process.returncode is None:  # once waited for, its process group may be another's
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()
        for f in self.shared_memory:
            for name in (f, os.path.join(os.path.dirname(f), "sem." + os.path.basename(f))):
                if os.path.exists(name):
                    os.remove(name)
        _live_servers.discard(self)


def reference(rotation, scale, angle, common_scale=1.0, common_angle=0.0):
    """What the library publishes for one instance with these inputs: the tessavo tool's tables and totals."""
    name, length, step, sine, common = rotation
    args = [TOOL, "tables", f"--length={length}", f"--step={step!r}", f"--sine-factor={sine!r}",
            f"--scale={scale!r}", f"--angle={angle!r}", "--json"]
    if common:
        args += [f"--common-scale={common_scale!r}", f"--common-angle={common_angle!r}"]
    instance = json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)["instances"][0]
    return {"scale.total": instance["scale/total"], "angle.total": instance["angle/total"],
            "cosineTable": np.array(instance["cosineTable"], dtype=np.float32),
            "sineTable": np.array(instance["sineTable"], dtype=np.float32)}


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float32), np.asarray(b, dtype=np.float32)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def publishes(proxy, name, expected):
    """Whether the instance's totals and tables are exactly the reference's."""
    for total in ("scale.total", "angle.total"):
        if proxy.read_attribute(f"{name}_{total}").value.hex() != float(expected[total]).hex():
            return False
    return all(same_bits(proxy.read_attribute(f"{name}_{t}").value, expected[t]) for t in ("cosineTable", "sineTable"))


class ChangeEvents:
    """The change events of one attribute, from a subscription held in a with block; the first event carries the value
    at subscribing.

    Tango gives no guarantee for the moments right after subscribe_event() returns: ZeroMQ may not have passed the
    subscription on to the server yet, and a change made then is not sent to this client. A test makes a first
    change and waits a while for its event, without requiring it, before the changes it checks."""

    def __init__(self, proxy, attribute):
        self.proxy, self.attribute = proxy, attribute
        self.events = []
        self._received = threading.Condition()

    def __enter__(self):
        self._subscription = self.proxy.subscribe_event(self.attribute, tango.EventType.CHANGE_EVENT, self._on_event)
        return self

    def __exit__(self, *failure):
        self.proxy.unsubscribe_event(self._subscription)

    def _on_event(self, event):
        with self._received:
            self.events.append(event)
            self._received.notify_all()

    def wait_for_last(self, value, seconds=10):
        """Whether the last event carries exactly value within seconds."""
        with self._received:
            return self._received.wait_for(
                lambda: self.events and not self.events[-1].err and same_bits(self.events[-1].attr_value.value, value),
                seconds)

    def errors(self):
        with self._received:
            return [e.errors for e in self.events if e.err]


def fixed_point(values):
    """DeviceAccess's raw words and values of floats in the board's format (18 bits signed, 16 fractional)."""
    scaled = np.asarray(values, dtype=np.float32) * np.float32(65536)
    half = np.where(scaled >= 0, np.float32(0.5), np.float32(-0.5)).astype(np.float32)
    raw = np.trunc((scaled + half).astype(np.float32)).astype(np.float64)
    raw = np.where(np.isnan(scaled), -(2**17), np.clip(raw, -(2**17), 2**17 - 1)).astype(np.int64)
    return [int(r) & 0x3FFFF for r in raw], [r / 65536 for r in raw]


def board_holds(board, name, tables):
    for table in ("cosine", "sine"):
        register = board.get(f"/ROTATION/{name.upper()}_{table.upper()}")
        raw, value = fixed_point(tables[f"{table}Table"])
        if register is None or register["raw"] != raw or register["value"] != value:
            return False
    return True
