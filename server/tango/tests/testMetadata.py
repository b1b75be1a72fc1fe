# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Every attribute carries the operator metadata, as PyTango's get_attribute_config shows it without a database (the
database test checks the same with one): a description that tells it apart from every other, "deg" for every angle
and no unit elsewhere, a format that shows a setting's digits, the drive limits of the inputs as min/max_value (Tango
refuses writes beyond them), the display limits of the outputs as theirs, and the board's largest scale as the
combined scales' max_alarm."""

import math
import unittest

import tango

import tangodeployment as h

ROTATIONS = [("cavity1", 16, 22.5, 1.0, True), ("cavity2", 16, 22.5, 1.0, True),
             # Its own calibration only, and a sine factor other than 1.
             ("probe", 64, 5.625, -0.75, False)]
NOT_SPECIFIED = "Not specified"


def is_angle(attribute):
    return "angle" in attribute.lower() or "phaseStep" in attribute


class Metadata(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deployment = h.Deployment(ROTATIONS)
        cls.server = cls.deployment.start()
        cls.proxy = cls.server.proxy()
        cls.configs = {c.name: c for c in cls.proxy.attribute_list_query_ex()}

    @classmethod
    def tearDownClass(cls):
        assert cls.server.stop() == 0, cls.server.output()

    def maximum_scale(self, rotation):
        return self.proxy.read_attribute(f"Rotations_{rotation}.maximumScale").value

    def test_every_attribute_is_described_apart_with_its_unit_and_format(self):
        served = dict(self.configs)
        self.assertIn("FAULT", served["State"].description)
        descriptions = [c.description for c in served.values()]
        self.assertEqual(len(set(descriptions)), len(descriptions), "descriptions that two attributes share")
        for name, config in served.items():
            with self.subTest(name):
                self.assertNotIn(config.description, ("", "No description"))
                if name in ("State", "Status"):
                    continue
                rotation = name.split("_", 1)[1].split(".")[0] if name.startswith("Rotations_") else name.split("_")[0]
                if rotation in {r[0] for r in ROTATIONS}:
                    self.assertIn(rotation, config.description)
                self.assertEqual(config.unit, "deg" if is_angle(name) else "")
                if config.data_type in (tango.CmdArgType.DevDouble, tango.CmdArgType.DevFloat):
                    # Shows a setting as it was typed, where the default "%6.2f" showed 0.123456 as 0.12.
                    self.assertIn(config.format % 0.123456, ("0.123456", "0.123456000"))
                elif config.data_type == tango.CmdArgType.DevString:
                    self.assertEqual(config.format, "%s")
                elif config.data_type in (tango.CmdArgType.DevLong, tango.CmdArgType.DevULong):
                    self.assertEqual(config.format, "%d")

    def test_limits_and_alarms_are_the_boards(self):
        probe_maximum = self.maximum_scale("probe")
        common_maximum = self.proxy.read_attribute("CommonCalibration_maximumScale").value
        self.assertEqual(self.maximum_scale("cavity1"), 1.9999847412109375)
        # attribute: (min_value, max_value, max_alarm), as Tango gives them back.
        cases = {
            "cavity1_scale": ("0", repr(self.maximum_scale("cavity1")), NOT_SPECIFIED),
            "probe_scale": ("0", repr(probe_maximum), NOT_SPECIFIED),
            h.COMMON_SCALE: ("0", repr(common_maximum), NOT_SPECIFIED),
            # Any finite angle may be written.
            "cavity1_angle": (NOT_SPECIFIED, NOT_SPECIFIED, NOT_SPECIFIED),
            h.COMMON_ANGLE: (NOT_SPECIFIED, NOT_SPECIFIED, NOT_SPECIFIED),
            # The alarm begins right beyond the board's largest scale, whose tables it holds.
            "cavity1_scale.total": ("0", repr(self.maximum_scale("cavity1")),
                                    repr(math.nextafter(self.maximum_scale("cavity1"), math.inf))),
            "probe_scale.total": ("0", repr(probe_maximum), repr(math.nextafter(probe_maximum, math.inf))),
            "cavity2_angle.total": ("-180", "180", NOT_SPECIFIED),
            "cavity1_cosineTable": (repr(-self.maximum_scale("cavity1")), repr(self.maximum_scale("cavity1")),
                                    NOT_SPECIFIED),
            # Scaled by the sine factor, but no smaller than the scale's range.
            "probe_sineTable": (repr(-probe_maximum), repr(probe_maximum), NOT_SPECIFIED),
            "Rotations_cavity1.tableLength": (NOT_SPECIFIED, NOT_SPECIFIED, NOT_SPECIFIED),
            "Devices_board.status": (NOT_SPECIFIED, NOT_SPECIFIED, NOT_SPECIFIED),
        }
        for name, (low, high, alarm) in cases.items():
            with self.subTest(name):
                config = self.configs[name]
                self.assertEqual((config.min_value, config.max_value, config.alarms.max_alarm), (low, high, alarm))
        for name, value in [("cavity1_scale", 2.0), ("probe_scale", -0.5), (h.COMMON_SCALE, 1e308)]:
            with self.subTest(refused=name):
                with self.assertRaises(tango.DevFailed) as failure:
                    self.proxy.write_attribute(name, value)
                self.assertEqual(failure.exception.args[0].reason, "API_WAttrOutsideLimit")
        self.assertEqual(self.proxy.read_attribute("cavity1_scale").value, 1.0)
        self.assertEqual(self.proxy.state(), tango.DevState.ON)


if __name__ == "__main__":
    unittest.main()
