# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""One client of the connect storm, a process of its own: at the given time it connects to the device (by its URL, or
by its name through TANGO_HOST), pings it and reads the tables and the State; prints what happened as one line of
JSON. With "when-exported", it first waits until the database has the device exported, and connects then."""

import json
import sys
import time

import tango

url, at, tables = sys.argv[1], float(sys.argv[2]), sys.argv[3].split(",")
while time.time() < at:
    time.sleep(0.0005)
if sys.argv[4:] == ["when-exported"]:
    database, name = tango.Database(), url.split("/", 3)[3]
    deadline = time.monotonic() + 60
    while not database.get_device_info(name).exported and time.monotonic() < deadline:
        time.sleep(0.002)
began = time.monotonic()
step = "connect"
try:
    device = tango.DeviceProxy(url)
    step = "ping"
    device.ping()
    step = "read"
    for value in device.read_attributes(tables):
        if value.has_failed or value.dim_x != 16:
            raise RuntimeError(f"{value.name}: {value.dim_x} elements, failed: {value.has_failed}")
    step = "state"
    device.state()
    print(json.dumps({"ok": True, "seconds": time.monotonic() - began}))
except Exception as e:  # reported by the test
    print(json.dumps({"ok": False, "seconds": time.monotonic() - began, "step": step, "error": repr(e)[:500]}))
