# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Values a rotation cannot use, written over Channel Access and over PV Access (infinities, NaN, a scale whose
tables no float holds, a product or a sum that overflows), change nothing: the tables, the totals and the board keep
the last good values, errorMessage says why, a refused scale reads back as the one in force without an alarm, and a
restart publishes what was in force."""

import math

import pytest

import epicsdeployment as h

SCALE = h.ERROR_TEXT
COMBINED_SCALE = "Combined scaling is out of range."
ANGLE = "Rotation angle must be a finite number."
COMBINED_ANGLE = "Combined rotation angle is out of range."

GOOD = {h.COMMON_SCALE: 1.0, h.COMMON_ANGLE: 0.0, "cavity1/scale": 1.5, "cavity1/angle": 10.0}

# What is written first (and accepted), then the value refused, and why.
CASES = [
    ("an infinite scale", [], ("cavity1/scale", math.inf), SCALE),
    ("a scale of -inf", [], ("cavity1/scale", -math.inf), SCALE),
    ("a NaN scale", [], ("cavity1/scale", math.nan), SCALE),
    ("a scale whose tables no float holds", [], ("cavity1/scale", 1e308), COMBINED_SCALE),
    ("a product of scales that overflows", [("cavity1/scale", 1e20)], (h.COMMON_SCALE, 1e20), COMBINED_SCALE),
    ("an infinite angle", [], ("cavity1/angle", math.inf), ANGLE),
    ("an angle of -inf", [], ("cavity1/angle", -math.inf), ANGLE),
    ("a NaN angle", [], ("cavity1/angle", math.nan), ANGLE),
    ("a sum of angles that overflows", [("cavity1/angle", 1e308)], (h.COMMON_ANGLE, 1e308), COMBINED_ANGLE),
]
PROTOCOLS = {"ca": (h.caget, h.caput), "pva": (h.pvget, h.pvput)}


def outputs(d):
    """cavity1's totals and tables, and its registers on the board."""
    state = {path: h.pvget(d, d.pv("cavity1/" + path)) for path in ("scale/total", "angle/total")}
    for table in ("cosineTable", "sineTable"):
        state[table] = h.float32_bits(h.pvget(d, d.pv("cavity1/" + table)))
    board = d.read_board()
    state["board"] = [board["/ROTATION/CAVITY1_" + r]["raw"] for r in ("COSINE", "SINE")]
    return state


def write_and_wait(d, writes):
    """Writes accepted values and waits until cavity1 publishes what they give."""
    for path, value in writes:
        assert h.caput(d, d.pv(path), value).returncode == 0
    values = {**{p: h.caget(d, d.pv(p)) for p in GOOD}, **dict(writes)}
    reference = h.reference_tables(d.rotations[0], values["cavity1/scale"], values["cavity1/angle"],
                                   values[h.COMMON_SCALE], values[h.COMMON_ANGLE])
    h.wait_for("cavity1 to publish", lambda: h.assert_publishes(h.read_instance(h.pvget, d, "cavity1"), reference,
                                                                "cavity1"))
    h.wait_for("the board to follow", lambda: h.assert_board_holds(d.read_board(), {"cavity1": reference}))


def error_time(d):
    return h.pva_structure(d, d.pv("cavity1/errorMessage"))["timeStamp"]


def refuse(d, put, path, value, message):
    """Writes a value the rotation refuses and waits until it says so."""
    before = error_time(d)
    put(d, d.pv(path), value)
    # The whole text, longer than the 39 characters of the PV's plain value.
    h.wait_for(f"'{message}'", lambda: error_time(d) != before and
               h.caget(d, d.pv("cavity1/errorMessage.VAL$")) == message)


@pytest.fixture(scope="module", params=PROTOCOLS)
def served(request):
    d = h.Deployment(prefix=f"LLRF:{request.param.upper()}:")
    server = d.start()
    yield request.param, d
    assert server.stop() == 0, server.output()


@pytest.mark.parametrize("what, first, refused, message", CASES, ids=[c[0] for c in CASES])
def test_a_value_the_rotation_cannot_use_changes_nothing(served, what, first, refused, message):
    protocol, d = served
    get, put = PROTOCOLS[protocol]
    write_and_wait(d, list(GOOD.items()))
    write_and_wait(d, first)
    before = outputs(d)
    path, value = refused
    in_force = get(d, d.pv(path))

    refuse(d, put, path, value, message)
    assert outputs(d) == before, what
    if path.endswith("scale"):
        # Written back: the set point is the one in force, valid.
        h.wait_for("the scale in force", lambda: h.same_double(get(d, d.pv(path)), in_force))
        assert h.severity(d, d.pv(path)) == ("NO_ALARM", "NO_ALARM")
        assert h.pva_structure(d, d.pv(path))["alarm"]["severity"] == 0


def test_a_restart_after_refused_scales_publishes_what_was_in_force():
    d = h.Deployment()
    server = d.start()
    write_and_wait(d, list(GOOD.items()))
    for _, first, (path, value), message in CASES[:5]:
        write_and_wait(d, first)
        refuse(d, h.caput, path, value, message)
    in_force = outputs(d), {p: h.caget(d, d.pv(p)) for p in GOOD}
    assert server.stop() == 0, server.output()

    server = d.start()
    try:
        assert (outputs(d), {p: h.caget(d, d.pv(p)) for p in GOOD}) == in_force
    finally:
        assert server.stop() == 0, server.output()


def test_a_restart_after_a_refused_angle_publishes_what_was_in_force():
    d = h.Deployment()
    server = d.start()
    write_and_wait(d, list(GOOD.items()))
    refuse(d, h.caput, "cavity1/angle", math.inf, ANGLE)
    in_force = outputs(d)
    assert server.stop() == 0, server.output()

    server = d.start()
    try:
        assert outputs(d) == in_force
    finally:
        assert server.stop() == 0, server.output()
