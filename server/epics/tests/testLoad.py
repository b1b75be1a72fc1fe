# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""16 Channel Access clients (pyepics, each a process of its own) write 200 times each to one tessavo-server-epics,
every client to its own rotation, mixing rejected scales in; every rotation ends on its last accepted values, over
Channel Access, over PV Access and on the board."""

import multiprocessing
import os

import epicsServer as h

CLIENTS = 16
WRITES = 200


def writes(client):
    """What a client writes, in order: (variable, value); every 7th scale is one the rotation rejects."""
    result = []
    for k in range(WRITES // 2):
        scale = -1.0 if k % 7 == 3 else 0.5 + (k * CLIENTS + client) / 1000
        result += [("scale", scale), ("angle", (k * 37 + client * 11) % 360 - 179.5)]
    return result


def client(args):
    """One client: its own Channel Access context, puts that wait for their completion."""
    environment, prefix, index = args
    os.environ.update(environment)
    import epics  # noqa: PLC0415 - after the environment is set, in the client's process

    for variable, value in writes(index):
        if not epics.caput(f"{prefix}cavity{index + 1}:{variable}", value, wait=True, timeout=10):
            return f"the write of {value} to {variable} failed"
    return None


def lastAccepted(index):
    sequence = writes(index)
    scale = [v for name, v in sequence if name == "scale" and v > 0][-1]
    angle = [v for name, v in sequence if name == "angle"][-1]
    return scale, angle


def test_every_rotation_ends_on_its_last_accepted_values():
    d = h.Deployment(rotations=[(f"cavity{i + 1}", 16, 22.5, 1.0, True) for i in range(CLIENTS)])
    server = d.start()
    try:
        environment = {k: v for k, v in h.clientEnvironment([d.caPort]).items() if k.startswith("EPICS_")}
        with multiprocessing.get_context("spawn").Pool(CLIENTS) as pool:
            failures = [f for f in pool.map(client, [(environment, d.prefix, i) for i in range(CLIENTS)]) if f]
        assert not failures, failures

        states = {}
        for i, r in enumerate(d.rotations):
            scale, angle = lastAccepted(i)
            reference = h.referenceTables(r, scale, angle)
            for get in (h.caget, h.pvget):
                def publishes():
                    state = {key: get(d, d.pv(f"{r['name']}/{path}")) for key, path in (
                        ("scale", "scale"), ("angle", "angle"), ("scaleTotal", "scale/total"),
                        ("angleTotal", "angle/total"), ("cosineTable", "cosineTable"), ("sineTable", "sineTable"))}
                    h.assertPublishes(state, reference, r["name"])
                    assert h.sameDouble(state["scale"], scale) and h.sameDouble(state["angle"], angle)
                    return state

                states[r["name"]] = h.waitFor(f"{r['name']} to end on its last values", publishes)

        def boardHolds():
            board = d.readBoard()
            for name, state in states.items():
                h.assertBoardHolds(board, name, state)
            return True

        h.waitFor("the board to hold every rotation's last tables", boardHolds)
    finally:
        assert server.stop() == 0, server.output()
