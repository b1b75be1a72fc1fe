# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""What operators' tools show of tessavo-server-epics beside the values, as EPICS's own clients (caget -d
DBR_CTRL_DOUBLE, cainfo, pvget -v, pvinfo) and pyepics see it, from the shared operator metadata: a description
that tells every variable apart, cut after a whole word; "deg" for every angle and no unit where there is none; the
precision; display and drive limits from the board's largest scale; alarms on what the board cannot hold. A scale
beyond its drive limits is not clamped: it reaches the board, saturated, and is flagged."""

import math
import os
import subprocess

import pytest

import epicsdeployment as h

LARGEST = 1.9999847412109375  # the example board's 18-bit registers, 16 bits of them fractional
ABOVE_LARGEST = math.nextafter(LARGEST, math.inf)


@pytest.fixture(scope="module")
def served():
    d = h.Deployment()
    shell = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    server = d.start(["--shell"], stdin=shell.stdout)
    shell.stdin.write(b"dbl\n")
    shell.stdin.flush()
    # The board's sub record comes last; iocStats' health records (<prefix>IOC:...) are the module's own.
    names = h.wait_for("the record list", lambda: d.pv("Devices/board/holdsTables") in server.output() and [
        line for line in server.output().splitlines()
        if line.startswith(d.prefix) and not line.startswith(d.pv("IOC:"))])
    yield d, names
    shell.stdin.close()
    assert server.wait_for_exit() == 0, server.output()
    shell.wait()


def test_every_description_tells_its_variable_apart(served):
    d, names = served
    descriptions = {name: h.caget(d, name + ".DESC") for name in names}
    alike = {text for text in descriptions.values() if list(descriptions.values()).count(text) > 1}
    assert not alike, {name: text for name, text in descriptions.items() if text in alike}
    for name, text in descriptions.items():
        assert 0 < len(text) <= 39 and not text.startswith("Rotation ") and text[-1] not in " ,;:-", (name, text)
    assert descriptions[d.pv("cavity1/scale")] == "cavity1: own calibration scale"
    assert descriptions[d.pv("cavity1/angle")] == "cavity1: own calibration angle"
    assert descriptions[d.pv("cavity2/scale/total")] == "cavity2: combined scale, own x common"
    # "common calibration scale, shared by all rotations", cut after the last word that fits.
    assert descriptions[d.pv(h.COMMON_SCALE)] == "common calibration scale, shared by all"
    assert h.pva_structure(d, d.pv("cavity1/angle/total"))["display"]["description"] == \
        "cavity1: combined angle, own + common"


def test_angles_are_in_degrees_and_nothing_else_has_a_unit(served):
    d, names = served
    for name in names:
        unit = h.caget(d, name + ".EGU")
        if unit is None:
            continue  # texts and the board's status have no EGU
        angle = "angle" in name.lower() or name.endswith(":phaseStep")
        assert unit == ("deg" if angle else ""), name
    assert h.ca_control(d, d.pv("cavity1/angle"))["Units"] == "deg"
    assert h.pva_structure(d, d.pv("cavity1/scale"))["display"]["units"] == ""


@pytest.mark.parametrize("path, precision, display, control, alarm", [
    ("cavity1/scale", 9, (0, LARGEST), (0, LARGEST), "nan"),
    (h.COMMON_SCALE, 9, (0, LARGEST), (0, LARGEST), "nan"),
    ("cavity1/scale/total", 9, (0, LARGEST), (0, LARGEST), repr(ABOVE_LARGEST)),
    # Any angle may be written: a drive range that holds every value (not 0 to 0, which clients read as 0 alone).
    ("cavity1/angle", 6, (-180, 180), (-math.inf, math.inf), "nan"),
    ("cavity2/angle/total", 6, (-180, 180), (-180, 180), "nan"),
    ("cavity1/cosineTable", 6, (-LARGEST, LARGEST), (-LARGEST, LARGEST), "nan"),
])
def test_precision_limits_and_alarms(served, path, precision, display, control, alarm):
    d, _ = served
    pv = d.pv(path)
    ca = h.ca_control(d, pv)
    assert int(ca["Precision"]) == precision
    # caget prints them with six digits.
    assert float(ca["Hi alarm limit"]) == pytest.approx(float(alarm), nan_ok=True, rel=1e-5)
    for key, (low, high) in (("disp", display), ("ctrl", control)):
        assert (float(ca[f"Lo {key} limit"]), float(ca[f"Hi {key} limit"])) == pytest.approx((low, high), rel=1e-5)

    # PV Access gives them exactly.
    pva = h.pva_structure(d, pv)
    assert pva["display"]["precision"] == precision
    assert (pva["display"]["limitLow"], pva["display"]["limitHigh"]) == display
    assert (pva["control"]["limitLow"], pva["control"]["limitHigh"]) == control
    if "valueAlarm" in pva:
        assert math.isnan(pva["valueAlarm"]["highAlarmLimit"]) if alarm == "nan" else \
            pva["valueAlarm"]["highAlarmLimit"] == float(alarm)


def test_inputs_have_their_drive_limits_and_an_alarm_beyond(served):
    d, _ = served
    for path in ("cavity1/scale", h.COMMON_SCALE):
        fields = {f: h.caget(d, d.pv(path) + "." + f) for f in ("DRVL", "DRVH", "HOPR", "LOPR", "HIGH", "HSV")}
        assert fields == {"DRVL": 0, "DRVH": LARGEST, "HOPR": LARGEST, "LOPR": 0, "HIGH": ABOVE_LARGEST,
                          "HSV": "MINOR"}, path
    info = h.run(d, [h.tool("cainfo"), d.pv("cavity1/scale")], check=True).stdout
    assert "read, write" in info and "DBF_DOUBLE" in info
    info = h.run(d, [h.tool("pvinfo"), d.pv("cavity1/scale")], check=True).stdout
    assert "epics:nt/NTScalar:1.0" in info and "control_t control" in info

    os.environ.update(h.client_environment([d.ca_port]))
    import epics  # noqa: PLC0415 - after the environment is set

    limits = epics.PV(d.pv("cavity1/scale")).get_ctrlvars(timeout=5)
    assert (limits["lower_ctrl_limit"], limits["upper_ctrl_limit"]) == (0, LARGEST)
    assert (limits["lower_disp_limit"], limits["upper_disp_limit"]) == (0, LARGEST)
    assert limits["upper_warning_limit"] == ABOVE_LARGEST and limits["precision"] == 9
    limits = epics.PV(d.pv("cavity1/angle")).get_ctrlvars(timeout=5)
    assert limits["units"] == "deg" and limits["precision"] == 6
    assert (limits["lower_ctrl_limit"], limits["upper_ctrl_limit"]) == (-math.inf, math.inf)
    epics.ca.finalize_libca()


def test_what_the_board_cannot_hold_is_flagged_not_clamped():
    # A prefix of its own: PV Access finds a PV by its name on every server of the host.
    d = h.Deployment(prefix="LLRF:FLAG:")
    server = d.start()
    try:
        total, scale = d.pv("cavity1/scale/total"), d.pv("cavity1/scale")

        # Each scale within its drive limits, their product beyond what the board holds.
        for path, value in ((h.COMMON_SCALE, 1.5), ("cavity1/scale", 1.5)):
            assert h.caput(d, d.pv(path), value).returncode == 0
        h.wait_for("the total", lambda: h.caget(d, total) == 2.25)
        assert h.severity(d, total) == ("HIHI", "MAJOR")
        assert h.severity(d, scale) == ("NO_ALARM", "NO_ALARM")
        assert h.pva_structure(d, total)["alarm"]["severity"] == 2

        # One beyond its drive limit reaches the application as written, flagged on the input and on the total, and
        # the board holds its largest.
        assert h.caput(d, d.pv(h.COMMON_SCALE), 1.0).returncode == 0
        assert h.pvput(d, scale, 3.0).returncode == 0
        h.wait_for("the total", lambda: h.caget(d, total) == 3.0)
        assert h.caget(d, scale) == 3.0
        assert h.severity(d, scale) == ("HIGH", "MINOR")
        assert h.severity(d, total) == ("HIHI", "MAJOR")
        reference = h.reference_tables(d.rotations[0], 3.0, 0.0)
        h.wait_for("the board to hold the saturated tables", lambda: h.assert_board_holds(d.read_board(), {
            "cavity1": reference}))
        assert max(d.read_board()["/ROTATION/CAVITY1_COSINE"]["value"]) == LARGEST

        # The board's largest itself is no alarm.
        assert h.caput(d, scale, LARGEST).returncode == 0
        h.wait_for("the total", lambda: h.caget(d, total) == LARGEST)
        assert h.severity(d, scale) == h.severity(d, total) == ("NO_ALARM", "NO_ALARM")
    finally:
        assert server.stop() == 0, server.output()
