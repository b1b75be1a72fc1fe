# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Four tessavo-server-epics on one host, each in its own deployment with its own Channel Access and PV Access ports
and prefix; one client (pyepics over Channel Access) sets the common calibration of all four."""

import os

import epicsServer as h

IOCS = 4


def test_one_client_sets_the_common_calibration_of_four_iocs():
    deployments = [h.Deployment(prefix=f"LLRF:ROT{i + 1}:") for i in range(IOCS)]
    servers = []
    try:
        for d in deployments:
            servers.append(d.start())
        os.environ.update({k: v for k, v in h.clientEnvironment([d.caPort for d in deployments]).items()
                           if k.startswith("EPICS_")})
        import epics  # noqa: PLC0415 - after the environment is set

        for d in deployments:
            assert epics.caput(d.pv(h.COMMON_SCALE), 0.625, wait=True, timeout=10)
            assert epics.caput(d.pv(h.COMMON_ANGLE), -45.25, wait=True, timeout=10)
        for d in deployments:
            for r in d.rotations:
                reference = h.referenceTables(r, 1.0, 0.0, 0.625, -45.25)
                for get in (h.caget, h.pvget):
                    h.waitFor(f"{d.prefix}{r['name']} to follow the common calibration", lambda: True if (
                        h.floatBits(get(d, d.pv(r["name"] + "/cosineTable"))) == h.floatBits(reference["cosineTable"])
                        and get(d, d.pv(r["name"] + "/angle/total")) == reference["angleTotal"]) else None)
        epics.ca.finalize_libca()
    finally:
        for s in servers:
            assert s.stop() == 0, s.output()
