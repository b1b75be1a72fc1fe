# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""iocStats' health records of tessavo-server-epics, from the real module, as EPICS's own clients read them over
Channel Access and PV Access: the heartbeat beats, the uptime is the server's, the memory is the process's and the
host's, the CPU load is updated within its range and counts the host's CPUs. They are under the prefix
(LLRF:ROT:IOC:HEARTBEAT) unless the deployment names the IOC; a name too long for EPICS stops the start. Their
restart, SYSRESET, is the server's clean stop."""

import os
import re

import pytest

import epicsdeployment as h
import epicsservices as s

GETS = {"ca": h.caget, "pva": h.pvget}


@pytest.fixture(scope="module")
def served():
    d = h.Deployment()
    server = d.start()
    ioc = d.prefix + "IOC:"
    # The CPU load and the memory every second, not every 10 s: operators may set the periods.
    for period in ("LOAD_UPD_TIME", "MEM_UPD_TIME"):
        assert h.caput(d, ioc + period, 1).returncode == 0
    yield d, server, ioc
    assert server.stop() == 0, server.output()


def seconds_running(pid):
    """How long a process has run: its start in clock ticks since the boot, against the time since the boot."""
    with open(f"/proc/{pid}/stat") as f:
        started = int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
    with open("/proc/uptime") as f:
        return float(f.read().split()[0]) - started


def resident_bytes(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def uptime_seconds(text):
    """iocStats' uptime, "[N day(s), ]HH:MM:SS", in seconds."""
    match = re.fullmatch(r"(?:(\d+) days?, )?(\d\d):(\d\d):(\d\d)", text)
    assert match, text
    days, hours, minutes, seconds = (int(g or 0) for g in match.groups())
    return ((days * 24 + hours) * 60 + minutes) * 60 + seconds


def updated(d, pv):
    """Whether the record has had a value of iocStats': no longer undefined."""
    return h.severity(d, pv)[0] != "UDF"


@pytest.mark.parametrize("protocol", GETS)
def test_the_health_records_follow_the_server(served, protocol):
    d, server, ioc = served
    get = GETS[protocol]
    pid = server.process.pid

    beat = get(d, ioc + "HEARTBEAT")
    h.wait_for("the next heartbeat", lambda: get(d, ioc + "HEARTBEAT") > beat, 5)

    # Whole seconds since iocStats started, a moment after the process.
    running = seconds_running(pid)
    assert running - 3 <= uptime_seconds(get(d, ioc + "UPTIME")) <= running + 1

    h.wait_for("the memory", lambda: updated(d, ioc + "MEM_USED") and updated(d, ioc + "MEM_MAX"))
    with open("/proc/meminfo") as f:
        total = int(re.search(r"MemTotal:\s+(\d+) kB", f.read()).group(1)) * 1024
    assert get(d, ioc + "MEM_MAX") == total
    assert get(d, ioc + "MEM_USED") == pytest.approx(resident_bytes(pid), rel=0.2)

    assert get(d, ioc + "CPU_CNT") == os.sysconf("SC_NPROCESSORS_ONLN")
    h.wait_for("the CPU load", lambda: updated(d, ioc + "IOC_CPU_LOAD") and updated(d, ioc + "SYS_CPU_LOAD"))
    for load in ("IOC_CPU_LOAD", "SYS_CPU_LOAD"):
        assert 0 <= get(d, ioc + load) <= 100, load


def test_the_deployment_names_the_ioc():
    d = h.Deployment()
    s.add_epics_entry(d, "iocName", "RF:STATION1")
    server = d.start()
    try:
        assert h.caget(d, "RF:STATION1:HEARTBEAT") is not None
        assert h.pvget(d, "RF:STATION1:UPTIME") is not None
        assert h.caget(d, d.prefix + "IOC:HEARTBEAT") is None
    finally:
        assert server.stop() == 0, server.output()


def test_an_ioc_name_too_long_for_its_records_stops_the_start():
    d = h.Deployment()
    name = "RF:" + "S" * 32
    s.add_epics_entry(d, "iocName", name)
    server = d.spawn(private_shared_memory=True)
    assert server.wait_for_exit(30) == 1, server.output()
    assert f"tessavoServer-config.xml: module 'EPICS': the IOC's name '{name}' (entry 'iocName', or the pvPrefix " \
           f"followed by IOC) makes iocStats' record {name}:CAS_AUTO_BEACON_ADDR_LIST 61 characters long, EPICS " \
           "allows 60" in server.output()
    assert server.output().rstrip().endswith("left in /dev/shm:"), server.output()


def test_the_restart_is_a_clean_stop():
    d = h.Deployment()
    server = d.start()
    assert h.caput(d, d.pv("cavity1/angle"), 21.5).returncode == 0
    h.wait_for("the angle", lambda: h.caget(d, d.pv("cavity1/angle/total")) == 21.5)
    assert h.caput(d, d.prefix + "IOC:SYSRESET", 1).returncode == 0
    assert server.wait_for_exit() == 0, server.output()
    assert "a restart was asked for through LLRF:ROT:IOC:SYSRESET: stopping" in server.output()

    server = d.start()
    try:
        assert h.caget(d, d.pv("cavity1/angle")) == 21.5
    finally:
        assert server.stop() == 0, server.output()
