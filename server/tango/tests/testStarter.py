# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The server as facilities start it: registered in a Tango database of the test's own (tangodatabase) and controlled
by Debian's Tango Starter (tangostarter), which runs it through its start script (server/tango/starter) from its
StartDsPath. DevStart starts it in its deployment directory, with every port on 127.0.0.1, and RunningServers lists it
once it serves; DevStop stops it cleanly (status 0, the settings on disk, nothing left in /dev/shm, the device no
longer exported) and StoppedServers lists it; the Starter's own start, as at a host's boot, starts it again, with its
settings. The start script refuses an instance that names no directory below its deployments."""

import os
import subprocess
import tempfile
import unittest

import tango

import tangodatabase
import tangodeployment as h
import tangostarter

SERVER = "tessavo-server-tango/station1"
SETTINGS = {"cavity1_scale": 1 / 3, h.COMMON_ANGLE: 0.1 + 0.2}


def listening_addresses(pid):
    lines = subprocess.run(["ss", "-ltnpH"], check=True, capture_output=True, text=True).stdout.splitlines()
    return [line.split()[3] for line in lines if f"pid={pid}," in line]


class Starter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.database = tangodatabase.TangoDatabase()
        cls.database.register("station1", h.DEVICE)
        cls.deployment = h.Deployment()
        cls.deployments = tempfile.mkdtemp(dir=h.scratch(), prefix="deployments-")
        os.symlink(cls.deployment.dir, os.path.join(cls.deployments, "station1"))
        cls.starter = tangostarter.Starter(cls.database, cls.deployments)
        cls.starter.register(SERVER, level=1)

    @classmethod
    def tearDownClass(cls):
        cls.starter.kill()
        assert cls.database.stop() == [0, 0]

    def wait_for(self, what, probe):
        try:
            return h.wait_for(what, probe, 30)
        except AssertionError as failure:
            raise AssertionError(f"{failure}\n{self.starter.report()}") from None

    def start(self):
        """DevStart, until the Starter sees the server running; the server."""
        self.starter.proxy.command_inout("DevStart", SERVER)
        self.wait_for("the Starter to see the server running", lambda: SERVER in self.starter.servers("RunningServers"))
        server = self.starter.find_server(self.deployment)
        self.assertIsNotNone(server)
        return server

    def stop(self, server):
        """DevStop, until the server has ended and the Starter sees it stopped; its exit status."""
        self.starter.proxy.command_inout("DevStop", SERVER)
        status = self.wait_for("the server to end",
                               lambda: server.exit_status() is not None and [server.exit_status()])[0]
        # StoppedServers lists it from its stop on; FAULT once it has ended, when it can be started again.
        self.wait_for("the Starter to see the server stopped", lambda: self.starter.state(SERVER) == "FAULT")
        self.assertIn(SERVER, self.starter.servers("StoppedServers"))
        self.assertEqual(server.left(), [])
        self.assertFalse(self.database.database.get_device_info(h.DEVICE).exported)
        return status

    def test_1_started_stopped_and_seen_running_by_the_starter(self):
        server = self.start()
        proxy = tango.DeviceProxy(f"tango://{self.database.tango_host}/{h.DEVICE}")
        self.assertEqual(proxy.state(), tango.DevState.ON)
        addresses = listening_addresses(server.pid)
        self.assertGreaterEqual(len(addresses), 2, "the CORBA and the ZeroMQ event port")
        self.assertTrue(all(a.startswith("127.0.0.1:") for a in addresses), addresses)
        self.assertIn(f"serving the device {h.DEVICE}", self.starter.output(SERVER))
        for name, value in SETTINGS.items():
            proxy.write_attribute(name, value)
        reference = h.reference_tables(h.TWO_CAVITIES[0], SETTINGS["cavity1_scale"], 0.0, 1.0, SETTINGS[h.COMMON_ANGLE])
        h.wait_for("the tables", lambda: h.assert_device_publishes(proxy, "cavity1", reference))
        self.assertEqual(self.stop(server), 0, self.starter.output(SERVER))

        # A host's boot: its Starter starts the servers it controls, at their levels.
        self.starter.kill()
        type(self).starter = tangostarter.Starter(self.database, self.deployments)
        self.wait_for("the Starter to start the server", lambda: SERVER in self.starter.servers("RunningServers"))
        server = self.starter.find_server(self.deployment)
        proxy = tango.DeviceProxy(f"tango://{self.database.tango_host}/{h.DEVICE}")
        self.assertEqual(proxy.read_attribute("cavity1_scale").value.hex(), SETTINGS["cavity1_scale"].hex())
        self.assertEqual(proxy.read_attribute(h.COMMON_ANGLE).w_value.hex(), SETTINGS[h.COMMON_ANGLE].hex())
        h.assert_device_publishes(proxy, "cavity1", reference)
        self.assertEqual(self.stop(server), 0, self.starter.output(SERVER))

    def test_2_the_start_script_refuses_an_instance_that_names_no_deployment(self):
        for instance in ("", "..", ".hidden", "station1/..", "../station1"):
            with self.subTest(instance=instance):
                done = subprocess.run([tangostarter.START_SCRIPT, instance], capture_output=True, text=True,
                                      env={**os.environ, "TESSAVO_DEPLOYMENTS": self.deployments})
                self.assertEqual(done.returncode, 1)
                self.assertIn(f"no deployment for the instance '{instance}'", done.stderr)


if __name__ == "__main__":
    unittest.main()
