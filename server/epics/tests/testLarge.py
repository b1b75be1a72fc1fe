# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""tessavo-server-epics with 1000 rotations: it serves only with the application's first values (the last rotation's total is its restored setting from the first read on), without overflowing EPICS's
callback queues, and stops cleanly. How long that takes is measured by hand (docs/server-epics.md), not here."""

import signal
import subprocess

import epicsdeployment as h

ROTATIONS = 1000


def test_a_thousand_rotations_serve_their_first_values_and_stop_cleanly():
    d = h.Deployment(rotations=[(f"cavity{i + 1}", 16, 22.5, 1.0, True) for i in range(ROTATIONS)])
    last = d.pv(f"cavity{ROTATIONS}/scale/total")
    # Generous: a start of 1000 rotations under AddressSanitizer on a loaded machine took more than 30 s.
    server = d.spawn()
    server.wait_until_serving(120)
    assert h.caput(d, d.pv(f"cavity{ROTATIONS}/scale"), 0.5).returncode == 0
    h.wait_for("the total", lambda: h.caget(d, last) == 0.5)
    assert server.stop(seconds=60) == 0, server.output()

    monitor = h.start_process_group([h.tool("camonitor"), "-S", "-t", "n", last], h.client_environment([d.ca_port]),
                                    stdout=subprocess.PIPE, text=True)
    try:
        server = d.spawn()
        server.wait_until_serving(120)
        first = next(line for line in monitor.stdout if "Not connected" not in line)
        assert first.split() == [last, "0.5"], first
    finally:
        h.signal_group(monitor, signal.SIGKILL)
        monitor.wait()
    output = server.output()
    assert "ring buffer full" not in output, output
    assert "serving" in output, output
    assert server.stop(seconds=60) == 0, output
