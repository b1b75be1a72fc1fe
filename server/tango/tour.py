# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The walk through a tessavo-server-tango deployment that scripts/server-demo.sh --tango gives: starts the server in
the deployment without a Tango database on a free port of 127.0.0.1, shows its device and what listens, sets a common
calibration and a bad scale with PyTango, shows the totals, a change event and the tables, what the board holds, and
stops the server with SIGTERM.

Usage: python3 tangoTour.py SERVER READBOARD DEPLOYMENT
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import tango

SHOWN = 4


def step(title):
    print(f"\n== {title}", flush=True)


def number(value, width):
    return f"{float(value):.9g}".rjust(width)


class Server:
    """tessavo-server-tango INSTANCE -nodb -ORBendPoint giop:tcp:127.0.0.1:PORT, a process group of its own."""

    def __init__(self, program, deployment):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.command = [program, "demo", "-nodb", "-ORBendPoint", f"giop:tcp:127.0.0.1:{self.port}"]
        # setpriv has the kernel kill the server should the tour die first.
        self.process = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", *self.command], cwd=deployment,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, start_new_session=True)
        self.lines = []
        self._reader = threading.Thread(target=lambda: self.lines.extend(self.process.stdout), daemon=True)
        self._reader.start()

    def output(self):
        return "".join(self.lines)

    def connect(self, device, seconds=60):
        """A client of the device once it serves; PyTango refuses to connect before."""
        proxy = tango.DeviceProxy(f"tango://127.0.0.1:{self.port}/{device}#dbase=no")
        deadline = time.monotonic() + seconds
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"tessavo-server-tango exited with {self.process.returncode}:\n{self.output()}")
            try:
                proxy.ping()
                return proxy
            except tango.DevFailed:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"tessavo-server-tango does not serve:\n{self.output()}")
                time.sleep(0.1)

    def stop(self, seconds=10):
        """SIGTERM; returns the exit status and how long the stop took."""
        started = time.monotonic()
        os.killpg(self.process.pid, signal.SIGTERM)
        try:
            status = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            raise RuntimeError(f"tessavo-server-tango did not stop within {seconds} s of SIGTERM")
        self._reader.join(seconds)
        return status, time.monotonic() - started


def write(proxy, attribute, value):
    try:
        proxy.write_attribute(attribute, value)
        print(f"  write {attribute} = {value}: done")
    except tango.DevFailed as failure:
        print(f"  write {attribute} = {value}: {failure.args[0].reason}")


def show_totals(proxy, names):
    def value(name, variable):
        return proxy.read_attribute(f"{name}_{variable}").value

    for name in names:
        print(f"  {name}: scale {value(name, 'scale')}, angle {value(name, 'angle')} -> scale.total "
              f"{value(name, 'scale.total')}, angle.total {value(name, 'angle.total')}")
        print(f"  {' ' * len(name)}  errorMessage: \"{value(name, 'errorMessage')}\"")


def listening(pid):
    """The TCP ports the server listens on, as ss shows them."""
    out = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True).stdout
    return [line.split()[3] for line in out.splitlines() if f"pid={pid}," in line]


def tour(server_program, read_board, deployment):
    with open(os.path.join(deployment, "tessavoServer-config.xml")) as f:
        device = re.search(r'name="deviceName" type="string" value="([^"]+)"', f.read()).group(1)

    step(f"Start tessavo-server-tango in {deployment}, without a Tango database")
    server = Server(server_program, deployment)
    try:
        return walk(server, device, read_board, deployment)
    finally:
        if server.process.poll() is None:
            server.stop()


