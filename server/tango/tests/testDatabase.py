# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The server with a real Tango database, Debian's DataBaseds on MariaDB, of the test's own: registered as the README
tells users, found by a client through TANGO_HOST alone, with change events; the settings come back exactly across a
restart and Tango memorizes none of them (and one left in the database does not overwrite them); and a registration
that the server cannot serve (another device for the instance, the device under another class, an extra device) stops
the start with what is wrong."""

import subprocess
import sys
import unittest

import tango

import tangodatabase
import tangodeployment as h

ROTATIONS = [("cavity1", 16, 22.5, 1.0, True), ("cavity2", 64, 5.625, 0.5, False)]
SETTINGS = {h.COMMON_SCALE: 1e-7, h.COMMON_ANGLE: 0.1 + 0.2, "cavity1_scale": 1 / 3, "cavity1_angle": -2 / 3,
            "cavity2_scale": 1 / 7, "cavity2_angle": 179.99999999999997}


def listening_addresses(pid):
    lines = subprocess.run(["ss", "-ltnpH"], check=True, capture_output=True, text=True).stdout.splitlines()
    return [line.split()[3] for line in lines if f"pid={pid}," in line]


class Database(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.database = tangodatabase.TangoDatabase()
        cls.database.register("station1", h.DEVICE)
        cls.deployment = h.Deployment(ROTATIONS)

    @classmethod
    def tearDownClass(cls):
        assert cls.database.stop() == [0, 0]

    def start(self, instance="station1"):
        server = self.deployment.start(instance=instance, tango_host=self.database.tango_host)
        # A test that fails leaves no server of this instance to the next.
        self.addCleanup(server.kill)
        return server

    def expected(self, settings):
        return {"cavity1": h.reference_tables(ROTATIONS[0], settings["cavity1_scale"], settings["cavity1_angle"],
                                       settings[h.COMMON_SCALE], settings[h.COMMON_ANGLE]),
                "cavity2": h.reference_tables(ROTATIONS[1], settings["cavity2_scale"], settings["cavity2_angle"])}

    def test_1_found_through_TANGO_HOST_alone_with_change_events(self):
        server = self.start()
        # Another process with nothing but TANGO_HOST, as Jive or Taurus would be.
        client = subprocess.run(
            [sys.executable, "-c", "import tango; print(tango.DeviceProxy('llrf/rotation/station1').state())"],
            env={"TANGO_HOST": self.database.tango_host}, capture_output=True, text=True, timeout=30)
        self.assertEqual(client.stdout.strip(), "ON", client.stderr)
        addresses = listening_addresses(server.process.pid)
        self.assertGreaterEqual(len(addresses), 2, "the CORBA and the ZeroMQ event port")
        self.assertTrue(all(a.startswith("127.0.0.1:") for a in addresses), addresses)

        proxy = server.proxy()
        def table(scale):
            return h.reference_tables(ROTATIONS[0], scale, 0.0)["cosineTable"]

        with h.ChangeEvents(proxy, "cavity1_cosineTable") as changes:
            proxy.write_attribute("cavity1_scale", 0.5)
            changes.wait_for_last(table(0.5), 5)  # may miss the subscriber (see h.ChangeEvents)
            proxy.write_attribute("cavity1_scale", 0.25)
            self.assertTrue(changes.wait_for_last(table(0.25)), changes.errors())
        self.assertEqual(server.stop(), 0)
        self.assertFalse(self.database.database.get_device_info(h.DEVICE).exported)

    def test_2_settings_come_back_exactly_and_tango_memorizes_none(self):
        server = self.start()
        proxy = server.proxy()
        for name, value in SETTINGS.items():
            proxy.write_attribute(name, value)
        expected = self.expected(SETTINGS)
        for name, tables in expected.items():
            h.wait_for(name, lambda: h.assert_device_publishes(proxy, name, tables))
        self.assertEqual(server.stop(), 0)
        memorized = self.database.database.get_device_attribute_property(h.DEVICE, list(SETTINGS))
        self.assertEqual(memorized, {name: {} for name in SETTINGS})
        self.assertEqual(list(self.database.database.get_device_property_list(h.DEVICE, "*").value_string), [])

        # A memorized value that Tango would write at the start, rounded to 15 digits, as an earlier server under
        # this name or Jive may have left it.
        self.database.database.put_device_attribute_property(
            h.DEVICE, {h.COMMON_ANGLE: {"__value": ["0.3"]}, "cavity1_scale": {"__value": ["0.333333333333333"]}})
        server = self.start()
        proxy = server.proxy()
        for name, value in SETTINGS.items():
            read = proxy.read_attribute(name)
            writable = proxy.get_attribute_config(name).writable
            self.assertEqual((read.value if writable == tango.AttrWriteType.READ_WRITE else read.w_value).hex(),
                             value.hex(), name)
        for name, tables in expected.items():
            h.assert_device_publishes(proxy, name, tables)
        self.assertIn("removed Tango's memorized value of cavity1_scale", server.output())
        self.assertEqual(self.database.database.get_device_attribute_property(h.DEVICE, list(SETTINGS)),
                         {name: {} for name in SETTINGS})
        self.assertEqual(server.stop(), 0)

    def test_4_the_operator_metadata_with_the_databases_settings_first(self):
        # As Jive would leave them: a device's setting and a class's.
        self.database.database.put_device_attribute_property(h.DEVICE, {"cavity1_scale": {"format": ["%.3f"]}})
        self.database.database.put_class_attribute_property(
            "tessavo-server-tango", {"cavity2_angle.total": {"description": ["the facility's description"]}})
        server = self.start()
        proxy = server.proxy()
        scale = proxy.get_attribute_config("cavity1_scale")
        self.assertEqual((scale.format, scale.description, scale.min_value, scale.max_value),
                         ("%.3f", "cavity1: own calibration scale", "0", "1.9999847412109375"))
        total = proxy.get_attribute_config("cavity1_scale.total")
        self.assertEqual((total.unit, total.format, total.alarms.max_alarm), ("", "%.9f", "1.9999847412109377"))
        self.assertEqual(proxy.get_attribute_config("cavity2_angle.total").description, "the facility's description")
        self.assertEqual(proxy.get_attribute_config("cavity1_angle").unit, "deg")
        # A client's change goes to the database, as with every Tango device.
        config = proxy.get_attribute_config("cavity2_scale.total")
        config.format = "%.4f"
        proxy.set_attribute_config(config)
        self.assertEqual(proxy.get_attribute_config("cavity2_scale.total").format, "%.4f")
        self.assertEqual(server.stop(), 0)
        # The server wrote none of its own.
        held = self.database.database.get_device_attribute_property(
            h.DEVICE, ["cavity1_scale", "cavity1_scale.total", "cavity1_cosineTable", "cavity2_scale.total"])
        held = {name: {p: list(v) for p, v in properties.items()} for name, properties in held.items()}
        self.assertEqual(held, {"cavity1_scale": {"format": ["%.3f"]}, "cavity1_scale.total": {},
                                "cavity1_cosineTable": {}, "cavity2_scale.total": {"format": ["%.4f"]}})

    def test_3_a_registration_the_server_cannot_serve_stops_the_start_with_what_is_wrong(self):
        def register(instance, device, class_name="tessavo-server-tango"):
            info = tango.DbDevInfo()
            info.name, info._class, info.server = device, class_name, f"tessavo-server-tango/{instance}"
            self.database.database.add_device(info)

        register("other", "llrf/rotation/other")
        register("classed", "llrf/rotation/classed", "RotationServer")
        register("extra", "llrf/rotation/extra")
        register("extra", "llrf/rotation/extra2")
        cases = [
            ("another device", "other", h.DEVICE,
             f"does not register the device '{h.DEVICE}' of tessavoServer-config.xml (module 'Tango', deviceName) for "
             "the server 'tessavo-server-tango/other'; it registers the device for the server "
             "'tessavo-server-tango/station1' (class 'tessavo-server-tango') instead; for this instance it registers "
             "'llrf/rotation/other' (class 'tessavo-server-tango')"),
            ("another class", "classed", "llrf/rotation/classed",
             "registers the device 'llrf/rotation/classed' of tessavoServer-config.xml (module 'Tango', deviceName) for "
             "'tessavo-server-tango/classed' under the class 'RotationServer': the server's class is "
             "'tessavo-server-tango'"),
            ("an extra device", "extra", "llrf/rotation/extra",
             "registers further devices for 'tessavo-server-tango/extra': 'llrf/rotation/extra2' (class "
             "'tessavo-server-tango'); the server serves the device 'llrf/rotation/extra'"),
        ]
        for what, instance, device, message in cases:
            with self.subTest(what):
                deployment = h.Deployment(ROTATIONS)
                deployment.set_config_entry("deviceName", device)
                server = deployment.spawn(instance=instance, tango_host=self.database.tango_host)
                self.assertEqual(server.wait_for_exit(30), 1, server.output())
                self.assertIn(message, server.output())
                # Said before anything served.
                self.assertNotIn("Ready to accept request", server.output())
                self.assertFalse(self.database.database.get_device_info(device).exported)


if __name__ == "__main__":
    unittest.main()
