# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Sixteen clients write their own instances 200 times each at once, and every instance ends with the tables of its
last write; one client sets the common calibration of a fleet of four servers, and each publishes it."""

import threading
import unittest

import tangodeployment as h

CLIENTS = 16
WRITES = 200


def scale(client, write):
    """The write-th scale of a client: each client's own, within the scales' drive limits (the board's largest)."""
    return (client + write / WRITES) / (CLIENTS + 1)


class Load(unittest.TestCase):
    def test_sixteen_clients_writing_at_once(self):
        rotations = [(f"cavity{i}", 16, 22.5, 1.0, True) for i in range(1, CLIENTS + 1)]
        deployment = h.Deployment(rotations)
        server = deployment.start()
        failures = []

        def client(index):
            try:
                proxy = server.proxy()
                for write in range(1, WRITES + 1):
                    proxy.write_attribute(f"cavity{index}_scale", scale(index, write))
            except Exception as e:  # reported by the test below
                failures.append(e)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(1, CLIENTS + 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        proxy = server.proxy()
        for rotation in rotations:
            index = int(rotation[0].removeprefix("cavity"))
            expected = h.reference_tables(rotation, scale(index, WRITES), 0.0)
            h.wait_for(rotation[0], lambda: h.assert_device_publishes(proxy, rotation[0], expected))
        self.assertEqual(server.stop(), 0)

    def test_one_client_sets_a_fleet_of_four(self):
        rotation = ("cavity1", 16, 22.5, 1.0, True)
        servers = [h.Deployment([rotation]).start() for _ in range(4)]
        proxies = [s.proxy() for s in servers]
        for proxy in proxies:
            proxy.write_attribute(h.COMMON_SCALE, 0.5)
            proxy.write_attribute(h.COMMON_ANGLE, 45.0)
        expected = h.reference_tables(rotation, 1.0, 0.0, 0.5, 45.0)
        for proxy in proxies:
            h.wait_for("the fleet", lambda: h.assert_device_publishes(proxy, "cavity1", expected))
        for server in servers:
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
