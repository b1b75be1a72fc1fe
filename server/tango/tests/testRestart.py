# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The server as a service: it runs without a terminal, SIGTERM, SIGINT and SIGQUIT stop it cleanly at any moment of
its start and of its work, also during a long start, and the operator's settings come back exactly after a restart,
before the first table is computed. A start that fails ends with its reason and a failure, leaving nothing behind; a
kill at any moment of the start leaves a deployment that starts."""

import os
import random
import signal
import socket
import time
import unittest

import tangodeployment as h

ROTATIONS = [("cavity1", 16, 22.5, 1.0, True), ("cavity2", 64, 5.625, 0.5, False)]
# Values that a decimal text of 6 or 15 digits would change, within the scales' drive limits (the board's largest).
SETTINGS = {h.COMMON_SCALE: 1e-7, h.COMMON_ANGLE: 0.1 + 0.2, "cavity1_scale": 1 / 3, "cavity1_angle": -2 / 3,
            "cavity2_scale": 1 / 7, "cavity2_angle": 179.99999999999997}


class Restart(unittest.TestCase):
    def setUp(self):
        self.deployment = h.Deployment(ROTATIONS)

    def expected(self):
        return {"cavity1": h.reference_tables(ROTATIONS[0], SETTINGS["cavity1_scale"], SETTINGS["cavity1_angle"],
                                       SETTINGS[h.COMMON_SCALE], SETTINGS[h.COMMON_ANGLE]),
                "cavity2": h.reference_tables(ROTATIONS[1], SETTINGS["cavity2_scale"], SETTINGS["cavity2_angle"])}

    def test_settings_come_back_exactly_after_a_stop_by_either_signal(self):
        server = self.deployment.start()
        proxy = server.proxy()
        for name, value in SETTINGS.items():
            proxy.write_attribute(name, value)
        expected = self.expected()
        for name, tables in expected.items():
            h.wait_for(name, lambda: h.assert_device_publishes(proxy, name, tables))
        self.assertEqual(server.stop(signal.SIGTERM), 0)

        for stop in (signal.SIGINT, signal.SIGTERM):
            server = self.deployment.start()
            proxy = server.proxy()
            # Read at once: the restored settings were the application's first values.
            for name, value in SETTINGS.items():
                if proxy.get_attribute_config(name).writable == h.tango.AttrWriteType.READ_WRITE:
                    self.assertEqual(proxy.read_attribute(name).value.hex(), value.hex(), name)
                else:
                    self.assertEqual(proxy.read_attribute(name).w_value.hex(), value.hex(), name)
            for name, tables in expected.items():
                h.assert_device_publishes(proxy, name, tables)
                self.assertEqual(proxy.read_attribute(f"{name}_errorMessage").value, "")
            self.assertEqual(server.stop(stop), 0)

    def test_a_stop_at_any_moment_of_the_start_is_clean(self):
        rng = random.Random(23)
        for attempt in range(12):
            server = self.deployment.spawn()
            # From the hand-over on: before it, setpriv runs, and the launcher may not have blocked the stops yet.
            h.wait_for("the launcher to hand over", server.handed_over, 5)
            # Half of them within the first tenth of a second, while the libraries load and Tango is set up.
            time.sleep(rng.uniform(0, 0.1) if attempt % 2 else rng.uniform(0, 0.8))
            stop = (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT)[attempt % 3]
            with self.subTest(attempt=attempt, signal=stop.name):
                self.assertEqual(server.stop(stop), 0, server.output())
        # And the deployment still starts, with its first settings.
        server = self.deployment.start()
        self.assertEqual(server.proxy().read_attribute("cavity1_scale").value, 1.0)
        self.assertEqual(server.stop(), 0)


    def test_a_stop_during_a_long_start_ends_it_with_nothing_left(self):
        # Some seconds of start: the stop ends it at its next phase instead of after it.
        deployment = h.Deployment([(f"cavity{i}", 16, 22.5, 1.0, True) for i in range(1, 301)])
        for delay, stop in ((0.2, signal.SIGTERM), (0.6, signal.SIGQUIT), (1.2, signal.SIGINT)):
            with self.subTest(delay=delay, signal=stop.name):
                server = deployment.spawn()
                h.wait_for("the launcher to hand over", server.handed_over, 5)
                time.sleep(delay)
                self.assertEqual(server.stop(stop, seconds=30), 0, server.output())

    def test_a_start_that_fails_ends_with_its_reason_and_nothing_left(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            # A second end point for Tango's ORB, on a port that is taken: Tango's initialisation fails.
            server = self.deployment.spawn(["-ORBendPoint", f"giop:tcp:127.0.0.1:{busy.getsockname()[1]}"])
            self.assertEqual(server.wait_for_exit(30), 1, server.output())
        self.assertIn("tessavo-server-tango: Tango failed while initialising Tango", server.output())
        self.assertEqual(server.left, [])

    @unittest.skipIf("ASAN_OPTIONS" in os.environ, "an address-space limit does not work under AddressSanitizer")
    def test_a_start_out_of_memory_ends_with_its_reason_and_nothing_left(self):
        # A table too large for the memory the process may have: std::bad_alloc while the application is made.
        huge = h.Deployment([("huge", 16777216, 22.5, 1.0, False)])
        limited = os.path.join(huge.scratch, "limited")
        with open(limited, "w") as f:
            f.write(f'#!/bin/sh\nexec prlimit --as=600000000 -- {h.SERVER} "$@"\n')
        os.chmod(limited, 0o755)

        class Limited(h.Server):
            program = limited

        huge.server_class = Limited
        server = huge.spawn()
        self.assertEqual(server.wait_for_exit(60), 1, server.output())
        self.assertIn("tessavo-server-tango: out of memory while ", server.output())
        self.assertEqual(server.left, [])

    def test_a_kill_at_any_moment_of_the_start_leaves_a_deployment_that_starts(self):
        rng = random.Random(5)
        killed = []
        for attempt in range(6):
            server = self.deployment.spawn()
            h.wait_for("the launcher to hand over", server.handed_over, 5)
            time.sleep(rng.uniform(0, 0.8))
            server.record_shared_memory()
            # What the kernel does to it, without the harness's clean-up of the board's memory.
            h.signal_group(server.process, signal.SIGKILL)
            server.process.wait()
            killed.append(server)
        server = self.deployment.start()
        proxy = server.proxy()
        self.assertEqual(proxy.state(), h.tango.DevState.ON)
        proxy.write_attribute("cavity1_scale", 0.5)
        h.wait_for("the tables", lambda: h.assert_device_publishes(
            proxy, "cavity1", h.reference_tables(ROTATIONS[0], 0.5, 0.0)))
        self.assertEqual(server.stop(), 0)
        for k in killed:
            k.kill()


if __name__ == "__main__":
    unittest.main()
