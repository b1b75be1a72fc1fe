# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Access security of tessavo-server-epics: everybody may read, only the listed users from the listed hosts may write
the inputs, over Channel Access and PV Access; a refused write changes nothing. A deployment the server cannot run
stops its start with a message that names the file and the entry, and leaves nothing behind; so does PV Access that
cannot serve (a host with only loopback and no EPICS_PVAS_INTF_ADDR_LIST), with a message that names the variable."""

import os
import re

import pytest

import epicsdeployment as h

NOBODY = 65534

# The access security file's lists, the client's user, and whether its write goes through.
CASES = [
    ("a listed user from a listed host", {"hosts": ["localhost"]}, None, True),
    ("another user", {"hosts": ["localhost"]}, NOBODY, False),
    ("a listed user from another host", {"hosts": ["127.0.0.2"]}, None, False),
]


@pytest.fixture(scope="module")
def servers():
    started = {}
    for hosts in ({"localhost"}, {"127.0.0.2"}):
        d = h.Deployment(prefix=f"LLRF:ACCESS{len(started)}:")
        d.write_access_security(users=[h.current_user(), "someoneElse"], hosts=sorted(hosts))
        started[tuple(sorted(hosts))] = (d, d.start())
    yield started
    for d, server in started.values():
        assert server.stop() == 0, server.output()


@pytest.mark.parametrize("protocol", ["ca", "pva"])
@pytest.mark.parametrize("what, acf, user, allowed", CASES, ids=[c[0] for c in CASES])
def test_only_listed_users_from_listed_hosts_write(servers, protocol, what, acf, user, allowed):
    d, _ = servers[tuple(acf["hosts"])]
    put = h.caput if protocol == "ca" else h.pvput
    get = h.caget if protocol == "ca" else h.pvget
    before = get(d, d.pv("cavity2/angle"))
    value = before + 1.0
    result = put(d, d.pv("cavity2/angle"), value, user=user)
    assert (result.returncode == 0) == allowed, f"{what}: {result.stdout}{result.stderr}"
    if allowed:
        h.wait_for("the write", lambda: get(d, d.pv("cavity2/angle/total")) == value)
    else:
        assert re.search(r"(?i)write access denied|put not permitted|no write access", result.stdout + result.stderr)
        assert get(d, d.pv("cavity2/angle")) == before
        assert get(d, d.pv("cavity2/angle/total")) == before
    # Everybody reads.
    reading = h.run(d, [h.tool("caget" if protocol == "ca" else "pvget"), "-w", h.CLIENT_WAIT, d.pv("cavity2/cosineTable")],
                    user=NOBODY)
    assert reading.returncode == 0, reading.stderr


def refused(change):
    d = h.Deployment()
    change(d)
    server = d.spawn(private_shared_memory=True)
    status = server.wait_for_exit(30)
    output = server.output()
    assert status == 1, output
    assert output.rstrip().endswith("left in /dev/shm:"), f"a refused start left a board in /dev/shm:\n{output}"
    return output


def with_config(pattern, replacement):
    return lambda d: d.edit(h.CONFIG_FILE, lambda text: re.sub(pattern, replacement, text, count=1, flags=re.S))


def with_file(name, text):
    return lambda d: d.edit(name, lambda _: text)


@pytest.mark.parametrize("change, message", [
    (with_config(r'<module name="EPICS">.*?</module>', ""), "tessavoServer-config.xml: module 'EPICS': missing"),
    (with_config(r'value="LLRF:ROT:"', 'value="LLRF ROT:"'),
     "tessavoServer-config.xml: module 'EPICS': entry 'pvPrefix': value 'LLRF ROT:' is not the start of an EPICS "
     "record name"),
    (with_config(r'value="LLRF:ROT:"', 'value="' + "L" * 30 + ':"'),
     "tessavoServer-config.xml: module 'EPICS': entry 'pvPrefix': the process variable '" + "L" * 30 + ":"),
    (with_file("tessavoServer.acf", "UAG(operators) {\n"),
     "tessavoServer-config.xml: module 'EPICS': entry 'accessSecurityFile': 'tessavoServer.acf' cannot be read or "
     "is not an EPICS access security file"),
    (lambda d: os.unlink(d.file("tessavoServer.acf")),
     "tessavoServer-config.xml: module 'EPICS': entry 'accessSecurityFile': 'tessavoServer.acf' cannot be read"),
], ids=["no EPICS module", "a space in the prefix", "a prefix too long", "a malformed access security file",
        "no access security file"])
def test_a_deployment_it_cannot_run_is_refused(change, message):
    output = refused(change)
    assert message in output, output


class WithoutPvAccessInterfaces(h.Deployment):
    """The server's environment without EPICS_PVAS_INTF_ADDR_LIST, in the test's namespace with only loopback."""

    def server_environment(self):
        environment = super().server_environment()
        del environment["EPICS_PVAS_INTF_ADDR_LIST"]
        return environment


def test_pv_access_that_cannot_serve_stops_the_start():
    d = WithoutPvAccessInterfaces()
    assert "EPICS_PVAS_INTF_ADDR_LIST" not in os.environ
    server = d.spawn(private_shared_memory=True)
    status = server.wait_for_exit(60)
    output = server.output()
    assert status == 1, output
    assert "tessavo-server-epics: PV Access cannot serve: No (specified) network interface(s) available. Without " \
           "EPICS_PVAS_INTF_ADDR_LIST it serves on the interfaces other than loopback" in output, output
    # One line, no backtrace, and a clean stop.
    assert "On line" not in output and "terminate called" not in output, output
    assert output.rstrip().endswith("left in /dev/shm:"), output
