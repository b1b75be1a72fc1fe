# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""tessavo-server-epics end to end, over Channel Access and over PV Access with EPICS base's own clients.

The common calibration and each instance's own inputs are written, and the tables and totals read back equal the
tessavo tool's bit for bit, also for 16384 elements; a scale of -1 comes back as the last accepted value with the
error message; writes to outputs and to unknown PVs fail and change nothing; a monitor sees every accepted change.
"""

import pytest

import epicsServer as h

PROTOCOLS = {
    "ca": (h.caget, h.caput),
    "pva": (h.pvget, h.pvput),
}


@pytest.fixture(scope="module")
def deployment():
    d = h.Deployment(rotations=[("cavity1", 16, 22.5, 1.0, True), ("cavity2", 16, 22.5, -1.0, True),
                                ("solo", 7, -30.0, 0.5, False)])
    server = d.start()
    yield d
    status = server.stop()
    assert status == 0, f"exit {status}:\n{server.output()}"


def readInstance(get, d, name):
    state = {}
    for key, path in (("scale", "scale"), ("angle", "angle"), ("scaleTotal", "scale/total"),
                      ("angleTotal", "angle/total"), ("errorMessage", "errorMessage"), ("cosineTable", "cosineTable"),
                      ("sineTable", "sineTable")):
        state[key] = get(d, d.pv(f"{name}/{path}"))
    return state


def waitForTables(get, d, name, reference):
    last = {}

    def matches():
        last["state"] = readInstance(get, d, name)
        h.assertPublishes(last["state"], reference, name)
        return last["state"]

    return h.waitFor(f"{name} to publish the reference tables", matches)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_inputs_give_the_reference_tables_and_totals(deployment, protocol):
    get, put = PROTOCOLS[protocol]
    d = deployment
    common = {"ca": (0.75, -12.5), "pva": (1.25, 170.0)}[protocol]
    for path, value in ((h.COMMON_SCALE, common[0]), (h.COMMON_ANGLE, common[1])):
        assert put(d, d.pv(path), value).returncode == 0
    own = {"cavity1": (2.0, 33.3), "cavity2": (0.1 + 0.2, -179.9), "solo": (1e-7, 45.0)}
    for name, (scale, angle) in own.items():
        assert put(d, d.pv(f"{name}/scale"), scale).returncode == 0
        assert put(d, d.pv(f"{name}/angle"), angle).returncode == 0
    for r in d.rotations:
        scale, angle = own[r["name"]]
        state = waitForTables(get, d, r["name"], h.referenceTables(r, scale, angle, *common))
        assert h.sameDouble(state["scale"], scale) and h.sameDouble(state["angle"], angle)
        assert state["errorMessage"] == ""
    assert get(d, d.pv(h.COMMON_SCALE)) == common[0]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_bad_scale_comes_back_as_the_last_accepted_one_with_the_message(deployment, protocol):
    get, put = PROTOCOLS[protocol]
    d = deployment
    assert put(d, d.pv("solo/scale"), 1.5).returncode == 0
    assert put(d, d.pv("solo/angle"), 10.0).returncode == 0
    reference = h.referenceTables(d.rotations[2], 1.5, 10.0)
    waitForTables(get, d, "solo", reference)
    put(d, d.pv("solo/scale"), -1.0)

    def rejected():
        state = readInstance(get, d, "solo")
        return state if state["errorMessage"] == h.ERROR_TEXT and state["scale"] == 1.5 else None

    state = h.waitFor("the scale -1 to be rejected", rejected)
    h.assertPublishes(state, reference, "solo after -1")
    # The message stays until the next rejection; a good scale clears nothing but the tables follow.
    assert put(d, d.pv("solo/scale"), 3.0).returncode == 0
    waitForTables(get, d, "solo", h.referenceTables(d.rotations[2], 3.0, 10.0))


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_writes_to_outputs_and_unknown_variables_fail_and_change_nothing(deployment, protocol):
    get, put = PROTOCOLS[protocol]
    d = deployment
    before = readInstance(get, d, "cavity1")
    for path, value in (("cavity1/scale/total", 5.0), ("cavity1/angle/total", 5.0), ("cavity1/errorMessage", "x"),
                        ("cavity1/cosineTable", [0.5] * 16), ("Devices/board/status", 1)):
        result = put(d, d.pv(path), value)
        assert result.returncode != 0, f"{protocol} write of {path} was accepted:\n{result.stdout}{result.stderr}"
    assert put(d, d.pv("cavity1/nothing"), 1.0).returncode != 0
    assert get(d, d.pv("cavity1/nothing")) is None
    after = readInstance(get, d, "cavity1")
    for key in before:
        if key.endswith("Table"):
            h.assertSameFloats(after[key], before[key], key)
        else:
            assert after[key] == before[key], key


def test_records_carry_units_descriptions_and_the_whole_message(deployment):
    d = deployment
    assert h.caget(d, d.pv("cavity1/angle/total.EGU")) == "deg"
    assert h.caget(d, d.pv("cavity1/cosineTable.DESC")) == "Rotation cavity1 - Real part / cosine t"
    assert h.caget(d, d.pv("cavity1/cosineTable.NELM")) == 16
    # Texts of the application are long strings, which hold more than the 40 characters of a plain string record.
    for path in ("cavity1/errorMessage", "Devices/board/status_message", "EPICS/pvPrefix"):
        assert h.caget(d, d.pv(path + ".RTYP")) == "lsi", path
        assert h.caget(d, d.pv(path + ".SIZV")) == 4096, path


@pytest.mark.parametrize("pva", [False, True], ids=["camonitor", "pvget -m"])
def test_a_monitor_on_a_table_sees_every_accepted_change(deployment, pva):
    d = deployment
    rotation = d.rotations[0]
    monitor = h.Monitor(d, d.pv("cavity1/cosineTable"), pva=pva)
    try:
        h.waitFor("the monitor's first value", lambda: True if monitor.values else None)
        angles = [float(a) for a in range(1, 21)]
        for angle in angles:
            assert h.caput(d, d.pv("cavity1/angle"), angle).returncode == 0
        common = (h.caget(d, d.pv(h.COMMON_SCALE)), h.caget(d, d.pv(h.COMMON_ANGLE)))
        scale = h.caget(d, d.pv("cavity1/scale"))
        expected = [h.referenceTables(rotation, scale, a, *common)["cosineTable"] for a in angles]
        h.waitFor("the monitor to see the last table",
                  lambda: True if monitor.values and h.floatBits(monitor.values[-1]) == h.floatBits(expected[-1])
                  else None)
    finally:
        monitor.stop()
    seen = [h.floatBits(v) for v in monitor.values]
    missing = [a for a, e in zip(angles, expected) if h.floatBits(e) not in seen]
    assert not missing, f"the monitor missed the tables of the angles {missing}"


def test_16384_elements_are_served_whole_and_exactly():
    d = h.Deployment(rotations=[("long", 16384, 0.02197265625, 1.0, True)], prefix="LLRF:LONG:")
    server = d.start()
    try:
        rotation = d.rotations[0]
        assert h.caput(d, d.pv("long/angle"), 0.1).returncode == 0
        assert h.pvput(d, d.pv("long/scale"), 1.0 / 3.0).returncode == 0
        reference = h.referenceTables(rotation, 1.0 / 3.0, 0.1)
        for get in (h.caget, h.pvget):
            waitForTables(get, d, "long", reference)
    finally:
        assert server.stop() == 0, server.output()
