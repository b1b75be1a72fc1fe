# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""What archive events cost tessavo-server-tango, with a Tango database of its own (the tests' set-up,
tests/tangodatabase.py): for each number of rotations, the server's start until a client reaches it, its resident
memory and threads, the latency of a change event of a table (a client's write of an angle until the change event
with the new table arrives), and the server's processor time while it is idle for 10 s; each without an archiver, and
with one, a process of its own that subscribes to the archive events of every attribute of the device, as an HDB++
event subscriber that archives all of them would.

Usage: python3 server/tango/benchArchiveEvents.py BUILD [--rotations 96 1000] [--samples 200] [--no-archiver]
BUILD is a build directory with tessavo-server-tango and the tessavo tool (a Release build against the real framework,
as scripts/bench-server.sh makes it); --no-archiver measures without one only, for a server without archive events.
"""

import argparse
import json
import math
import os
import random
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

ARCHIVER = """
import sys, threading, time, tango
proxy = tango.DeviceProxy(sys.argv[1])
events = [0]
lock = threading.Lock()
def received(event):
    with lock:
        events[0] += 1
started = time.monotonic()
for attribute in proxy.get_attribute_list():
    proxy.subscribe_event(attribute, tango.EventType.ARCHIVE_EVENT, received)
print(f"subscribed {len(proxy.get_attribute_list())} {time.monotonic() - started:.1f}", flush=True)
for line in sys.stdin:
    with lock:
        print(f"events {events[0]}", flush=True)
"""


def resident_mib_and_threads(pid):
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f)
    return int(status["VmRSS"].split()[0]) / 1024, int(status["Threads"])


def processor_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def latencies(proxy, rotations, samples):
    """Milliseconds from a write of an angle until the change event of its cosine table with the new value."""
    import tango

    names = [f"cavity{k}" for k in range(1, min(rotations, 16) + 1)]
    arrived = {name: threading.Condition() for name in names}
    first = {name: None for name in names}

    def on_event(name):
        def received(event):
            if not event.err:
                with arrived[name]:
                    first[name] = float(event.attr_value.value[0])
                    arrived[name].notify_all()
        return received

    subscriptions = [(proxy, proxy.subscribe_event(f"{name}_cosineTable", tango.EventType.CHANGE_EVENT,
                                                   on_event(name))) for name in names]
    time.sleep(1)
    measured = []
    for i in range(samples):
        name = random.choice(names)
        angle = 30.0 if i % 2 == 0 else 120.0
        expected = math.cos(math.radians(angle))
        with arrived[name]:
            if first[name] is not None and abs(first[name] - expected) < 1e-6:
                angle, expected = 75.0, math.cos(math.radians(75.0))
            started = time.perf_counter()
            proxy.write_attribute(f"{name}_angle", angle)
            if not arrived[name].wait_for(lambda: abs(first[name] - expected) < 1e-6, 10):
                raise RuntimeError(f"no change event of {name}_cosineTable with {expected}")
            measured.append((time.perf_counter() - started) * 1000)
        time.sleep(random.uniform(0, 0.02))
    for p, subscription in subscriptions:
        p.unsubscribe_event(subscription)
    return measured


def measure(h, tangodatabase, rotations, samples, archiver):
    import tango

    database = tangodatabase.TangoDatabase()
    database.register("bench", h.DEVICE)
    deployment = h.Deployment([(f"cavity{k}", 16, 22.5, 1.0, True) for k in range(1, rotations + 1)])
    started = time.monotonic()
    server = deployment.spawn(instance="bench", tango_host=database.tango_host)
    server.wait_until_serving(600)
    serves = time.monotonic() - started
    time.sleep(1)
    figures = {"rotations": rotations, "archiver": archiver, "serves_s": round(serves, 2)}
    figures["rss_mib"], figures["threads"] = resident_mib_and_threads(server.process.pid)
    archiving = None
    if archiver:
        archiving = subprocess.Popen([sys.executable, "-c", ARCHIVER, server.url], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env={**os.environ})
        count, seconds = archiving.stdout.readline().split()[1:]
        figures["archived_attributes"], figures["subscribing_s"] = int(count), float(seconds)
        time.sleep(1)
        figures["rss_subscribed_mib"], _ = resident_mib_and_threads(server.process.pid)
    before = processor_seconds(server.process.pid)
    time.sleep(10)
    figures["idle_cpu_percent"] = round((processor_seconds(server.process.pid) - before) / 10 * 100, 2)
    proxy = tango.DeviceProxy(server.url)
    measured = latencies(proxy, rotations, samples)
    figures["change_event_ms_median"] = round(statistics.median(measured), 2)
    figures["change_event_ms_p90"] = round(statistics.quantiles(measured, n=10)[-1], 2)
    if archiving:
        archiving.stdin.write("\n")
        archiving.stdin.flush()
        figures["archive_events"] = int(archiving.stdout.readline().split()[1])
        archiving.kill()
        archiving.wait()
    server.stop()
    database.stop()
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--rotations", type=int, nargs="+", default=[96, 1000])
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--no-archiver", action="store_true")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    os.environ.update({"TESSAVO_SERVER_TANGO": f"{build}/server/bin/tessavo-server-tango",
                       "TESSAVO_TOOL": f"{build}/tools/tessavo", "TESSAVO_READ_BOARD": f"{build}/server/readBoard",
                       "TESSAVO_SERVER_EXAMPLE": os.path.join(HERE, "..", "example")})
    sys.path[:0] = [os.path.join(HERE, "tests"), os.path.join(HERE, "..", "tests")]
    import tangodatabase
    import tangodeployment as h

    for rotations in arguments.rotations:
        for archiver in ([False] if arguments.no_archiver else [False, True]):
            print(json.dumps(measure(h, tangodatabase, rotations, arguments.samples, archiver)), flush=True)


if __name__ == "__main__":
    main()
