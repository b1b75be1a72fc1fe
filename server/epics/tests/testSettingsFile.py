# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The operator's settings are kept on disk, or an alarm says that they are not. A second server of any kind in the
deployment is refused, naming this one, which serves on and keeps its settings. Entries of the settings file that
cannot be used are reported with the variable and the value, the file as it was is kept beside it, and the inputs start
at the configuration's initial values. A settings file that cannot be written while the server serves is its
Settings:status "FAULT" with MAJOR severity until it can be written again, and a stop while settings in force are not
on disk says so and fails."""

import os

import epicsdeployment as h

NAME = os.path.basename(h.SERVER)


def input_value(d, path):
    return h.caget(d, d.pv(path))


def test_a_second_server_of_any_kind_is_refused_and_the_first_keeps_its_settings():
    d = h.Deployment()
    first = d.start()
    assert h.caput(d, d.pv("cavity1/angle"), 28.11).returncode == 0
    claimed = (f"{os.path.realpath(d.dir)}: {NAME} (process {first.process.pid}) serves this deployment already; "
               "a second server would write over its settings")
    for program in h.built_servers():
        second = h.ServerProgram(d, program)
        assert second.wait_for_exit(30) == 1, second.output()
        assert f"{os.path.basename(program)}: {claimed}" in second.output()

    # Unharmed: it takes a setting, its tables reach the board, and both settings come back after a restart.
    assert h.caput(d, d.pv("cavity1/scale"), 1.7).returncode == 0
    reference = h.reference_tables(d.rotation("cavity1"), 1.7, 28.11)
    h.wait_for("the tables", lambda: h.same_float32(h.caget(d, d.pv("cavity1/sineTable")), reference["sineTable"]))
    h.wait_for("the board", lambda: h.assert_board_holds(d.read_board(), {"cavity1": reference}))
    assert first.stop() == 0, first.output()
    server = d.start()
    assert (input_value(d, "cavity1/scale"), input_value(d, "cavity1/angle")) == (1.7, 28.11)
    assert server.stop() == 0, server.output()


def test_entries_that_cannot_be_used_are_reported_kept_and_replaced_by_the_initial_settings():
    d = h.Deployment()
    # cavity1 starts at 0.75 and 5 degrees, so that its initial settings differ from any default.
    d.set_initial_settings("cavity1", 0.75, 5.0)
    original = h.settings_text({
        "/cavity1/scale": ("int32", ["2"]),
        "/cavity1/angle": ("float64", ["nan"]),
        "/cavity2/scale": ("float64", ["0"]),
        "/cavity2/angle": ("float64", ["12.5"]),
        # Beyond its drive limit: taken, as a client's write is, with its totals in alarm.
        "/" + h.COMMON_SCALE: ("float64", ["2.5"]),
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
    assert sorted(reports) == [
        "variable '/cavity1/angle' = 'nan' (float64) cannot be used: the input takes a finite number" + unusable,
        "variable '/cavity1/scale' = '2' (int32) cannot be used: the input takes a double" + unusable,
        "variable '/cavity2/scale' = '0' (float64) cannot be used: a scale is above 0" + unusable,
        "variable '/x/y' = '1.5' (float64) is no setting of this server's application, which drops it"], \
        server.output()
    assert len(kept) == 1 and kept[0].startswith(h.PERSIST_FILE + ".unusable-"), kept
    with open(d.file(kept[0])) as f:
        assert f.read() == original

    initial = {"cavity1/scale": 0.75, "cavity1/angle": 5.0, "cavity2/scale": 1.0, "cavity2/angle": 12.5,
               h.COMMON_SCALE: 2.5}
    assert {path: input_value(d, path) for path in initial} == initial
    reference = h.reference_tables(d.rotation("cavity1"), 0.75, 5.0, 2.5)
    assert h.same_float32(h.caget(d, d.pv("cavity1/cosineTable")), reference["cosineTable"])
    assert h.caget(d, d.pv("cavity2/errorMessage")) == ""
    assert h.severity(d, d.pv("cavity2/scale/total")) == ("HIHI", "MAJOR")
    # The restored input beyond its drive limit is in alarm as a client's write of it is.
    assert h.severity(d, d.pv(h.COMMON_SCALE)) == ("HIGH", "MINOR")
    written = h.wait_for("the settings file rewritten", lambda: [s for s in [h.read_settings(d.file(h.PERSIST_FILE))]
                                                                 if "/x/y" not in s])[0]
    assert {path: float(written["/" + path][1][0]) for path in initial} == initial
    assert server.stop() == 0, server.output()


def test_settings_that_cannot_be_written_are_a_fault_until_they_can_and_a_stop_without_them_fails():
    d = h.Deployment()
    server = d.start(private_directory=True)
    # The message is a long string: its whole text is the field VAL with the modifier "$".
    status, message = d.pv("Settings/status"), d.pv("Settings/status_message.VAL$")
    assert (h.caget(d, status), h.severity(d, status)) == ("OK", ("NO_ALARM", "NO_ALARM"))

    def on_disk(angle):
        return lambda: h.read_settings(d.file(h.PERSIST_FILE))["/cavity1/angle"][1] == [repr(angle)]

    assert h.caput(d, d.pv("cavity1/angle"), 1.25).returncode == 0
    h.wait_for("the angle on disk", on_disk(1.25))

    why = f"{h.PERSIST_FILE}.new: cannot be written: open: Read-only file system"
    fault = f"{NAME}: {why}; the last settings that reached it stay in force on disk"
    server.set_read_only(True)
    for angle in (2.5, 3.5):
        assert h.caput(d, d.pv("cavity1/angle"), angle).returncode == 0
    h.wait_for("the fault", lambda: h.caget(d, status) == "FAULT")
    assert h.severity(d, status) == ("STATE", "MAJOR")
    assert h.pva_structure(d, status)["alarm"]["severity"] == 2
    assert h.caget(d, message) == why
    assert fault in server.output().splitlines()
    assert on_disk(1.25)() and not os.path.exists(d.file(h.PERSIST_FILE + ".new"))

    server.set_read_only(False)
    h.wait_for("the settings on disk again", lambda: h.caget(d, status) == "OK")
    assert h.severity(d, status) == ("NO_ALARM", "NO_ALARM")
    assert h.caget(d, message) == ""
    assert f"{NAME}: {h.PERSIST_FILE}: written again" in server.output().splitlines()
    assert on_disk(3.5)()

    server.set_read_only(True)
    assert h.caput(d, d.pv("cavity1/angle"), 4.5).returncode == 0
    h.wait_for("the fault", lambda: h.caget(d, status) == "FAULT")
    assert server.stop() == 1, server.output()
    lines = server.output().splitlines()
    assert f"{NAME}: stopping with settings in force that are not on disk: {why}" in lines
    assert lines.count(fault) == 2, "one report for each time that the settings cannot be written"
    assert on_disk(3.5)() and not os.path.exists(d.file(h.PERSIST_FILE + ".new"))

    # What came back is what reached the disk; a stop with every setting on disk is a clean one.
    server = d.start()
    assert input_value(d, "cavity1/angle") == 3.5
    assert server.stop() == 0, server.output()
