# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The device's State, Status and qualities follow the board: a board that cannot be opened gives FAULT with the board
and the reason, and ATTR_INVALID tables and totals; once it can be opened, ON and valid values that the board holds;
when it fails again, FAULT again; each State change arrives as a change event. A combined scale beyond what the board
holds (its max_alarm) is ATTR_ALARM, and the State ALARM, until it is back within.

The board is DeviceAccess's XDMA backend on a file of the test's own, "<dir>/user": a board that cannot be opened while
the file is missing, that works once it is there, and that fails at the next write once it is removed."""

import math
import os
import unittest

import tango

import tangodeployment as h

ROTATIONS = [("cavity1", 16, 22.5, 1.0, True), ("cavity2", 16, 22.5, 1.0, True)]
TABLES_AND_TOTALS = [f"{r}_{o}" for r in ("cavity1", "cavity2")
                     for o in ("cosineTable", "sineTable", "scale.total", "angle.total")]


class Board(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deployment = h.Deployment(ROTATIONS)
        cls.board = os.path.join(cls.deployment.scratch, "board")
        os.mkdir(cls.board)
        # The XDMA backend opens "/dev/" + its address + "/user"; it finds its map by the path as given, also when
        # readBoard reads the board from elsewhere.
        cls.deployment.edit("devices.dmap", lambda text: text.replace(
            "(sharedMemoryDummy:0?map=board.map)", f"(xdma:..{cls.board}?map={cls.deployment.file('board.map')})"))
        cls.server = cls.deployment.start()
        cls.proxy = cls.server.proxy()

    @classmethod
    def tearDownClass(cls):
        assert cls.server.stop() == 0, cls.server.output()

    def plug_in(self):
        with open(os.path.join(self.board, "user"), "wb") as f:
            f.write(bytes(4096))

    def pull_out(self):
        os.remove(os.path.join(self.board, "user"))

    def qualities(self):
        return {a.name: a.quality for a in self.proxy.read_attributes(TABLES_AND_TOTALS)}

    def wait_for_state(self, state, seconds=15):
        h.wait_for(f"State {state}", lambda: self.proxy.state() == state, seconds)

    def test_1_a_board_that_cannot_be_opened_faults_the_device_until_it_can(self):
        with h.ChangeEvents(self.proxy, "State") as states:
            self.assertEqual(self.proxy.state(), tango.DevState.FAULT)
            status = self.proxy.status()
            self.assertIn("the board 'board'", status)
            self.assertIn(f"Cannot open device: /dev/..{self.board}/user: No such file or directory", status)
            self.assertEqual(self.proxy.read_attribute("Devices_board.status").value, 1)
            self.assertEqual(set(self.qualities().values()), {tango.AttrQuality.ATTR_INVALID})
            # The settings and the configuration are no values of the board's.
            self.assertEqual(self.proxy.read_attribute("cavity1_scale").quality, tango.AttrQuality.ATTR_VALID)

            self.plug_in()
            self.wait_for_state(tango.DevState.ON)
            self.assertEqual(self.proxy.status(), "Serving the rotation tables to the board 'board'.")
            self.assertEqual(set(self.qualities().values()), {tango.AttrQuality.ATTR_VALID})
            h.wait_for("the State event ON", lambda: states.events
                       and not states.events[-1].err and states.events[-1].attr_value.value == tango.DevState.ON)
            self.assertEqual(states.errors(), [])
            self.assertEqual(states.events[0].attr_value.value, tango.DevState.FAULT)
        tables = {r[0]: h.reference_tables(r, 1.0, 0.0) for r in ROTATIONS}
        h.wait_for("the board to hold the tables", lambda: h.assert_board_holds(self.deployment.read_board(), tables))

    def test_2_a_board_that_fails_faults_the_device_again(self):
        self.wait_for_state(tango.DevState.ON)
        with h.ChangeEvents(self.proxy, "State") as states:
            self.pull_out()
            # The failure shows at the next write.
            self.proxy.write_attribute("cavity1_scale", 0.5)
            self.wait_for_state(tango.DevState.FAULT)
            h.wait_for("the reason", lambda: "No such file or directory" in self.proxy.status()
                       or "bad device node" in self.proxy.status())
            self.assertEqual(set(self.qualities().values()), {tango.AttrQuality.ATTR_INVALID})
            h.wait_for("the State event FAULT", lambda: states.events
                       and not states.events[-1].err and states.events[-1].attr_value.value == tango.DevState.FAULT)
            self.plug_in()
            self.wait_for_state(tango.DevState.ON)
        # The write that found the board gone reaches it once it is back.
        tables = {"cavity1": h.reference_tables(ROTATIONS[0], 0.5, 0.0)}
        h.wait_for("the board to hold the tables", lambda: h.assert_board_holds(self.deployment.read_board(), tables))
        self.proxy.write_attribute("cavity1_scale", 1.0)

    def test_3_a_combined_scale_the_board_cannot_hold_is_in_alarm(self):
        self.wait_for_state(tango.DevState.ON)
        maximum = 1.9999847412109375
        alarm = float(self.proxy.get_attribute_config("cavity1_scale.total").alarms.max_alarm)
        self.assertEqual(alarm, math.nextafter(maximum, math.inf))
        # The board's largest scale is no alarm: the board holds its tables.
        self.proxy.write_attribute(h.COMMON_SCALE, 1.0)
        self.proxy.write_attribute("cavity1_scale", maximum)
        h.wait_for("the largest scale", lambda: self.proxy.read_attribute("cavity1_scale.total").value == maximum)
        self.assertEqual(self.proxy.read_attribute("cavity1_scale.total").quality, tango.AttrQuality.ATTR_VALID)
        self.assertEqual(self.proxy.state(), tango.DevState.ON)
        self.proxy.write_attribute("cavity1_scale", 1.0)
        with h.ChangeEvents(self.proxy, "cavity1_scale.total") as totals, h.ChangeEvents(self.proxy, "State") as states:
            # Each within its drive limits, together beyond the board's largest scale.
            self.proxy.write_attribute(h.COMMON_SCALE, 1.5)
            self.proxy.write_attribute("cavity1_scale", 1.5)
            h.wait_for("the alarm", lambda: self.proxy.read_attribute("cavity1_scale.total").quality
                       == tango.AttrQuality.ATTR_ALARM)
            self.assertEqual(self.proxy.read_attribute("cavity1_scale.total").value, 2.25)
            self.assertEqual(self.proxy.state(), tango.DevState.ALARM)
            self.assertEqual(self.proxy.status(),
                             "Serving the rotation tables to the board 'board'; in alarm: cavity1_scale.total.")
            h.wait_for("the State event ALARM", lambda: states.events and not states.events[-1].err
                       and states.events[-1].attr_value.value == tango.DevState.ALARM)
            h.wait_for("the total's event in alarm", lambda: totals.events and not totals.events[-1].err
                       and totals.events[-1].attr_value.quality == tango.AttrQuality.ATTR_ALARM)
            # The board saturates the tables it cannot hold.
            tables = {"cavity1": h.reference_tables(ROTATIONS[0], 1.5, 0.0, 1.5)}
            h.wait_for("the board to hold the saturated tables",
                       lambda: h.assert_board_holds(self.deployment.read_board(), tables))

            self.proxy.write_attribute("cavity1_scale", 1.0)
            h.wait_for("the alarm to end", lambda: self.proxy.read_attribute("cavity1_scale.total").quality
                       == tango.AttrQuality.ATTR_VALID)
            self.wait_for_state(tango.DevState.ON)
            h.wait_for("the State event ON", lambda: states.events and not states.events[-1].err
                       and states.events[-1].attr_value.value == tango.DevState.ON)
            self.assertEqual(self.proxy.read_attribute("cavity2_scale.total").quality, tango.AttrQuality.ATTR_VALID)


if __name__ == "__main__":
    unittest.main()
