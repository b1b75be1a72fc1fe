# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""tessavo-server-epics as a service: it serves without a terminal, SIGTERM, SIGINT and SIGHUP stop it cleanly, also
in the middle of its start, and the next start publishes exactly what the operator had set, without any write, the
restored settings with the time of the restore. It serves only once every variable holds the application's first
value: the first value a client sees is that. With --shell its IOC shell's end stops it the same way."""

import os
import signal
import subprocess
import time

import pytest

import epicsdeployment as h

# Values that only survive a restart with every bit of the double.
SETTINGS = {
    h.COMMON_SCALE: 1 / 3,
    h.COMMON_ANGLE: 0.1 + 0.2,
    "cavity1/scale": 1e-7,
    "cavity1/angle": -123.45678901234568,
    "cavity2/scale": 2.718281828459045,
    "cavity2/angle": 179.99999999999997,
}


def snapshot(d):
    state = {}
    for r in d.rotations:
        state.update({f"{r.name}/{path}": value for path, value in h.read_instance(h.pvget, d, r.name).items()})
    for path in (h.COMMON_SCALE, h.COMMON_ANGLE):
        state[path] = h.pvget(d, d.pv(path))
    return state


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=["SIGTERM", "SIGINT", "SIGHUP"])
def test_a_stop_is_clean_and_the_restart_restores_the_settings_exactly(sig):
    d = h.Deployment()
    # Standard input at its end from the start: a server without a terminal keeps serving.
    server = d.start(stdin=subprocess.DEVNULL)
    for path, value in SETTINGS.items():
        assert h.caput(d, d.pv(path), value).returncode == 0
    for r in d.rotations:
        reference = h.reference_tables(r, SETTINGS[f"{r.name}/scale"], SETTINGS[f"{r.name}/angle"],
                                       SETTINGS[h.COMMON_SCALE], SETTINGS[h.COMMON_ANGLE])
        h.wait_for(f"{r.name} to publish",
                   lambda: h.same_float32(h.pvget(d, d.pv(r.name + "/sineTable")), reference["sineTable"]))
    before = snapshot(d)
    started = time.monotonic()
    assert server.stop(sig) == 0, server.output()
    assert time.monotonic() - started < 5, "the stop took longer than 5 s"

    restarted = time.time()
    server = d.start()
    served = time.time()
    try:
        after = snapshot(d)
        # Restored, with the time of the restore, between the start and the first client's connection.
        for path in SETTINGS:
            stamp = h.pva_structure(d, d.pv(path))["timeStamp"]
            seconds = stamp["secondsPastEpoch"] + stamp["nanoseconds"] / 1e9
            assert restarted - 0.1 < seconds < served + 0.1, f"{path}: {stamp}"
            assert "<undefined>" not in h.run(d, [h.tool("caget"), "-a", d.pv(path)], check=True).stdout
        for key, value in before.items():
            if isinstance(value, list):
                h.assert_same_float32(after[key], value, key)
            elif isinstance(value, float):
                assert h.same_double(after[key], value), f"{key}: {after[key]!r}, expected {value!r}"
            else:
                assert after[key] == value, key
    finally:
        assert server.stop() == 0, server.output()


def test_a_stop_at_any_moment_of_the_start_is_clean():
    d = h.Deployment()
    # From loading the server's libraries (at once) through building the application to the IOC's start.
    for ms in (0, 30, 80, 150, 300, 600, 1200):
        server = d.spawn()
        h.wait_for("the launcher to hand over", server.handed_over)
        time.sleep(ms / 1000)
        status = server.stop(signal.SIGTERM, 30)
        assert status == 0, f"exit {status} after SIGTERM {ms} ms into the start:\n{server.output()}"
    assert os.path.exists(d.file(h.PERSIST_FILE))


def test_the_end_of_the_ioc_shell_stops_it_cleanly():
    d = h.Deployment()
    shell = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        server = d.start(["--shell"], stdin=shell.stdout)
        assert h.caput(d, d.pv("cavity1/angle"), 12.5).returncode == 0
        shell.stdin.write(b"dbl\nexit\n")
        shell.stdin.flush()
        assert server.wait_for_exit() == 0, server.output()
        assert d.pv("cavity1/cosineTable") in server.output()
    finally:
        shell.kill()
        shell.wait()
    with open(d.file(h.PERSIST_FILE)) as f:
        assert 'v="12.5"' in f.read()


def test_what_a_client_sees_first_is_the_applications_first_value():
    rotations = [(f"cavity{i + 1}", 16, 22.5, 1.0, True) for i in range(96)]
    d = h.Deployment(rotations=rotations)
    server = d.start()
    assert h.caput(d, d.pv("cavity96/scale"), 1.25).returncode == 0
    h.wait_for("the total", lambda: h.caget(d, d.pv("cavity96/scale/total")) == 1.25)
    assert server.stop() == 0, server.output()

    # Monitors that wait for the PVs from before the start: the first value each reports is the first it could read.
    watched = {"cavity96/scale/total": "1.25", "cavity96/errorMessage": "", "Devices/board/status": "OK",
               "cavity96/cosineTable": "16 1.25"}
    monitors = {path: h.start_process_group([h.tool("camonitor"), "-S", "-t", "n", d.pv(path)],
                                            h.client_environment([d.ca_port]), stdout=subprocess.PIPE, text=True)
                for path in watched}
    try:
        server = d.start()
        for path, expected in watched.items():
            first = next(line for line in monitors[path].stdout if "Not connected" not in line)
            # The name, then the value, and an alarm's status and severity where there is one.
            value = first[len(d.pv(path)):].strip()
            assert value.startswith(expected) if path.endswith("Table") else value == expected, f"{path}: {first!r}"
        assert "ring buffer full" not in server.output()
    finally:
        for monitor in monitors.values():
            h.signal_group(monitor, signal.SIGKILL)
            monitor.wait()
    assert server.stop() == 0, server.output()
