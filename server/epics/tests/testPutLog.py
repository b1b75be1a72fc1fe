# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""caPutLog in tessavo-server-epics, EPICS base's own iocLogServer the log server. Every put that the access security
file's TRAPWRITE rule lets through, over Channel Access and over PV Access, is logged with the client's host (the
address it connects from) and user, the PV, the new and the old value; a scale that the rotation refuses shows as the
client's put, then the server's own write of the scale in force back; writes that access security refuses change
nothing and are not logged. The lines reach the log server also when the server stops right after the put. The log
server is the deployment's, or EPICS_CA_PUT_LOG_ADDR's where the deployment names none; a deployment whose log server
cannot be used is refused, and one without a log says so."""

import math
import re
import socket

import pytest

import epicsdeployment as h
import epicsservices as s

NOBODY = 65534
# The server's own writes: its host, as caPutLog holds it, and its name.
SERVER_HOST, SERVER_USER = socket.gethostname()[:31], "tessavo-server-epics"


class Deployment(h.Deployment):
    """A deployment whose server runs with these variables added to its environment."""

    def __init__(self, environment=None, **options):
        super().__init__(**options)
        self.environment = environment or {}

    def server_environment(self):
        return {**super().server_environment(), **self.environment}


def test_every_put_is_logged_as_what_it_was():
    log = s.LogServer()
    d = Deployment()
    s.add_epics_entry(d, "putLogServer", log.address)
    server = d.start()
    scale, angle = d.pv("cavity1/scale"), d.pv("cavity1/angle")
    expected = []

    def put(write, pv, value, new, old):
        assert write(d, pv, value).returncode == 0
        expected.append(s.Put("127.0.0.1", h.current_user(), pv, new, old))

    def written_back(pv, refused, in_force):
        expected.append(s.Put(SERVER_HOST, SERVER_USER, pv, in_force, refused))
        h.wait_for("the value in force", lambda: h.caget(d, pv) == float(in_force))

    put(h.caput, scale, 1.5, "1.5", "1")
    put(h.pvput, angle, 10.0, "10", "0")
    # Refused by the rotation: the scale in force comes back, the angle stays as written but is not used.
    put(h.caput, scale, -1.0, "-1", "1.5")
    written_back(scale, "-1", "1.5")
    put(h.pvput, scale, math.inf, "inf", "1.5")
    written_back(scale, "inf", "1.5")
    put(h.caput, angle, math.inf, "inf", "10")
    # Refused by access security: no put.
    assert h.caput(d, scale, 1.25, user=NOBODY).returncode != 0
    assert h.pvput(d, scale, 1.25, user=NOBODY).returncode != 0
    assert h.caput(d, d.pv("cavity1/scale/total"), 1.25).returncode != 0
    assert h.pvput(d, d.pv("cavity1/scale/total"), 1.25).returncode != 0
    # The IOC's own settings are logged too; the last put comes right before the stop.
    put(h.caput, d.prefix + "IOC:MEM_UPD_TIME", 5.0, "5", "10")
    assert server.stop() == 0, server.output()
    assert log.puts() == expected


def test_the_deployment_names_the_log_server_or_the_environment_does():
    by_deployment, by_environment = s.LogServer(), s.LogServer()
    named = Deployment({"EPICS_CA_PUT_LOG_ADDR": by_environment.address}, prefix="LLRF:NAMED:")
    s.add_epics_entry(named, "putLogServer", by_deployment.address)
    unnamed = Deployment({"EPICS_CA_PUT_LOG_ADDR": by_environment.address}, prefix="LLRF:UNNAMED:")
    for d in (named, unnamed):
        server = d.start()
        assert h.caput(d, d.pv("cavity2/angle"), 30.0).returncode == 0
        assert server.stop() == 0, server.output()
    assert [p.pv for p in by_deployment.puts()] == [named.pv("cavity2/angle")]
    assert [p.pv for p in by_environment.puts()] == [unnamed.pv("cavity2/angle")]


def without_access_security(d):
    d.edit(h.CONFIG_FILE, lambda text: re.sub(r'\s*<variable name="accessSecurityFile"[^>]*/>', "", text))


def untrapped(d):
    d.edit("tessavoServer.acf", lambda text: text.replace("RULE(1, WRITE, TRAPWRITE)", "RULE(1, WRITE)"))


NAMES_A_LOG_SERVER = "names a log server"
# What the deployment (or its environment) does, and what the start then says: refused, or serving.
CASES = [
    ("a log server without access security", [without_access_security, "127.0.0.1:7011"], {}, 1,
     "tessavoServer-config.xml: module 'EPICS': entry 'putLogServer': caPutLog logs the writes that the TRAPWRITE "
     "rules of an access security file trap, and the module 'EPICS' names none (entry 'accessSecurityFile')"),
    ("a log server this host does not resolve", ["nohost.invalid:7011"], {}, 1,
     "tessavoServer-config.xml: module 'EPICS': entry 'putLogServer': 'nohost.invalid:7011' is no address of a log "
     "server that this host resolves"),
    ("an environment's log server this host does not resolve", [], {"EPICS_CA_PUT_LOG_ADDR": "nohost.invalid"}, 1,
     "EPICS_CA_PUT_LOG_ADDR: 'nohost.invalid' is no address of a log server that this host resolves"),
    ("a port beyond 65535", ["127.0.0.1:99999"], {}, 1,
     "tessavoServer-config.xml: module 'EPICS': entry 'putLogServer': value '127.0.0.1:99999' is not log servers' "
     "host or host:port (port 1 to 65535), separated by spaces"),
    ("no log server", [], {}, 0,
     "tessavo-server-epics: no log of the puts: neither the entry 'putLogServer' of the module 'EPICS' nor "
     "EPICS_CA_PUT_LOG_ADDR names a log server"),
    ("an environment's log server without access security", [without_access_security],
     {"EPICS_CA_PUT_LOG_ADDR": "127.0.0.1:7011"}, 0,
     "tessavo-server-epics: no log of the puts to EPICS_CA_PUT_LOG_ADDR '127.0.0.1:7011': caPutLog logs the writes "
     "that the TRAPWRITE rules of an access security file trap, and the module 'EPICS' names none"),
    ("a rule without TRAPWRITE", [untrapped, NAMES_A_LOG_SERVER], {}, 0,
     "tessavo-server-epics: the writes that ASG(DEFAULT) RULE(1, WRITE) of tessavoServer.acf allows are not logged: "
     "the rule has no TRAPWRITE"),
]


@pytest.mark.parametrize("what, changes, environment, status, message", CASES, ids=[c[0] for c in CASES])
def test_the_start_refuses_a_log_it_cannot_keep_or_says_what_it_lacks(what, changes, environment, status, message):
    d = Deployment(environment)
    for change in changes:
        if change == NAMES_A_LOG_SERVER:
            s.add_epics_entry(d, "putLogServer", s.LogServer().address)
        elif isinstance(change, str):
            s.add_epics_entry(d, "putLogServer", change)
        else:
            change(d)
    if status:
        server = d.spawn(private_shared_memory=True)
        assert server.wait_for_exit(30) == status, server.output()
        assert server.output().rstrip().endswith("left in /dev/shm:"), server.output()
    else:
        server = d.start()
        assert server.stop() == 0, server.output()
    assert server.output().count(message) == 1, f"{what}:\n{server.output()}"
