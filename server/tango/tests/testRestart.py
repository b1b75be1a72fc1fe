# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The server as a service: it runs without a terminal, SIGTERM and SIGINT stop it cleanly at any moment of its start
and of its work, and the operator's settings come back exactly after a restart, before the first table is
computed."""

import random
import signal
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
        for attempt in range(8):
            server = self.deployment.spawn()
            # From the launcher on (before it, setpriv runs, and the launcher's first instruction is not yet reached).
            h.wait_for("the launcher to block SIGINT and SIGTERM", server.blocks_stop_signals, 5)
            time.sleep(rng.uniform(0, 0.6))
            stop = rng.choice((signal.SIGTERM, signal.SIGINT))
            with self.subTest(attempt=attempt, signal=stop.name):
                self.assertEqual(server.stop(stop), 0, server.output())
        # And the deployment still starts, with its first settings.
        server = self.deployment.start()
        self.assertEqual(server.proxy().read_attribute("cavity1_scale").value, 1.0)
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
