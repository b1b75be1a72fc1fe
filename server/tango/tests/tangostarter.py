# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Debian's Tango Starter (tango-starter) of a test's own, as a facility runs one on a host: its device
tango/admin/HOST in the test's database (tangodatabase), with StartDsPath a directory holding the server's start script
(server/tango/starter/tessavo-server-tango) and LogFileHome in the test's directory, on a free port of 127.0.0.1.

It runs in a PID namespace of its own below a reaper, the namespace's init, which notes the exit status of every
process that ends there: the servers that the Starter starts end there, and when the test process ends, also by a
kill, the kernel ends the reaper (unshare's --kill-child) and with it every process of the namespace. The namespace
has a /proc of its own: the Starter tells whether a server runs from the processes it finds there by program and
instance, and would take another test's server of the same instance for its own."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

import tango

import serverdeployment as h

STARTER = "/usr/lib/tango/Starter"
START_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "starter", "tessavo-server-tango")

# The namespace's init: starts the Starter, reaps every process that ends below it and notes "PID STATUS" (the PID
# as the namespace sees it), until the Starter ends.
REAPER = """
import os, subprocess, sys
statuses = open(sys.argv[1], "a", buffering=1)
starter = subprocess.Popen(sys.argv[2:])
while True:
    pid, status = os.wait()
    statuses.write(f"{pid} {os.waitstatus_to_exitcode(status)}\\n")
    if pid == starter.pid:
        break
"""


def _namespace_pid(pid):
    """The process's number in its own PID namespace."""
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^NSpid:\s+(.*)$", f.read(), re.M).group(1).split()[-1])


class StartedServer:
    """A server that the Starter started: found by its deployment directory; the board's files that it maps, and its
    exit status once it has ended."""

    def __init__(self, starter, pid):
        self.starter, self.pid = starter, pid
        self.namespace_pid = _namespace_pid(pid)
        with open(f"/proc/{pid}/maps") as f:
            self.shared_memory = set(re.findall(r"(/dev/shm/\S+)", f.read()))
        starter.shared_memory.update(self.shared_memory)

    def exit_status(self):
        """Its exit status once the reaper has seen it end, else None."""
        return self.starter.statuses().get(self.namespace_pid)

    def left(self):
        return [path for path in sorted(self.shared_memory) if os.path.exists(path)]


class Starter:
    """The Starter for this host, for the servers below `deployments`, one deployment directory per instance. Its
    process ends when the test process does."""

    def __init__(self, database, deployments):
        self.database = database
        self.host = socket.gethostname().split(".")[0]
        self.device = f"tango/admin/{self.host}"
        self.dir = tempfile.mkdtemp(dir=h.scratch(), prefix="starter-")
        self.shared_memory = set()
        path = os.path.join(self.dir, "bin")
        os.mkdir(path)
        shutil.copy(START_SCRIPT, path)
        logs = os.path.join(self.dir, "logs")
        os.mkdir(logs)
        self.logs = logs
        # As Astor registers a host's Starter.
        info = tango.DbDevInfo()
        info.name, info._class, info.server = self.device, "Starter", f"Starter/{self.host}"
        database.database.add_device(info)
        database.database.put_device_property(self.device, {"StartDsPath": [path], "LogFileHome": [logs]})

        self._statuses = os.path.join(self.dir, "statuses")
        open(self._statuses, "w").close()
        namespace = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"]
        if os.getuid() != 0:
            namespace[1:1] = ["--user", "--map-root-user"]
        self.log = open(os.path.join(self.dir, "starter.log"), "w")
        self.process = h.start_process_group(
            [*namespace, sys.executable, "-c", REAPER, self._statuses, STARTER, self.host, "-ORBendPoint",
             f"giop:tcp:127.0.0.1:{h.free_port()}"],
            {"TANGO_HOST": database.tango_host, "TESSAVO_DEPLOYMENTS": deployments,
             "TESSAVO_SERVER_TANGO": h.from_environment("TESSAVO_SERVER_TANGO"),
             "TESSAVO_TANGO_ENDPOINT": "giop:tcp:127.0.0.1:"},
            cwd=self.dir, stdout=self.log, stderr=subprocess.STDOUT)
        h.on_clean_up(self.kill)
        self.proxy = tango.DeviceProxy(f"tango://{database.tango_host}/{self.device}")
        h.wait_for("the Starter", lambda: self.proxy.ping() >= 0, 30, (tango.DevFailed,))

    def register(self, server, level):
        """Has the Starter control `server` ("EXEC/INSTANCE") at this start-up level, as Astor does: its host and
        level in the database, then UpdateServersInfo."""
        info = tango.DbServerInfo()
        info.name, info.host, info.mode, info.level = server, self.host, 1, level
        self.database.database.put_server_info(info)
        self.proxy.command_inout("UpdateServersInfo")

    def servers(self, attribute):
        """The servers of one of the Starter's lists (RunningServers, StoppedServers)."""
        return list(self.proxy.read_attribute(attribute).value or [])

    def state(self, server):
        """The state that the Starter sees of a server it controls: ON (running), MOVING (starting or stopping), FAULT
        (stopped); its attribute Servers has a line "NAME\tSTATE\tCONTROLLED\tLEVEL\tRUNNING" for each."""
        for line in self.servers("Servers"):
            name, state = line.split("\t")[:2]
            if name == server:
                return state
        return None

    def find_server(self, deployment):
        """The server of this namespace that runs in the deployment directory, once there is one, else None."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{entry}/cwd") == deployment.dir and \
                        os.path.basename(os.readlink(f"/proc/{entry}/exe")) == "tessavo-server-tango":
                    return StartedServer(self, int(entry))
            except OSError:
                continue
        return None

    def report(self):
        """The Starter's output and log and what it logged of its servers, for a failure's message."""
        texts = []
        for path in [self.log.name] + sorted(os.path.join(root, name) for root, _, names in os.walk(self.logs)
                                             for name in names):
            with open(path, errors="replace") as f:
                texts.append(f"--- {os.path.relpath(path, self.dir)}:\n{f.read()}")
        return "\n".join(texts)

    def statuses(self):
        with open(self._statuses) as f:
            return {int(pid): int(status) for pid, status in (line.split() for line in f if line.strip())}

    def output(self, server):
        """What the Starter logged of a server's output (LogFileHome/ds.log/EXEC_INSTANCE.log)."""
        with open(os.path.join(self.logs, "ds.log", server.replace("/", "_") + ".log")) as f:
            return f.read()

    def kill(self):
        """Ends the Starter's namespace, with whatever runs there, and removes the boards' files its servers left."""
        h.signal_group(self.process, signal.SIGKILL)
        self.process.wait()
        for path in self.shared_memory:
            for name in (path, os.path.join(os.path.dirname(path), "sem." + os.path.basename(path))):
                try:
                    os.remove(name)
                except FileNotFoundError:
                    pass
