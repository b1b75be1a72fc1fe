# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""An operator's view: a Taurus form of the example deployment's device, found through a Tango database of the test's
own, on an X server of its own (Xvfb): every model of the form resolves and reads, without an error. With
TESSAVO_TAURUS_PICTURE=FILE.png set, the form is also saved as that picture (docs/server-tango-taurus.png is made so)."""

import json
import os
import subprocess
import sys
import unittest

import tangodatabase
import tangodeployment as h

FORM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "taurusform.py")


class XServer:
    """Xvfb on a display it chooses itself, listening on no network; stopped and removed with the test process."""

    def __init__(self):
        read, write = os.pipe()
        self.process = h.start_process_group(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                                              "-nolisten", "tcp"], pass_fds=[write], stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL)
        h.on_clean_up(self.stop)
        os.close(write)
        with os.fdopen(read) as displayed:
            self.display = ":" + displayed.readline().strip()

    def stop(self):
        h.signal_group(self.process, 15)
        self.process.wait()


class Taurus(unittest.TestCase):
    def test_the_form_of_the_example_device_loads_without_an_error(self):
        database = tangodatabase.TangoDatabase()
        database.register("station1", h.DEVICE)
        server = h.Deployment().start(instance="station1", tango_host=database.tango_host)
        proxy = server.proxy()
        # As an operator may have left it: cavity1's combined scale beyond what the board holds, in alarm.
        for name, value in ((h.COMMON_SCALE, 1.5), (h.COMMON_ANGLE, 12.5), ("cavity1_scale", 1.5),
                            ("cavity2_scale", 0.75)):
            proxy.write_attribute(name, value)
        h.wait_for("the alarm", lambda: str(proxy.state()) == "ALARM")
        display = XServer()
        picture = os.environ.get("TESSAVO_TAURUS_PICTURE")
        form = subprocess.run([sys.executable, FORM, h.DEVICE, "cavity1", "cavity2",
                               *(["--picture", picture] if picture else [])],
                              env={**os.environ, "DISPLAY": display.display, "TANGO_HOST": database.tango_host},
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(form.returncode, 0, form.stderr)
        result = json.loads(form.stdout.strip().splitlines()[-1])
        self.assertEqual(result["errors"], [])
        self.assertEqual(len(result["models"]), 16)
        # Taurus reports a widget that fails in its log, and goes on.
        self.assertNotIn("Traceback", form.stderr)
        self.assertNotIn("problem adding item", form.stderr)
        self.assertEqual(server.stop(), 0)
        display.stop()
        self.assertEqual(database.stop(), [0, 0])


if __name__ == "__main__":
    unittest.main()
