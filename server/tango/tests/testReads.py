# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Clients read every output while others keep changing them: each read is whole (all of a table, no error), the
server stays up, and once the writes stop the reads give the last tables."""

import threading
import time
import unittest

import tango

import tangodeployment as h

# Many short tables that all change with each write of the common calibration: the most changes, and reads, a second.
ROTATIONS = [(f"cavity{i}", 16, 22.5, 1.0, True) for i in range(1, 9)]
TABLES = [f"{r[0]}_{t}" for r in ROTATIONS for t in ("cosineTable", "sineTable")]
SCALARS = [f"{r[0]}_{o}" for r in ROTATIONS for o in ("scale.total", "angle.total", "errorMessage")] + [
    "Devices_board.status", "Devices_board.status_message"]
# The tables' readers, and one of the scalars.
READERS = [TABLES] * 4 + [SCALARS]
# The adapter's own reads failed within 2 s in most runs on 2 cores, and within 6 s in all.
SECONDS = 8


class Reads(unittest.TestCase):
    def test_reads_of_changing_outputs_are_whole(self):
        server = h.Deployment(ROTATIONS).start()
        lengths = {**{name: 16 for name in TABLES}, **{name: 1 for name in SCALARS}}
        end = time.monotonic() + SECONDS
        failures = []
        partial = []
        last = {}

        def writer(attribute, values):
            try:
                proxy = server.proxy()
                while time.monotonic() < end:
                    for value in values:
                        proxy.write_attribute(attribute, value)
                last[attribute] = values[-1]
            except tango.DevFailed as e:
                failures.append(e)

        def reader(outputs):
            try:
                proxy = server.proxy()
                while time.monotonic() < end:
                    # Left unconverted: the client's time goes into more reads.
                    for value in proxy.read_attributes(outputs, extract_as=tango.ExtractAs.Nothing):
                        if value.has_failed or value.dim_x != lengths[value.name]:
                            partial.append((value.name, value.dim_x, value.has_failed))
            except tango.DevFailed as e:
                failures.append(e)

        threads = [threading.Thread(target=writer, args=(h.COMMON_SCALE, (0.5, 1.5))),
                   threading.Thread(target=writer, args=(h.COMMON_ANGLE, (10.0, -20.0)))]
        threads += [threading.Thread(target=reader, args=(outputs,)) for outputs in READERS]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assertEqual(partial[:5], [], f"{len(partial)} reads not whole")
        proxy = server.proxy()
        for rotation in ROTATIONS:
            expected = h.reference_tables(rotation, 1.0, 0.0, last[h.COMMON_SCALE], last[h.COMMON_ANGLE])
            h.wait_for(rotation[0], lambda: h.assert_device_publishes(proxy, rotation[0], expected))
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
