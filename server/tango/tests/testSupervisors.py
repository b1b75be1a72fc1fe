# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The server under a supervisor loses nothing. kill -9 at random moments while a client writes: the settings file is
valid and keeps every write older than 100 ms. systemd's stop (SIGTERM and SIGCONT to the service's processes, as
server/example/tessavo-server-tango.service asks for) is a clean stop. procServ's kill command with --killsig 15 is a
clean stop; procServ's default, SIGKILL (also what procServ sends when it is stopped itself), keeps every write older
than 100 ms and leaves a deployment that starts."""

import os
import random
import shutil
import signal
import socket
import time
import unittest

import tangodeployment as h

ROTATIONS = [("cavity1", 16, 22.5, 1.0, True), ("cavity2", 16, 22.5, 1.0, False)]
INPUTS = ["cavity1_scale", "cavity1_angle", "cavity2_scale", h.COMMON_ANGLE]
KEPT_AFTER = 0.1


def value(write, index):
    """The index-th write's value of an input, each a number of its own and within the drive limits."""
    return round(0.1 + (write % 1000) * 0.0011 + index * 1e-6, 9)


class Writer:
    """Writes each input in turn, a new value each time, and notes when each write had returned."""

    def __init__(self, proxy):
        self.proxy = proxy
        self.done = []  # (time the write returned, input, value)

    def write_for(self, seconds, rng):
        end = time.monotonic() + seconds
        write = 0
        while time.monotonic() < end:
            name = INPUTS[write % len(INPUTS)]
            v = value(write, INPUTS.index(name))
            self.proxy.write_attribute(name, v)
            self.done.append((time.monotonic(), name, v))
            write += 1
            time.sleep(rng.uniform(0, 0.02))

    def kept_by(self, killed):
        """For each input, the values that it may have after a kill at `killed`: the last written before
        killed - 100 ms, and every one after."""
        allowed = {}
        for name in INPUTS:
            writes = [(t, v) for t, n, v in self.done if n == name]
            older = [v for t, v in writes if t < killed - KEPT_AFTER]
            allowed[name] = ([older[-1]] if older else []) + [v for t, v in writes if t >= killed - KEPT_AFTER]
        return allowed


def restored(proxy, name):
    read = proxy.read_attribute(name)
    return read.value if proxy.get_attribute_config(name).writable == h.tango.AttrWriteType.READ_WRITE else read.w_value


class Supervisors(unittest.TestCase):
    def setUp(self):
        self.deployment = h.Deployment(ROTATIONS)

    def check_kept(self, writer, killed):
        server = self.deployment.start()
        proxy = server.proxy()
        for name, allowed in writer.kept_by(killed).items():
            self.assertIn(restored(proxy, name), allowed, name)
        self.assertEqual(server.stop(), 0)

    def test_kill_9_while_a_client_writes_keeps_every_write_older_than_100_ms(self):
        rng = random.Random(11)
        for attempt in range(6):
            with self.subTest(attempt=attempt):
                server = self.deployment.start()
                writer = Writer(server.proxy())
                writer.write_for(rng.uniform(0.2, 1.0), rng)
                server.record_shared_memory()
                h.signal_group(server.process, signal.SIGKILL)
                killed = time.monotonic()
                server.process.wait()
                self.check_kept(writer, killed)
                server.kill()

    def test_systemds_stop_is_a_clean_stop(self):
        server = self.deployment.start()
        writer = Writer(server.proxy())
        writer.write_for(0.5, random.Random(3))
        # KillMode=control-group, KillSignal=SIGTERM: both to every process of the service.
        h.signal_group(server.process, signal.SIGTERM)
        h.signal_group(server.process, signal.SIGCONT)
        self.assertEqual(server.wait_for_exit(), 0)
        self.assertEqual(server.left, [])
        # A clean stop writes the last settings: the last write of each input is what comes back.
        self.check_kept(writer, time.monotonic() + KEPT_AFTER)

    @unittest.skipUnless(shutil.which("procServ"), "needs procServ (Debian: procserv)")
    def test_procservs_stops(self):
        for what, options, stop, clean in [
            ("the kill command with --killsig 15", ["--killsig", "15"], "kill command", True),
            ("the kill command, SIGKILL", [], "kill command", False),
            ("procServ stopped", [], "SIGTERM", False),
        ]:
            with self.subTest(what):
                control = h.free_port()

                class UnderProcServ(h.Server):
                    # procServ in the foreground, which starts the server as its child and restarts it not.
                    program = shutil.which("procServ")

                    def __init__(self, deployment, args=(), instance="test", **more):
                        self.port = h.free_port()
                        self.tango_host = None
                        h.ServerProcess.__init__(self, deployment, [
                            "-f", "-q", "--noautorestart", *options, f"127.0.0.1:{control}", h.SERVER, instance,
                            "-ORBendPoint", f"giop:tcp:127.0.0.1:{self.port}", "-nodb"], **more)

                procserv = UnderProcServ(self.deployment)
                procserv.wait_until_serving()
                child = h.children(procserv.process.pid)[0]
                shared = set(procserv.shared_memory)
                with open(f"/proc/{child.pid}/maps") as maps:
                    shared |= {line.split()[-1] for line in maps if "/dev/shm/" in line}
                writer = Writer(procserv.proxy())
                writer.write_for(0.5, random.Random(7))
                # procServ sends the signal at once: what is kept is what was older than 100 ms then.
                stopped = time.monotonic()
                if stop == "kill command":
                    with socket.create_connection(("127.0.0.1", control)) as console:
                        time.sleep(0.2)
                        console.sendall(b"\x18")  # ^X, procServ's kill command
                        h.wait_for("the server to end", lambda: not child.alive(), 30)
                else:
                    procserv.process.send_signal(signal.SIGTERM)
                    h.wait_for("the server to end", lambda: not child.alive(), 30)
                left = [path for path in shared if os.path.exists(path)]
                procserv.kill()
                for path in left:
                    os.remove(path)
                # A clean stop leaves none of the board's shared memory and keeps every write; a kill leaves the
                # memory and keeps every write older than 100 ms.
                self.assertEqual(left == [], clean, left)
                self.check_kept(writer, time.monotonic() + KEPT_AFTER if clean else stopped)


if __name__ == "__main__":
    unittest.main()
