# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""16 Channel Access clients (pyepics, each a process of its own) write 200 times each to one tessavo-server-epics,
every client to its own rotation, mixing rejected scales in; every rotation ends on its last accepted values, over
Channel Access, over PV Access and on the board."""

import multiprocessing
import os

import epicsdeployment as h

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


def last_accepted(index):
    sequence = writes(index)
    scale = [v for name, v in sequence if name == "scale" and v > 0][-1]
    angle = [v for name, v in sequence if name == "angle"][-1]
    return scale, angle


def test_every_rotation_ends_on_its_last_accepted_values():
    d = h.Deployment(rotations=[(f"cavity{i + 1}", 16, 22.5, 1.0, True) for i in range(CLIENTS)])
    server = d.start()
    try:
        environment = h.client_environment([d.ca_port])
        with multiprocessing.get_context("spawn").Pool(CLIENTS) as pool:
            failures = [f for f in pool.map(client, [(environment, d.prefix, i) for i in range(CLIENTS)]) if f]
        assert not failures, failures

        states = {}
        for i, r in enumerate(d.rotations):
            scale, angle = last_accepted(i)
            reference = h.reference_tables(r, scale, angle)
            for get in (h.caget, h.pvget):
                def publishes():
                    state = h.read_instance(get, d, r.name)
                    h.assert_publishes(state, reference, r.name)
                    assert h.same_double(state["scale"], scale) and h.same_double(state["angle"], angle)
                    return state

                states[r.name] = h.wait_for(f"{r.name} to end on its last values", publishes)

        h.wait_for("the board to hold every rotation's last tables",
                   lambda: h.assert_board_holds(d.read_board(), states))
    finally:
        assert server.stop() == 0, server.output()
