# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""tessavo-server-epics as it is built where the framework's EPICS has neither iocStats nor caPutLog (the same
sources on the adapter's database definition alone): it serves the application as the server with them does, says
once at its start what it lacks and why, and serves no health records, logs no put although the deployment names a
log server, and writes its own records alone into the record file."""

import epicsdeployment as h
import epicsservices as s


class Server(h.Server):
    program = h.from_environment("TESSAVO_SERVER_EPICS_WITHOUT_MODULES")


class Deployment(h.Deployment):
    server_class = Server


def test_it_serves_without_health_records_and_put_log_and_says_so():
    log = s.LogServer()
    d = Deployment()
    s.add_epics_entry(d, "putLogServer", log.address)
    server = d.start()
    assert h.caput(d, d.pv("cavity1/angle"), 45.0).returncode == 0
    reference = h.reference_tables(d.rotations[0], 1.0, 45.0)
    h.wait_for("cavity1 to publish", lambda: h.assert_publishes(h.read_instance(h.pvget, d, "cavity1"), reference,
                                                                "cavity1"))
    assert h.caget(d, d.prefix + "IOC:HEARTBEAT") is None
    assert server.stop() == 0, server.output()

    output = server.output()
    assert output.count("tessavo-server-epics: built without iocStats (left out of this build) and caPutLog (left "
                        "out of this build): no health records, no log of the puts\n") == 1, output
    assert "health records LLRF" not in output and "every put logged" not in output, output
    assert log.puts() == []
    with open(d.file("tessavoServer.db")) as f:
        text = f.read()
    assert 'record(ao, "LLRF:ROT:cavity1:angle")' in text and "IOC:" not in text and "iocStats" not in text
