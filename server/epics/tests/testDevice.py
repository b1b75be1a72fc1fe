# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The board's registers, read by readBoard in a process of its own, hold the tables that tessavo-server-epics serves,
in the register map's fixed-point format. The board's status is an alarm: "FAULT" MAJOR while the board cannot be
opened, with its whole message, and the tables INVALID, as EPICS's own clients and pyepics see them; "OK" and no alarm
once it comes back, which then holds the tables."""

import os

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
        assert h.caget(d, d.pv("Devices/board/status")) == "OK"
        assert h.severity(d, d.pv("Devices/board/status")) == ("NO_ALARM", "NO_ALARM")
        assert h.pva_structure(d, d.pv("Devices/board/status"))["value"] == {"index": 0, "choices": ["OK", "FAULT"]}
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
        assert h.caget(d, d.pv("Devices/board/status")) == "FAULT"
        assert len(over_ca) > 40 and over_ca.endswith("No such file or directory"), over_ca
        assert bytes(h.pvget(d, message + ".VAL$")).rstrip(b"\0").decode() == over_ca
        assert h.caget(d, message) == h.pvget(d, message) == over_ca[:39]
    finally:
        assert server.stop() == 0, server.output()


def alarms(pyepics, d):
    """What pyepics sees of the board's alarm: the severities (0 none, 2 MAJOR, 3 INVALID) of the status, of the
    record that says whether the board holds the tables, of a table of each rotation and of a total, with the values of
    the first two."""
    names = {"status": "Devices/board/status", "holds": "Devices/board/holdsTables",
             "cosine": "cavity1/cosineTable", "sine": "cavity2/sineTable", "total": "cavity1/scale/total"}
    result = {}
    for key, path in names.items():
        reading = pyepics.PV(d.pv(path), form="time").get_with_metadata(
            timeout=5, use_monitor=False, as_string=key == "status")
        assert reading is not None, path
        result[key] = (reading["value"] if key in ("status", "holds") else None, reading["severity"])
    return result


def test_a_board_that_cannot_be_opened_alarms_until_it_comes_back():
    d = h.Deployment(file_board=True)
    server = d.start()
    os.environ.update(h.client_environment([d.ca_port]))
    import epics  # noqa: PLC0415 - after the environment is set

    try:
        status, tables = d.pv("Devices/board/status"), [d.pv(f"{r.name}/cosineTable") for r in d.rotations]
        assert h.caget(d, status) == "FAULT"
        assert h.severity(d, status) == ("STATE", "MAJOR")
        assert "Cannot open device" in h.caget(d, d.pv("Devices/board/status_message.VAL$"))
        for table in tables:
            assert h.severity(d, table) == ("COMM", "INVALID")
            assert h.pva_structure(d, table)["alarm"]["severity"] == 3
        # A total is what the application computed, which the board does not change.
        assert h.severity(d, d.pv("cavity1/scale/total")) == ("NO_ALARM", "NO_ALARM")
        assert h.caget(d, d.pv("Devices/board/holdsTables")) == 0

        # A table the application computes while the board is away is INVALID too.
        assert h.caput(d, d.pv("cavity1/angle"), 45.0).returncode == 0
        reference = h.reference_tables(d.rotations[0], 1.0, 45.0)
        h.wait_for("the new table", lambda: h.same_float32(h.caget(d, tables[0]), reference["cosineTable"]))
        assert h.severity(d, tables[0]) == ("COMM", "INVALID")
        assert alarms(epics, d) == {"status": ("FAULT", 2), "holds": (0, 3), "cosine": (None, 3), "sine": (None, 3),
                                    "total": (None, 0)}

        d.connect_board()
        h.wait_for("the board to come back", lambda: h.caget(d, status) == "OK", seconds=15)
        for table in tables:
            h.wait_for(f"{table} to be valid", lambda: h.severity(d, table) == ("NO_ALARM", "NO_ALARM"))
        assert alarms(epics, d) == {"status": ("OK", 0), "holds": (1, 0), "cosine": (None, 0), "sine": (None, 0),
                                    "total": (None, 0)}
        h.wait_for("the board to hold the tables", lambda: h.assert_board_holds(d.read_board(), {
            "cavity1": reference, "cavity2": h.reference_tables(d.rotations[1], 1.0, 0.0)}))
        epics.ca.finalize_libca()
    finally:
        assert server.stop() == 0, server.output()