def walk(server, device, read_board, deployment):
    print("  " + " ".join(server.command))
    proxy = server.connect(device)
    print(f"  device {device} at tango://127.0.0.1:{server.port}/{device}#dbase=no: {proxy.state()}")

    step("The rotations of tessavoServer-config.xml, as the device shows them (its configuration's attributes)")
    attributes = proxy.get_attribute_list()
    names = sorted(a[: -len("_cosineTable")] for a in attributes if a.endswith("_cosineTable"))
    for name in names:
        entries = [f"{entry} {proxy.read_attribute(f'Rotations_{name}.{entry}').value}"
                   for entry in ("tableLength", "phaseStep", "sineFactor", "useCommonCalibration", "initialScale",
                                 "initialAngle")]
        print(f"  {name}: {', '.join(entries)}")

    step("A new deployment: the first settings of its configuration, valid, so no rotation has a message")
    show_totals(proxy, names)

    # Without a database cppTango 9.3 publishes the server's heartbeat under a name its clients do not subscribe to:
    # about 10 s after subscribing a client is told that the event channel does not respond, so the subscription is
    # short.
    step(f"Subscribe to the change events of {names[0]}_cosineTable; the first carries the current table")
    events = []
    received = threading.Condition()

    def on_event(event):
        with received:
            events.append((time.monotonic(), event))
            received.notify_all()

    subscription = proxy.subscribe_event(f"{names[0]}_cosineTable", tango.EventType.CHANGE_EVENT, on_event)
    with received:
        received.wait_for(lambda: events, 5)
    print(f"  {len(events)} event, element 0: {number(events[0][1].attr_value.value[0], 0)}")
    print("  the server listens on " + ", ".join(listening(server.process.pid)) +
          " (CORBA on its port, ZeroMQ's heartbeat and event ports)")

    step("Set the common calibration (scale 1.5, angle 30) and each rotation's own inputs")
    written = time.monotonic()
    write(proxy, "Configuration_CommonCalibration.scale", 1.5)
    write(proxy, "Configuration_CommonCalibration.angle", 30.0)
    own_inputs = [(0.5, 10.0), (1.25, -20.0)]
    for index, name in enumerate(names):
        scale, angle = own_inputs[index % len(own_inputs)]
        write(proxy, f"{name}_scale", scale)
        write(proxy, f"{name}_angle", angle)
    time.sleep(0.3)
    show_totals(proxy, names)
    with received:
        changes = [(t, e) for t, e in events[1:] if t >= written]
    print(f"  change events of {names[0]}_cosineTable since the first write, each a table the server published:")
    for arrived, event in changes:
        text = event.errors[0].reason if event.err else f"element 0: {number(event.attr_value.value[0], 0)}"
        print(f"    {1000 * (arrived - written):6.1f} ms after the first write, {text}")
    proxy.unsubscribe_event(subscription)

    step(f"A bad scale: {names[0]}_scale = -1 is rejected and replaced by the last accepted value")
    write(proxy, f"{names[0]}_scale", -1.0)
    time.sleep(0.3)
    show_totals(proxy, names)

    step(f"The first {SHOWN} elements of each rotation's tables, read over Tango (DevFloat spectra)")
    tables = {}
    for name in names:
        tables[name] = {table: proxy.read_attribute(f"{name}_{table}Table").value for table in ("cosine", "sine")}
        print(f"  {name}\n    index   cosineTable     sineTable")
        for i in range(SHOWN):
            print(f"    {i:5d}  {number(tables[name]['cosine'][i], 12)}  {number(tables[name]['sine'][i], 12)}")

    step("The board's registers, read by readBoard in a process of its own: raw 18-bit words and their values")
    board = json.loads(subprocess.run([read_board, os.path.join(deployment, "devices.dmap"), "boardRaw", "--json"],
                                      check=True, capture_output=True, text=True).stdout)
    for register, contents in board.items():
        match = re.fullmatch(r"/ROTATION/(\w+)_(COSINE|SINE)", register)
        rotation = next((n for n in names if match and n.upper() == match.group(1)), None)
        print(f"  {register}\n    index      raw        value   Tango float")
        for i in range(SHOWN):
            tango_value = number(tables[rotation][match.group(2).lower()][i], 12) if rotation else ""
            print(f"    {i:5d}  0x{contents['raw'][i]:05x}  {number(contents['value'][i], 11)}  {tango_value}")

    step("Stop tessavo-server-tango with SIGTERM")
    status, took = server.stop()
    print(f"  exit status {status} after {1000 * took:.0f} ms; it said last:")
    for line in server.output().rstrip().splitlines()[-2:]:
        print(f"    {line}")
    settings = os.path.exists(os.path.join(deployment, "tessavoServer.persist"))
    print(f"  tessavoServer.persist {'holds the settings for the next start' if settings else 'was not written'}")
    return 0 if status == 0 and settings else 1


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print("Usage: python3 tangoTour.py SERVER READBOARD DEPLOYMENT", file=sys.stderr)
        sys.exit(2)
    try:
        sys.exit(tour(*(os.path.abspath(arg) for arg in sys.argv[1:])))
    except (RuntimeError, tango.DevFailed) as error:
        print(f"tangoTour: {error}", file=sys.stderr)
        sys.exit(1)
