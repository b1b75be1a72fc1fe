# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The board's registers, read by readBoard in a process of its own, hold the tables that tessavo-server-epics serves,
in the register map's fixed-point format; a board that cannot be opened is reported with its whole message."""

import epicsdeployment as h


def test_the_board_holds_the_served_tables_in_fixed_point():
    d = h.Deployment()
    server = d.start()
    try:
        assert h.caput(d, d.pv(h.COMMON_ANGLE), 10.0).returncode == 0
        assert h.pvput(d, d.pv("cavity1/scale"), 1.75).returncode == 0
        assert h.caput(d, d.pv("cavity2/angle"), -100.0).returncode == 0
        states = {}
        for r, (scale, angle) in zip(d.rotations, ((1.75, 0.0), (1.0, -100.0))):
            reference = h.reference_tables(r, scale, angle, 1.0, 10.0)
            h.wait_for(f"{r.name} to publish", lambda: h.same_float32(h.caget(d, d.pv(r.name + "/cosineTable")),
                                                                       reference["cosineTable"]))
            states[r.name] = reference

        h.wait_for("the board to hold the tables", lambda: h.assert_board_holds(d.read_board(), states))
        assert h.caget(d, d.pv("Devices/board/status")) == 0
    finally:
        assert server.stop() == 0, server.output()


def test_a_board_that_fails_is_reported_with_its_whole_message():
    d = h.Deployment()
    d.edit("devices.dmap", lambda dmap: dmap.replace("sharedMemoryDummy:0", "pci:tessavo_no_such_board"))
    server = d.start()
    try:
        # A long string: its whole text is the field VAL with the modifier "$", a character array, which caget -S
        # prints as text; the record's value as a plain string holds its first 39 characters.
        message = d.pv("Devices/board/status_message")

        def failed():
            text = h.caget(d, message + ".VAL$")
            return text if "tessavo_no_such_board" in text else None

        over_ca = h.wait_for("the board's failure", failed)
        assert h.caget(d, d.pv("Devices/board/status")) == 1
        assert len(over_ca) > 40 and over_ca.endswith("No such file or directory"), over_ca
        assert bytes(h.pvget(d, message + ".VAL$")).rstrip(b"\0").decode() == over_ca
        assert h.caget(d, message) == h.pvget(d, message) == over_ca[:39]
    finally:
        assert server.stop() == 0, server.output()
