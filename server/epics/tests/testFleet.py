# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Four tessavo-server-epics on one host, each in its own deployment with its own Channel Access and PV Access ports
and prefix; one client (pyepics over Channel Access) sets the common calibration of all four."""

import os

import epicsdeployment as h

IOCS = 4


def test_one_client_sets_the_common_calibration_of_four_iocs():
    deployments = [h.Deployment(prefix=f"LLRF:ROT{i + 1}:") for i in range(IOCS)]
    servers = []
    try:
        for d in deployments:
            servers.append(d.start())
        os.environ.update(h.client_environment([d.ca_port for d in deployments]))
        import epics  # noqa: PLC0415 - after the environment is set

        for d in deployments:
            assert epics.caput(d.pv(h.COMMON_SCALE), 0.625, wait=True, timeout=10)
            assert epics.caput(d.pv(h.COMMON_ANGLE), -45.25, wait=True, timeout=10)
        for d in deployments:
            for r in d.rotations:
                reference = h.reference_tables(r, 1.0, 0.0, 0.625, -45.25)
                for get in (h.caget, h.pvget):
                    h.wait_for(f"{d.prefix}{r.name} to follow the common calibration", lambda: (
                        h.same_float32(get(d, d.pv(r.name + "/cosineTable")), reference["cosineTable"])
                        and get(d, d.pv(r.name + "/angle/total")) == reference["angle/total"]))
        epics.ca.finalize_libca()
    finally:
        for s in servers:
            assert s.stop() == 0, s.output()
