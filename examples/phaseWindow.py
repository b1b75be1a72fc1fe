#!/usr/bin/env python3
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Plots the admissible phase window of a flat top against the transition time to the next one, and writes a PNG.

For each amplitude of the first flat top, the band shows the phases it may have so that the second one is reached
within the transition time: one call of computeSetpoint1PhaseRange over an array of times.

Needs the tessavo module (PYTHONPATH=<build>/python, or the installed package directory) and matplotlib
(Debian: sudo apt-get install python3-matplotlib). For example:

    PYTHONPATH=build/python /usr/bin/python3 examples/phaseWindow.py --output phase-window.png
"""
import argparse

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt
import numpy as np

import tessavo


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--radius", type=float, default=1.0, help="rate of a move in amplitude units per time unit")
    parser.add_argument("--target", type=float, nargs=2, default=[1.0, 30.0], metavar=("AMPLITUDE", "PHASE"),
                        help="the second flat top, the phase in degrees")
    parser.add_argument("--amplitudes", type=float, nargs="+", default=[1.0, 0.6],
                        help="amplitudes of the first flat top")
    parser.add_argument("--output", default="phase-window.png")
    args = parser.parse_args()

    limits = tessavo.MultiFlattopLimits(radius=args.radius)
    target = tessavo.Setpoint(*args.target)
    times = np.linspace(0, 1.25 * (args.target[0] + max(args.amplitudes)) / args.radius, 1001)

    figure, axes = plt.subplots(figsize=(7, 4), dpi=100)
    for amplitude in args.amplitudes:
        start, end = limits.computeSetpoint1PhaseRange(tessavo.Setpoint(amplitude, 0), target, transitionTime=times)
        # The arc is centred on the target's phase and runs from start to end in increasing phase, across ±180 too;
        # drawn around the target's phase so that it does not break there. NaN (no phase) leaves a gap.
        every = (start == -180) & (end == 180)
        half = np.where(every, 180, ((end - start) % 360) / 2)
        lower, upper = args.target[1] - half, args.target[1] + half
        band = axes.fill_between(times, lower, upper, alpha=0.4, label=f"first flat top at amplitude {amplitude:g}")
        axes.plot(times, lower, times, upper, color=band.get_facecolor()[0][:3], linewidth=1)
    axes.axhline(args.target[1], color="black", linewidth=0.8, linestyle=":")
    axes.set(xlabel="transition time", ylabel="admissible phase (degrees)", xlim=(times[0], times[-1]),
             ylim=(args.target[1] - 190, args.target[1] + 190), yticks=args.target[1] + np.arange(-180, 181, 60),
             title=f"Phases that reach {args.target[0]:g} at {args.target[1]:g}° (radius {args.radius:g})")
    axes.legend(loc="lower right")
    figure.tight_layout()
    figure.savefig(args.output)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
