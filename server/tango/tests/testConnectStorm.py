# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Clients that connect at the same moment: 15 rounds of 10 PyTango clients, each a process of its own that connects,
pings the device and reads its 16 tables and its State, all without an error, against a server that serves, and, with
a Tango database, against a server that starts as they look the device up (they find it once Tango has created it,
and their requests wait until it serves)."""

import json
import os
import subprocess
import sys
import time
import unittest

import tangodatabase
import tangodeployment as h

ROTATIONS = [(f"cavity{i}", 16, 22.5, 1.0, True) for i in range(1, 9)]
TABLES = ",".join(f"{r[0]}_{t}" for r in ROTATIONS for t in ("cosineTable", "sineTable"))
ROUNDS = 15
CLIENTS = 10
CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stormclient.py")


def storm(url, environment=None, before=None, when_exported=False):
    """One round: the clients start, and all connect at the same moment, a second on (they import PyTango first), or,
    when_exported, once the database has the device exported from then on; before(), if given, runs as they wait.
    Their results."""
    at = time.time() + 1.5
    clients = [subprocess.Popen([sys.executable, CLIENT, url, repr(at), TABLES, *(["when-exported"] * when_exported)],
                                stdout=subprocess.PIPE, text=True, env={**os.environ, **(environment or {})})
               for _ in range(CLIENTS)]
    if before:
        time.sleep(max(0.0, at - time.time() - 0.05))
        before()
    results = []
    for client in clients:
        out, _ = client.communicate(timeout=120)
        results.append(json.loads(out))
    return results


class ConnectStorm(unittest.TestCase):
    def assert_no_errors(self, rounds):
        errors = [(i, r) for i, results in enumerate(rounds) for r in results if not r["ok"]]
        self.assertEqual(errors, [], f"{len(errors)} errors in {sum(len(r) for r in rounds)} sessions")

    def test_clients_connecting_at_once_to_a_server_that_serves(self):
        server = h.Deployment(ROTATIONS).start()
        self.assert_no_errors([storm(server.url) for _ in range(ROUNDS)])
        self.assertEqual(server.stop(), 0)

    @unittest.skipUnless(all(os.path.exists(p) for p in (tangodatabase.DATABASE_SERVER, tangodatabase.SCHEMA)),
                         "needs Debian's Tango database server (tango-db)")
    def test_clients_connecting_at_once_to_a_server_that_starts(self):
        database = tangodatabase.TangoDatabase()
        database.register("station1", h.DEVICE)
        deployment = h.Deployment(ROTATIONS)
        environment = {"TANGO_HOST": database.tango_host}
        rounds = []
        for _ in range(ROUNDS):
            started = []
            rounds.append(storm(f"tango://{database.tango_host}/{h.DEVICE}", environment,
                                lambda: started.append(deployment.spawn(instance="station1",
                                                                        tango_host=database.tango_host)),
                                when_exported=True))
            server = started[0]
            server.wait_until_serving()
            self.assertEqual(server.stop(), 0)
        self.assert_no_errors(rounds)
        self.assertEqual(database.stop(), [0, 0])


if __name__ == "__main__":
    unittest.main()
