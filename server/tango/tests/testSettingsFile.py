# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The operator's settings are kept on disk, or the device's State says that they are not. A second server of any kind
in the deployment is refused, naming this one, which serves on and keeps its settings. Entries of the settings file that
cannot be used, also a scale beyond what Tango takes, are reported with the variable and the value, the file as it was
is kept beside it, and the inputs start at the configuration's initial values. A settings file that cannot be written
while the server serves (a read-only directory, a full disk) makes the State FAULT, the Status saying why, until it
can be written again, leaving no part of the file's next version, and a stop while settings in force are not on disk
says so and fails."""

import os
import unittest

import tango

import tangodeployment as h

NAME = os.path.basename(h.SERVER)
MAXIMUM_SCALE = "1.9999847412109375"  # the board's largest, the drive limit of every scale


def read_input(proxy, attribute):
    """The set point of an input: a client reads its written value."""
    return proxy.read_attribute(attribute).w_value


class SettingsFile(unittest.TestCase):
    def test_a_second_server_of_any_kind_is_refused_and_the_first_keeps_its_settings(self):
        d = h.Deployment()
        first = d.start()
        proxy = first.proxy()
        proxy.write_attribute("cavity1_angle", 28.11)
        claimed = (f"{os.path.realpath(d.dir)}: {NAME} (process {first.process.pid}) serves this deployment already; "
                   "a second server would write over its settings")
        for program in h.built_servers():
            with self.subTest(second=os.path.basename(program)):
                second = h.ServerProgram(d, program)
                self.assertEqual(second.wait_for_exit(30), 1, second.output())
                self.assertIn(f"{os.path.basename(program)}: {claimed}", second.output())

        # Unharmed: it takes a setting, its tables reach the board, and both settings come back after a restart.
        proxy.write_attribute("cavity1_scale", 1.7)
        reference = h.reference_tables(d.rotation("cavity1"), 1.7, 28.11)
        h.wait_for("the tables", lambda: h.assert_device_publishes(proxy, "cavity1", reference))
        h.wait_for("the board", lambda: h.assert_board_holds(d.read_board(), {"cavity1": reference}))
        self.assertEqual(proxy.state(), tango.DevState.ON)
        self.assertEqual(first.stop(), 0, first.output())
        server = d.start()
        proxy = server.proxy()
        self.assertEqual((read_input(proxy, "cavity1_scale"), read_input(proxy, "cavity1_angle")), (1.7, 28.11))
        self.assertEqual(server.stop(), 0, server.output())

    def test_entries_that_cannot_be_used_are_reported_kept_and_replaced_by_the_initial_settings(self):
        d = h.Deployment()
        # cavity1 starts at 0.75 and 5 degrees, so that its initial settings differ from any default.
        d.set_initial_settings("cavity1", 0.75, 5.0)
        original = h.settings_text({
            "/cavity1/scale": ("int32", ["2"]),
            "/cavity1/angle": ("float64", ["nan"]),
            "/cavity2/scale": ("float64", ["2.5"]),  # beyond the drive limit, which Tango refuses
            "/cavity2/angle": ("float64", ["12.5"]),
            "/Configuration/CommonCalibration/scale": ("float64", ["1.25"]),
            "/x/y": ("float64", ["1.5"]),
        })
        with open(d.file(h.PERSIST_FILE), "w") as f:
            f.write(original)
        server = d.start()
        file_line = f"{NAME}: {h.PERSIST_FILE}: "
        kept_as = file_line + "the file as it was is kept as "
        kept = h.wait_for("the file to be kept", lambda: [line[len(kept_as):] for line in server.output().splitlines()
                                                           if line.startswith(kept_as)])
        unusable = "; the server starts as if the file held none"
        reports = [line[len(file_line):] for line in server.output().splitlines()
                   if line.startswith(file_line + "variable ")]
        self.assertEqual(sorted(reports), [
            "variable '/cavity1/angle' = 'nan' (float64) cannot be used: the input takes a finite number" + unusable,
            "variable '/cavity1/scale' = '2' (int32) cannot be used: the input takes a double" + unusable,
            f"variable '/cavity2/scale' = '2.5' (float64) cannot be used: Tango takes a scale up to {MAXIMUM_SCALE}, "
            "the largest the board holds" + unusable,
            "variable '/x/y' = '1.5' (float64) is no setting of this server's application, which drops it"],
            server.output())
        self.assertEqual(len(kept), 1)
        self.assertTrue(kept[0].startswith(h.PERSIST_FILE + ".unusable-"), kept)
        with open(d.file(kept[0])) as f:
            self.assertEqual(f.read(), original)

        proxy = server.proxy()
        initial = {"cavity1_scale": 0.75, "cavity1_angle": 5.0, "cavity2_scale": 1.0, "cavity2_angle": 12.5,
                   h.COMMON_SCALE: 1.25}
        self.assertEqual({name: read_input(proxy, name) for name in initial}, initial)
        h.assert_device_publishes(proxy, "cavity2", h.reference_tables(d.rotation("cavity2"), 1.0, 12.5, 1.25))
        self.assertEqual(proxy.state(), tango.DevState.ON)
        written = h.wait_for("the settings file rewritten",
                             lambda: [s for s in [h.read_settings(d.file(h.PERSIST_FILE))] if "/x/y" not in s])[0]
        self.assertEqual({"/cavity1/scale": ("float64", ["0.75"]), "/cavity1/angle": ("float64", ["5"]),
                          "/cavity2/scale": ("float64", ["1"])},
                         {path: written[path] for path in ("/cavity1/scale", "/cavity1/angle", "/cavity2/scale")})
        self.assertEqual(server.stop(), 0, server.output())

    def test_settings_that_cannot_be_written_are_a_fault_until_they_can_and_a_stop_without_them_fails(self):
        d = h.Deployment()
        server = d.start(private_directory=True)
        proxy = server.proxy()

        def on_disk(angle):
            return h.read_settings(d.file(h.PERSIST_FILE))["/cavity1/angle"][1] == [repr(angle)]

        proxy.write_attribute("cavity1_angle", 1.25)
        h.wait_for("the angle on disk", lambda: on_disk(1.25))
        self.assertEqual(proxy.state(), tango.DevState.ON)

        why = f"{h.PERSIST_FILE}.new: cannot be written: open: Read-only file system"
        fault = f"{NAME}: {why}; the last settings that reached it stay in force on disk"
        server.set_read_only(True)
        for angle in (2.5, 3.5):
            proxy.write_attribute("cavity1_angle", angle)
        h.wait_for("the fault", lambda: proxy.state() == tango.DevState.FAULT)
        self.assertEqual(proxy.status(), f"The settings are not on disk: {why}.")
        self.assertEqual(proxy.read_attribute("Settings_status").value, 1)
        self.assertEqual(proxy.read_attribute("Settings_status_message").value, why)
        self.assertIn(fault, server.output().splitlines())
        self.assertTrue(on_disk(1.25))
        self.assertFalse(os.path.exists(d.file(h.PERSIST_FILE + ".new")))

        server.set_read_only(False)
        h.wait_for("the settings on disk again", lambda: proxy.state() == tango.DevState.ON)
        self.assertEqual(proxy.status(), "Serving the rotation tables to the board 'board'.")
        self.assertEqual(proxy.read_attribute("Settings_status").value, 0)
        self.assertIn(f"{NAME}: {h.PERSIST_FILE}: written again", server.output().splitlines())
        self.assertTrue(on_disk(3.5))

        server.set_read_only(True)
        proxy.write_attribute("cavity1_angle", 4.5)
        h.wait_for("the fault", lambda: proxy.state() == tango.DevState.FAULT)
        self.assertEqual(server.stop(), 1, server.output())
        lines = server.output().splitlines()
        self.assertIn(f"{NAME}: stopping with settings in force that are not on disk: {why}", lines)
        self.assertEqual(lines.count(fault), 2, "one report for each time that the settings cannot be written")
        self.assertTrue(on_disk(3.5))
        self.assertFalse(os.path.exists(d.file(h.PERSIST_FILE + ".new")))

        # What came back is what reached the disk; a stop with every setting on disk is a clean one.
        server = d.start()
        self.assertEqual(read_input(server.proxy(), "cavity1_angle"), 3.5)
        self.assertEqual(server.stop(), 0, server.output())

    def test_a_full_disk_is_a_fault_that_leaves_no_part_of_the_next_file(self):
        d = h.Deployment()
        server = d.start(small_disk=True)
        proxy = server.proxy()

        def on_disk(angle):
            return h.read_settings(server.on_disk(h.PERSIST_FILE))["/cavity1/angle"][1] == [repr(angle)]

        proxy.write_attribute("cavity1_angle", 1.25)
        h.wait_for("the angle on disk", lambda: on_disk(1.25))
        server.fill_disk()
        proxy.write_attribute("cavity1_angle", 2.5)
        h.wait_for("the fault", lambda: proxy.state() == tango.DevState.FAULT)
        why = f"{h.PERSIST_FILE}.new: cannot be written: write: No space left on device"
        self.assertEqual(proxy.status(), f"The settings are not on disk: {why}.")
        self.assertIn(f"{NAME}: {why}; the last settings that reached it stay in force on disk",
                      server.output().splitlines())
        self.assertTrue(on_disk(1.25))
        self.assertFalse(os.path.exists(server.on_disk(h.PERSIST_FILE + ".new")))

        server.free_disk()
        h.wait_for("the settings on disk again", lambda: proxy.state() == tango.DevState.ON)
        self.assertTrue(on_disk(2.5))
        self.assertEqual(server.stop(), 0, server.output())


if __name__ == "__main__":
    unittest.main()
