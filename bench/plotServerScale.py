#!/usr/bin/env python3
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Draws how tessavo-server's costs grow with its rotations, from the JSON that benchServerScale writes.

Usage: plotServerScale.py BENCHMARK.json PICTURE.png   (needs matplotlib: apt-get install python3-matplotlib)
"""
import json
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(results, picture):
    cases = {}
    for case in json.load(open(results))["benchmarks"]:
        found = re.match(r"scale/rotations:(\d+)/tableLength:16/", case["name"])
        if found and "error_occurred" not in case:
            cases[int(found.group(1))] = case
    rotations = sorted(cases)
    figure, (start, memory, latency) = plt.subplots(1, 3, figsize=(13, 4))
    figure.suptitle("tessavo-server with N rotations of 16 elements (encrypted OPC UA, login, shared-memory board)")

    def draw(axes, series, ylabel, log=True):
        for key, label, style in series:
            axes.plot(rotations, [cases[n][key] for n in rotations], style, label=label)
        if log:
            axes.set_xscale("log")
            axes.set_yscale("log")
        axes.set_xlabel("rotations N")
        axes.set_ylabel(ylabel)
        axes.grid(True, which="both", alpha=0.3)
        axes.legend()

    draw(start, [("listening_ms", "until it listens", "o-"), ("allOnBoard_ms", "until all tables are on the board", "s-")],
         "start-up (ms)", log=False)
    # What a start-up linear in N would be: the least-squares line through the servers of up to 32 rotations.
    small = [n for n in rotations if n <= 32]
    mean_n = sum(small) / len(small)
    mean_t = sum(cases[n]["listening_ms"] for n in small) / len(small)
    slope = sum((n - mean_n) * (cases[n]["listening_ms"] - mean_t) for n in small) / sum((n - mean_n) ** 2 for n in small)
    start.plot(rotations, [mean_t + slope * (n - mean_n) for n in rotations], ":", color="grey",
               label="linear, fitted up to N=32")
    start.legend()
    draw(memory, [("rss_MiB", "resident", "o-"), ("pss_MiB", "proportional (libraries shared)", "s-")],
         "memory (MiB)", log=False)
    draw(latency, [("board_median_ms", "on the board, median", "o-"), ("board_p99_ms", "on the board, 99 %", "o--"),
                   ("opcua_median_ms", "over OPC UA, median", "s-"), ("opcua_p99_ms", "over OPC UA, 99 %", "s--")],
         "common calibration to all N tables (ms)")
    figure.tight_layout()
    figure.savefig(picture, dpi=90)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
