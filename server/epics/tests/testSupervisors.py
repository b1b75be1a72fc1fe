# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""tessavo-server-epics under supervisors: stops by procServ (Debian's procserv) lose no setting, written just before
them: procServ's own end on SIGTERM, which ends its child's process group with SIGKILL 2 ms after a SIGTERM, its
restart of the server from the console (^X, with the kill signal SIGTERM or procServ's SIGKILL), "exit" in the IOC
shell, and the stop of the example's systemd unit, a SIGTERM to each of its processes. Killed with SIGKILL at a random
moment after writes, the server leaves a valid settings file that holds every write older than 100 ms; killed at a
random moment of its start, it starts the next time."""

import os
import random
import shutil
import signal
import socket
import subprocess
import threading
import time
import xml.etree.ElementTree as ElementTree

import pytest

import epicsdeployment as h

PROCSERV = shutil.which("procServ")
needs_procserv = pytest.mark.skipif(PROCSERV is None, reason="needs procServ (Debian: procserv)")


class ProcServ:
    """procServ in the foreground, with its console on a port of 127.0.0.1, running the server with --shell in the
    deployment, in a /dev/shm of its own (the board's shared memory goes with it)."""

    def __init__(self, d, killsig):
        self.d = d
        self.port = h.free_port()
        self.log = d.new_log()
        command = [PROCSERV, "--foreground", "--quiet", "--logfile", self.log, "--holdoff", "1", "--killsig",
                   str(killsig), f"127.0.0.1:{self.port}", h.SERVER, "--shell"]
        self.process = h.start_process_group(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs tmpfs /dev/shm && exec "$@"', "sh", *command],
            d.server_environment(), cwd=d.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.iocs = []
        h.on_clean_up(self.kill)

    def pid(self):
        # setpriv and unshare exec into sh, which execs procServ: the same process.
        return self.process.pid

    def ioc(self):
        """The server's process, below the one that stays in procServ's process group; once a client reaches it."""
        def found():
            # The processes only once it serves: a get that waits for the server may outlast the relay's fork.
            if not Server.serves(self.d):
                return None
            below = h.children(self.pid())
            iocs = [c for relay in below for c in h.children(relay.pid)] or below
            return iocs and iocs[0]
        ioc = h.wait_for("the server under procServ to serve", found, seconds=30)
        self.iocs.append(ioc)
        return ioc

    def console(self, data):
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as console:
            console.recv(4096)  # procServ's greeting
            console.sendall(data)
            time.sleep(0.2)

    def output(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def kill(self):
        h.signal_group(self.process, signal.SIGKILL)
        if self.process.returncode is None:
            self.process.wait()
        for ioc in self.iocs:
            ioc.send_signal(signal.SIGKILL)


class Server:
    @staticmethod
    def serves(d):
        return h.caget(d, d.pv("cavity1/cosineTable")) is not None


def settings(d):
    """The settings file's values by variable path; the file must be well-formed."""
    root = ElementTree.parse(d.file(h.PERSIST_FILE)).getroot()
    return {v.get("name"): float(v.find("{*}val").get("v")) for v in root.findall("{*}variable")}


def wait_gone(process, seconds=15):
    h.wait_for(f"process {process.pid} to end", lambda: not process.alive(), seconds=seconds)


@needs_procserv
def test_procservs_own_end_loses_no_setting():
    d = h.Deployment()
    for attempt in range(3):
        procserv = ProcServ(d, killsig=15)
        ioc = procserv.ioc()
        value = 10.0 + attempt
        assert h.caput(d, d.pv("cavity1/angle"), value).returncode == 0
        os.kill(procserv.pid(), signal.SIGTERM)
        assert procserv.process.wait(10) == 0
        wait_gone(ioc)
        assert settings(d)["/cavity1/angle"] == value, procserv.output()
        # The server ended as it does on a stop signal, without a message of its own.
        assert "tessavo-server-epics: " not in procserv.output().split("serving")[-1], procserv.output()


@needs_procserv
def test_a_stop_of_the_service_unit_loses_no_setting():
    # As the example's unit stops it (KillMode=control-group, KillSignal=SIGTERM): every process at once.
    d = h.Deployment()
    procserv = ProcServ(d, killsig=15)
    try:
        ioc = procserv.ioc()
        relay = h.children(procserv.pid())[0]
        assert h.caput(d, d.pv("cavity2/angle"), -45.5).returncode == 0
        os.kill(procserv.pid(), signal.SIGTERM)
        for process in (relay, ioc):
            process.send_signal(signal.SIGTERM)
        assert procserv.process.wait(10) == 0
        wait_gone(ioc, seconds=10)  # the unit's TimeoutStopSec
        assert settings(d)["/cavity2/angle"] == -45.5, procserv.output()
    finally:
        procserv.kill()


@needs_procserv
@pytest.mark.parametrize("killsig", [signal.SIGTERM, signal.SIGKILL], ids=["killsig SIGTERM", "killsig SIGKILL"])
@pytest.mark.parametrize("how", ["restart", "exit"], ids=["^X", "exit in the shell"])
def test_a_restart_from_procservs_console_loses_no_setting(killsig, how):
    d = h.Deployment()
    procserv = ProcServ(d, killsig=int(killsig))
    try:
        first = procserv.ioc()
        assert h.caput(d, d.pv("cavity1/scale"), 1.25).returncode == 0
        procserv.console(b"\x18" if how == "restart" else b"exit\n")
        wait_gone(first)
        assert settings(d)["/cavity1/scale"] == 1.25, procserv.output()
        second = procserv.ioc()
        assert second.pid != first.pid
        assert h.caget(d, d.pv("cavity1/scale")) == 1.25
        os.kill(procserv.pid(), signal.SIGTERM)
        assert procserv.process.wait(10) == 0
        wait_gone(second)
    finally:
        procserv.kill()


class Writer:
    """Writes 1, 2, 3, ... to a scale as fast as Channel Access completes each write, noting when each completed."""

    def __init__(self, epics, pv):
        self.channel = epics.PV(pv)
        assert self.channel.wait_for_connection(10)
        self.done = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        value = 0
        while not self.stopped.is_set():
            value += 1
            if not self.channel.put(float(value), wait=True, timeout=2):
                return
            self.done.append((time.monotonic(), float(value)))

    def stop(self):
        self.stopped.set()
        self.thread.join(10)


def test_a_kill_at_any_moment_after_writes_keeps_the_file_and_every_write_older_than_100_ms():
    d = h.Deployment()
    os.environ.update(h.client_environment([d.ca_port]))
    import epics  # noqa: PLC0415 - after the environment is set

    rng = random.Random(7)
    for _ in range(6):
        server = d.start()
        writer = Writer(epics, d.pv("cavity2/scale"))
        time.sleep(rng.uniform(0.2, 1.0))
        killed = time.monotonic()
        server.kill()
        writer.stop()
        epics.ca.clear_cache()
        older = [value for done, value in writer.done if done < killed - 0.1]
        assert older, "no write completed in time"
        kept = settings(d)["/cavity2/scale"]
        assert kept >= older[-1], f"kept {kept}, but {older[-1]} was written {killed - writer.done[-1][0]:.3f} s " \
                                  "before the kill"
    server = d.start()
    try:
        assert h.caget(d, d.pv("cavity2/scale")) == settings(d)["/cavity2/scale"]
    finally:
        assert server.stop() == 0, server.output()
    epics.ca.finalize_libca()


def test_a_kill_at_any_moment_of_the_start_leaves_a_deployment_that_starts():
    d = h.Deployment()
    server = d.start()
    assert h.caput(d, d.pv("cavity1/angle"), 33.0).returncode == 0
    assert server.stop() == 0, server.output()
    rng = random.Random(11)
    for _ in range(8):
        server = d.spawn()
        h.wait_for("the launcher to hand over", server.handed_over)
        time.sleep(rng.uniform(0, 1.5))
        server.kill()
        assert settings(d)["/cavity1/angle"] == 33.0
    server = d.start()
    try:
        assert h.caget(d, d.pv("cavity1/angle")) == 33.0
    finally:
        assert server.stop() == 0, server.output()
