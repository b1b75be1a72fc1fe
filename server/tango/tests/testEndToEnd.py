# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""A PyTango client sets the common calibration and each instance's own inputs of a server without a database; the
tables it reads back, and those its change events carry, are the library's bit for bit, also for 16384 elements; the
board holds them; and what the server refuses changes nothing."""

import unittest

import tango

import tangodeployment as h

ROTATIONS = [
    ("cavity1", 16, 22.5, 1.0, True),
    ("cavity2", 16, 22.5, 1.0, True),
    # Its own calibration only, a sine factor other than 1 and a long table.
    ("longTable", 16384, 360 / 16384, -0.75, False),
]


class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deployment = h.Deployment(ROTATIONS)
        cls.server = cls.deployment.start()
        cls.proxy = cls.server.proxy()
        cls.inputs = {"common": (1.0, 0.0), **{r[0]: (1.0, 0.0) for r in ROTATIONS}}

    @classmethod
    def tearDownClass(cls):
        assert cls.server.stop() == 0, cls.server.output()

    def set_inputs(self, name, scale, angle):
        if name == "common":
            self.proxy.write_attribute(h.COMMON_SCALE, scale)
            self.proxy.write_attribute(h.COMMON_ANGLE, angle)
        else:
            self.proxy.write_attribute(f"{name}_scale", scale)
            self.proxy.write_attribute(f"{name}_angle", angle)
        self.inputs[name] = (scale, angle)

    def expected(self, name):
        return h.reference_tables(self.deployment.rotation(name), *self.inputs[name], *self.inputs["common"])

    def wait_until_published(self, name):
        expected = self.expected(name)
        h.wait_for(f"{name} to publish the reference",
                   lambda: h.assert_device_publishes(self.proxy, name, expected))
        return expected

    def test_1_writes_give_the_librarys_tables_on_the_attributes_the_events_and_the_board(self):
        with h.ChangeEvents(self.proxy, "cavity1_cosineTable") as changes:
            self.set_inputs("cavity1", 0.5, 0.0)
            changes.wait_for_last(self.expected("cavity1")["cosineTable"], 5)  # may miss the subscriber
            self.set_inputs("common", 1.5, 0.1 + 0.2)
            self.set_inputs("cavity1", 1.25, -30.0)
            self.set_inputs("cavity2", 0.25, 1e-7)
            self.set_inputs("longTable", 0.75, 10.0)
            tables = {name: self.wait_until_published(name) for name in self.inputs if name != "common"}
            self.assertTrue(changes.wait_for_last(tables["cavity1"]["cosineTable"]),
                            f"the last change event carries the last table ({len(changes.events)} events)")
            # The first event is the subscription's read, the others are the changes the common calibration and the
            # instance's own inputs made, each a table the server published.
            self.assertEqual(changes.errors(), [])
            self.assertGreaterEqual(len(changes.events), 2)
        h.wait_for("the board to hold the tables",
                   lambda: h.assert_board_holds(self.deployment.read_board(), tables))
        for name in tables:
            self.assertEqual(self.proxy.read_attribute(f"{name}_errorMessage").value, "")

    def test_2_a_bad_scale_comes_back_as_the_last_accepted_one_with_the_message(self):
        before = self.expected("cavity1")
        # Within the drive limits, which begin at 0, but not a positive number: the application rejects it.
        self.proxy.write_attribute("cavity1_scale", 0.0)
        h.wait_for("the message", lambda: self.proxy.read_attribute("cavity1_errorMessage").value == h.ERROR_TEXT)
        # Read back as value and as set point: the scale in force.
        h.wait_for("the scale to come back",
                   lambda: (self.proxy.read_attribute("cavity1_scale").value,
                            self.proxy.read_attribute("cavity1_scale").w_value) == (1.25, 1.25))
        h.assert_device_publishes(self.proxy, "cavity1", before)
        # A good scale again: the message stays until the next rejection.
        self.set_inputs("cavity1", 1.75, -30.0)
        self.wait_until_published("cavity1")
        self.assertEqual(self.proxy.read_attribute("cavity1_errorMessage").value, h.ERROR_TEXT)

    def test_3_refused_writes_get_tangos_errors_and_change_nothing(self):
        before = {name: self.expected(name) for name in ("cavity1", "longTable")}
        scale_info = self.proxy.get_attribute_config("cavity1_scale")
        as_text = self.proxy.get_attribute_config("cavity1_errorMessage")
        as_text.name = "cavity1_scale"
        unknown = self.proxy.get_attribute_config("cavity1_scale")
        unknown.name = "cavity1_noSuchInput"
        cases = [
            ("a total", lambda: self.proxy.write_attribute("cavity1_scale.total", 5.0), "API_AttrNotWritable"),
            ("a scale beyond the board's", lambda: self.proxy.write_attribute("cavity1_scale", 3.0),
             "API_WAttrOutsideLimit"),
            ("a negative scale", lambda: self.proxy.write_attribute(h.COMMON_SCALE, -1.0), "API_WAttrOutsideLimit"),
            ("a table", lambda: self.proxy.write_attribute("longTable_cosineTable", [0.5] * 16384),
             "API_AttrNotWritable"),
            ("the message", lambda: self.proxy.write_attribute("cavity1_errorMessage", "x"), "API_AttrNotWritable"),
            ("text to a scale", lambda: self.proxy.write_attribute(as_text, "2"), "API_IncompatibleAttrDataType"),
            ("an unknown attribute", lambda: self.proxy.write_attribute(unknown, 2.0), "API_AttrNotFound"),
        ]
        for what, write, reason in cases:
            with self.subTest(what):
                with self.assertRaises(tango.DevFailed) as failure:
                    write()
                self.assertEqual(failure.exception.args[0].reason, reason)
        with self.assertRaises(tango.DevFailed) as failure:
            self.proxy.read_attribute("cavity1_noSuchOutput")
        self.assertEqual(failure.exception.args[0].reason, "API_AttrNotFound")
        self.assertEqual(scale_info.data_type, tango.CmdArgType.DevDouble)
        for name, expected in before.items():
            h.assert_device_publishes(self.proxy, name, expected)

    def test_4_attributes_carry_type_length_access_and_units(self):
        cases = [
            ("cavity1_scale", tango.CmdArgType.DevDouble, tango.AttrDataFormat.SCALAR, tango.AttrWriteType.READ_WRITE),
            ("cavity1_angle", tango.CmdArgType.DevDouble, tango.AttrDataFormat.SCALAR, tango.AttrWriteType.WRITE),
            ("cavity1_angle.total", tango.CmdArgType.DevDouble, tango.AttrDataFormat.SCALAR, tango.AttrWriteType.READ),
            ("longTable_sineTable", tango.CmdArgType.DevFloat, tango.AttrDataFormat.SPECTRUM, tango.AttrWriteType.READ),
            ("cavity2_errorMessage", tango.CmdArgType.DevString, tango.AttrDataFormat.SCALAR,
             tango.AttrWriteType.READ),
            (h.COMMON_SCALE, tango.CmdArgType.DevDouble, tango.AttrDataFormat.SCALAR, tango.AttrWriteType.READ_WRITE),
            ("Devices_board.status", tango.CmdArgType.DevLong, tango.AttrDataFormat.SCALAR, tango.AttrWriteType.READ),
        ]
        for name, data_type, data_format, writable in cases:
            with self.subTest(name):
                config = self.proxy.get_attribute_config(name)
                self.assertEqual((config.data_type, config.data_format, config.writable),
                                 (data_type, data_format, writable))
        self.assertEqual(self.proxy.get_attribute_config("longTable_sineTable").max_dim_x, 16384)
        self.assertEqual(self.proxy.get_attribute_config("cavity1_angle.total").unit, "deg")
        self.assertIn("cosine table", self.proxy.get_attribute_config("cavity1_cosineTable").description)
        self.assertEqual(self.proxy.read_attribute("Devices_board.status").value, 0)
        # cavity1's combined scale, 1.75 x 1.5 since test 2, is beyond what the board holds.
        self.assertEqual(self.proxy.state(), tango.DevState.ALARM)
        self.assertEqual(self.proxy.read_attribute("cavity1_scale.total").quality, tango.AttrQuality.ATTR_ALARM)


if __name__ == "__main__":
    unittest.main()
