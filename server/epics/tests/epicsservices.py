# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""What the tests of the services that facilities run in every IOC share: entries of the module "EPICS" that the
example leaves out, EPICS base's own iocLogServer as the log server of the puts, and the lines that caPutLog sends
it."""

import os
import signal
import re
import socket
import subprocess
from collections import namedtuple

import epicsdeployment as h

# One put as caPutLog logs it: the client's host and user, the PV, and its new and old value as caPutLog prints them.
Put = namedtuple("Put", "host user pv new old")

# A line of iocLogServer's file: its client, the time it took the line, then caPutLog's: its time, then the put.
_PUT_LINE = re.compile(r"(\S+) (\S+) (\S+) new=(\S+) old=(\S+)$")


def add_epics_entry(deployment, name, value):
    """Adds a text entry to the module "EPICS" of the deployment's configuration."""
    deployment.edit(h.CONFIG_FILE, lambda text: text.replace(
        '<module name="EPICS">', f'<module name="EPICS">\n    <variable name="{name}" type="string" value="{value}"/>',
        1))


class LogServer:
    """EPICS base's iocLogServer on a free port (the namespace has only loopback), its log in a file of the test
    process's; it ends with the test process."""

    def __init__(self):
        self.port = h.free_port()
        self.file = os.path.join(h.scratch(), f"iocLogServer-{self.port}.log")
        self.process = h.start_process_group(
            [h.tool("iocLogServer")],
            {"EPICS_IOC_LOG_PORT": str(self.port), "EPICS_IOC_LOG_FILE_NAME": self.file,
             "EPICS_IOC_LOG_FILE_LIMIT": str(1 << 30)},
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        h.on_clean_up(self.stop)
        h.wait_for("iocLogServer to listen", self._listens)

    def _listens(self):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def puts(self):
        """The puts logged so far, in their order."""
        with open(self.file) as f:
            return [Put(*m.groups()) for m in map(_PUT_LINE.search, f.read().splitlines()) if m]

    def stop(self):
        h.signal_group(self.process, signal.SIGKILL)
        self.process.wait()
