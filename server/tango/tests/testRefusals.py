# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Numbers that give no finite tables never reach the board: Tango refuses infinities and NaN, and scales beyond the
drive limits; without drive limits (a configuration without maximumScale) the application refuses a scale of 1e308 and
a product that overflows, and angles whose sum is not finite. Each time the tables and the board keep the last good
values, the client learns why (Tango's error, or errorMessage), the scale's set point reads back as the value in force,
and a restart brings back the same tables."""

import re
import unittest

import tango

import tangodeployment as h

ROTATION = ("cavity1", 16, 22.5, 1.0, True)
INF = float("inf")
NAN = float("nan")


class Refusals(unittest.TestCase):
    def start(self, limits):
        deployment = h.Deployment([ROTATION])
        if not limits:
            deployment.edit(h.CONFIG_FILE, lambda text: re.sub(r'\s*<variable name="maximumScale"[^>]*/>', "", text))
        server = deployment.start()
        self.addCleanup(server.kill)
        return deployment, server, server.proxy()

    def assert_last_good(self, deployment, proxy, inputs):
        expected = h.reference_tables(ROTATION, *inputs)
        h.assert_device_publishes(proxy, "cavity1", expected)
        h.wait_for("the board to keep the tables",
                   lambda: h.assert_board_holds(deployment.read_board(), {"cavity1": expected}))
        return expected

    def test_1_tango_refuses_what_is_not_finite_or_beyond_the_drive_limits(self):
        deployment, server, proxy = self.start(limits=True)
        proxy.write_attribute("cavity1_scale", 0.5)
        proxy.write_attribute("cavity1_angle", 30.0)
        h.wait_for("the first tables", lambda: h.assert_device_publishes(
            proxy, "cavity1", h.reference_tables(ROTATION, 0.5, 30.0)))
        cases = [(name, value) for name in ("cavity1_scale", "cavity1_angle", h.COMMON_SCALE, h.COMMON_ANGLE)
                 for value in (INF, -INF, NAN)]
        cases += [("cavity1_scale", 1e308), (h.COMMON_SCALE, 1e308), ("cavity1_scale", -1.0)]
        for name, value in cases:
            with self.subTest(name=name, value=value):
                with self.assertRaises(tango.DevFailed) as failure:
                    proxy.write_attribute(name, value)
                self.assertEqual(failure.exception.args[0].reason, "API_WAttrOutsideLimit")
                self.assertRegex(failure.exception.args[0].desc, "NaN or INF|above the maximum|below the minimum")
        self.assertEqual(proxy.read_attribute("cavity1_errorMessage").value, "")
        self.assertEqual(proxy.read_attribute("cavity1_scale").w_value, 0.5)
        self.assertEqual(proxy.read_attribute("cavity1_angle").w_value, 30.0)
        expected = self.assert_last_good(deployment, proxy, (0.5, 30.0))
        self.assertEqual(server.stop(), 0)
        server = deployment.start()
        h.assert_device_publishes(server.proxy(), "cavity1", expected)
        self.assertEqual(server.stop(), 0)

    def test_2_the_application_refuses_combinations_that_give_no_finite_tables(self):
        deployment, server, proxy = self.start(limits=False)
        proxy.write_attribute(h.COMMON_SCALE, 10.0)
        proxy.write_attribute("cavity1_scale", 0.5)
        h.wait_for("the first tables", lambda: h.assert_device_publishes(
            proxy, "cavity1", h.reference_tables(ROTATION, 0.5, 0.0, 10.0)))
        good = (0.5, 0.0, 10.0, 0.0)
        # input, value, message; each written on the last good inputs, each message another than the one before.
        combined, positive = "Combined scaling is out of range.", "Scaling must be a positive number."
        cases = [
            ("cavity1_scale", 1e308, combined),  # 1e308 x 10 overflows
            ("cavity1_scale", 0.0, positive),
            ("cavity1_scale", 1e38, combined),  # 1e39: finite, but the tables are beyond the float range
            (h.COMMON_SCALE, 0.0, positive),
            (h.COMMON_SCALE, 1e308, combined),
        ]
        for name, value, message in cases:
            with self.subTest(name=name, value=value):
                proxy.write_attribute(name, value)
                h.wait_for("the message", lambda: proxy.read_attribute("cavity1_errorMessage").value == message)
                # Written back: the value in force, as value and as set point.
                in_force = good[0] if name == "cavity1_scale" else good[2]
                h.wait_for("the scale in force", lambda: (proxy.read_attribute(name).value,
                                                          proxy.read_attribute(name).w_value) == (in_force, in_force))
                self.assert_last_good(deployment, proxy, good)
        expected = self.assert_last_good(deployment, proxy, good)
        self.assertEqual(server.stop(), 0)
        server = deployment.start()
        proxy = server.proxy()
        h.assert_device_publishes(proxy, "cavity1", expected)
        self.assertEqual((proxy.read_attribute("cavity1_scale").value, proxy.read_attribute(h.COMMON_SCALE).value),
                         (0.5, 10.0))
        self.assertEqual(server.stop(), 0)

    def test_3_angles_whose_sum_is_not_finite_are_not_used(self):
        deployment, server, proxy = self.start(limits=False)
        proxy.write_attribute("cavity1_angle", 1e308)
        proxy.write_attribute(h.COMMON_ANGLE, 1e308)
        h.wait_for("the message", lambda: proxy.read_attribute("cavity1_errorMessage").value
                   == "Combined rotation angle is out of range.")
        # The angle total of 1e308 alone: the common angle was refused.
        expected = self.assert_last_good(deployment, proxy, (1.0, 1e308))
        self.assertEqual(server.stop(), 0)
        server = deployment.start()
        h.assert_device_publishes(server.proxy(), "cavity1", expected)
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
