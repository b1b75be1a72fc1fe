#!/usr/bin/env python3
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Draws how the servers' costs grow with their rotations, from the JSON that benchServerScale writes.

Usage: plotServerScale.py PICTURE.png [NAME=]BENCHMARK.json ...   (needs matplotlib: apt-get install python3-matplotlib)

Each file is one run, for example one per build of the framework ("fixed=a.json released=b.json"); NAME tells its
lines apart. The start is drawn for every run, the other figures for the first only.
"""
import json
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import NullFormatter  # noqa: E402

SERVERS = {"opcua": ("OPC UA", "tab:blue"), "epics": ("EPICS", "tab:red"), "tango": ("Tango", "tab:green")}
STYLES = ["-", "--", ":", "-."]


def scale_cases(results):
    """The scale cases of a run by server and number of rotations."""
    cases = {}
    for case in json.load(open(results))["benchmarks"]:
        found = re.match(r"(\w+)/scale/rotations:(\d+)/tableLength:16/", case["name"])
        if found and "error_occurred" not in case:
            cases.setdefault(found.group(1), {})[int(found.group(2))] = case
    return cases


def main(picture, runs):
    named = []
    for run in runs:
        name, _, results = run.rpartition("=")
        named.append((name, scale_cases(results)))
    figure, (start, memory, latency, stop) = plt.subplots(1, 4, figsize=(17, 4.2))
    figure.suptitle("The servers with N rotations of 16 elements (example deployment, shared-memory board)")

    def draw(axes, runs_drawn, series, ylabel, unit=1.0):
        for run, (name, cases) in enumerate(runs_drawn):
            for server, by_rotations in cases.items():
                label, colour = SERVERS.get(server, (server, "black"))
                rotations = sorted(by_rotations)
                for k, (key, what) in enumerate(series):
                    text = " ".join(part for part in (label, what, name if len(runs_drawn) > 1 else "") if part)
                    axes.plot(rotations, [by_rotations[n][key] / unit for n in rotations], marker="o",
                              linestyle=STYLES[(run + k) % len(STYLES)], color=colour, label=text)
        axes.set_xscale("log")
        axes.set_yscale("log")
        measured = sorted({n for _, cases in runs_drawn for by_rotations in cases.values() for n in by_rotations})
        axes.set_xticks(measured)
        axes.set_xticklabels([str(n) for n in measured])
        axes.xaxis.set_minor_formatter(NullFormatter())
        axes.set_xlabel("rotations N")
        axes.set_ylabel(ylabel)
        axes.grid(True, which="both", alpha=0.3)
        axes.legend(fontsize="x-small")

    draw(start, named, [("allOnBoard_ms", "")], "until every table is on the board (s)", 1000)
    draw(memory, named[:1], [("rss_MiB", "")], "resident memory (MiB)")
    draw(latency, named[:1], [("board_median_ms", "board"), ("read_median_ms", "client")],
         "common calibration to all N tables, median (ms)")
    draw(stop, named[:1], [("stop_ms", "")], "SIGTERM until exited (s)", 1000)
    figure.tight_layout()
    figure.savefig(picture, dpi=80)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2:])
