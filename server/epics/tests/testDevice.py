# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The board's registers, read by readBoard in a process of its own, hold the tables that tessavo-server-epics serves,
in the register map's fixed-point format; a board that cannot be opened is reported with its whole message."""

import epicsServer as h


def test_the_board_holds_the_served_tables_in_fixed_point():
    d = h.Deployment()
    server = d.start()
    try:
        assert h.caput(d, d.pv(h.COMMON_ANGLE), 10.0).returncode == 0
        assert h.pvput(d, d.pv("cavity1/scale"), 1.75).returncode == 0
        assert h.caput(d, d.pv("cavity2/angle"), -100.0).returncode == 0
        states = {}
        for r, (scale, angle) in zip(d.rotations, ((1.75, 0.0), (1.0, -100.0))):
            reference = h.referenceTables(r, scale, angle, 1.0, 10.0)
            h.waitFor(f"{r['name']} to publish", lambda: True if h.floatBits(
                h.caget(d, d.pv(r["name"] + "/cosineTable"))) == h.floatBits(reference["cosineTable"]) else None)
            states[r["name"]] = reference

        def boardHolds():
            board = d.readBoard()
            for name, state in states.items():
                h.assertBoardHolds(board, name, state)
            return True

        h.waitFor("the board to hold the tables", boardHolds)
        assert h.caget(d, d.pv("Devices/board/status")) == 0
    finally:
        assert server.stop() == 0, server.output()


def test_a_board_that_fails_is_reported_with_its_whole_message():
    d = h.Deployment()
    with open(d.file("devices.dmap")) as f:
        dmap = f.read()
    with open(d.file("devices.dmap"), "w") as f:
        f.write(dmap.replace("sharedMemoryDummy:0", "pci:tessavo_no_such_board"))
    server = d.start()
    try:
        # A long string: its whole text is the field VAL with the modifier "$", a character array, which caget -S
        # prints as text; the record's value as a plain string holds its first 39 characters.
        message = d.pv("Devices/board/status_message")

        def failed():
            text = h.caget(d, message + ".VAL$")
            return text if "tessavo_no_such_board" in text else None

        overCa = h.waitFor("the board's failure", failed)
        assert h.caget(d, d.pv("Devices/board/status")) == 1
        assert len(overCa) > 40 and overCa.endswith("No such file or directory"), overCa
        assert bytes(h.pvget(d, message + ".VAL$")).rstrip(b"\0").decode() == overCa
        assert h.caget(d, message) == h.pvget(d, message) == overCa[:39]
    finally:
        assert server.stop() == 0, server.output()
