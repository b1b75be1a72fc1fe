# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""tessavo-server-epics end to end, over Channel Access and over PV Access with EPICS base's own clients.

The common calibration and each instance's own inputs are written, and the tables and totals read back equal the
tessavo tool's bit for bit, also for 16384 elements; a scale of -1 comes back as the last accepted value with the
error message; writes to outputs and to unknown PVs fail and change nothing; a monitor sees every accepted change that
comes one at a time, and of a burst of 500 writes the last, in the order of the writes.
"""

import os


import pytest

import epicsdeployment as h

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


def wait_for_tables(get, d, name, reference):
    def matches():
        state = h.read_instance(get, d, name)
        return h.assert_publishes(state, reference, name) and state

    return h.wait_for(f"{name} to publish the reference tables", matches)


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
        scale, angle = own[r.name]
        state = wait_for_tables(get, d, r.name, h.reference_tables(r, scale, angle, *common))
        assert h.same_double(state["scale"], scale) and h.same_double(state["angle"], angle)
        assert state["errorMessage"] == ""
    assert get(d, d.pv(h.COMMON_SCALE)) == common[0]


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_bad_scale_comes_back_as_the_last_accepted_one_with_the_message(deployment, protocol):
    get, put = PROTOCOLS[protocol]
    d = deployment
    assert put(d, d.pv("solo/scale"), 1.5).returncode == 0
    assert put(d, d.pv("solo/angle"), 10.0).returncode == 0
    reference = h.reference_tables(d.rotations[2], 1.5, 10.0)
    wait_for_tables(get, d, "solo", reference)
    put(d, d.pv("solo/scale"), -1.0)

    def rejected():
        state = h.read_instance(get, d, "solo")
        return state if state["errorMessage"] == h.ERROR_TEXT and state["scale"] == 1.5 else None

    state = h.wait_for("the scale -1 to be rejected", rejected)
    h.assert_publishes(state, reference, "solo after -1")
    # The message stays until the next rejection; a good scale clears nothing but the tables follow.
    assert put(d, d.pv("solo/scale"), 3.0).returncode == 0
    wait_for_tables(get, d, "solo", h.reference_tables(d.rotations[2], 3.0, 10.0))


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_writes_to_outputs_and_unknown_variables_fail_and_change_nothing(deployment, protocol):
    get, put = PROTOCOLS[protocol]
    d = deployment
    before = h.read_instance(get, d, "cavity1")
    for path, value in (("cavity1/scale/total", 5.0), ("cavity1/angle/total", 5.0), ("cavity1/errorMessage", "x"),
                        ("cavity1/cosineTable", [0.5] * 16), ("Devices/board/status", 1)):
        result = put(d, d.pv(path), value)
        assert result.returncode != 0, f"{protocol} write of {path} was accepted:\n{result.stdout}{result.stderr}"
    assert put(d, d.pv("cavity1/nothing"), 1.0).returncode != 0
    assert get(d, d.pv("cavity1/nothing")) is None
    after = h.read_instance(get, d, "cavity1")
    for key in before:
        if key.endswith("Table"):
            h.assert_same_float32(after[key], before[key], key)
        else:
            assert after[key] == before[key], key


def test_records_carry_units_descriptions_and_the_whole_message(deployment):
    d = deployment
    assert h.caget(d, d.pv("cavity1/angle/total.EGU")) == "deg"
    assert h.caget(d, d.pv("cavity1/cosineTable.DESC")) == "cavity1: cosine table, real part"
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
        h.wait_for("the monitor's first value", lambda: monitor.values)
        angles = [float(a) for a in range(1, 21)]
        for angle in angles:
            assert h.caput(d, d.pv("cavity1/angle"), angle).returncode == 0
        common = (h.caget(d, d.pv(h.COMMON_SCALE)), h.caget(d, d.pv(h.COMMON_ANGLE)))
        scale = h.caget(d, d.pv("cavity1/scale"))
        expected = [h.reference_tables(rotation, scale, a, *common)["cosineTable"] for a in angles]
        h.wait_for("the monitor to see the last table",
                   lambda: monitor.values and h.same_float32(monitor.values[-1], expected[-1]))
    finally:
        monitor.stop()
    seen = [h.float32_bits(v) for v in monitor.values]
    missing = [a for a, e in zip(angles, expected) if h.float32_bits(e) not in seen]
    assert not missing, f"the monitor missed the tables of the angles {missing}"


@pytest.mark.parametrize("pva", [False, True], ids=["camonitor", "pvget -m"])
def test_a_monitor_sees_the_last_of_a_burst_of_writes(deployment, pva):
    d = deployment
    rotation = d.rotations[1]
    angles = [a / 4 for a in range(1, 501)]
    common = (h.caget(d, d.pv(h.COMMON_SCALE)), h.caget(d, d.pv(h.COMMON_ANGLE)))
    scale = h.caget(d, d.pv("cavity2/scale"))
    reference = h.reference_tables(rotation, scale, angles[-1], *common)
    monitor = h.Monitor(d, d.pv("cavity2/cosineTable"), pva=pva)
    os.environ.update(h.client_environment([d.ca_port]))
    import epics  # noqa: PLC0415 - after the environment is set

    try:
        h.wait_for("the monitor's first value", lambda: monitor.values)
        channel = epics.PV(d.pv("cavity2/angle"))
        assert channel.wait_for_connection(10)
        for angle in angles:
            channel.put(angle, wait=False)
        h.wait_for("the last of the burst", lambda: h.same_float32(monitor.values[-1], reference["cosineTable"]))
        channel.disconnect()
    finally:
        monitor.stop()
    assert h.same_double(h.caget(d, d.pv("cavity2/angle/total")), reference["angle/total"])


def test_16384_elements_are_served_whole_and_exactly():
    d = h.Deployment(rotations=[("long", 16384, 0.02197265625, 1.0, True)], prefix="LLRF:LONG:")
    server = d.start()
    try:
        rotation = d.rotations[0]
        assert h.caput(d, d.pv("long/angle"), 0.1).returncode == 0
        assert h.pvput(d, d.pv("long/scale"), 1.0 / 3.0).returncode == 0
        reference = h.reference_tables(rotation, 1.0 / 3.0, 0.1)
        for get in (h.caget, h.pvget):
            wait_for_tables(get, d, "long", reference)
    finally:
        assert server.stop() == 0, server.output()
