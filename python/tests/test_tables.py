# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""computeRotationTables gives the bits that llrf::RotationParameter publishes, as the tessavo tool reads them back."""
import subprocess

import numpy as np
import pytest

import tessavo
from helpers import built, same_bits

TOOL = built("TESSAVO_TOOL")

# tableLength, phaseStep, sineFactor, scales (one per instance), angles, common scale and angle (or None)
CASES = [
    (4, 90, 1, [1], [0], None),  # tiny elements near the zeros of cos and sin, not zeros
    (2, 0, 1, [2], [90], None),
    (3, 120, -1, [0.5], [30], None),
    (2, 360, 1, [1], [0], None),  # whole turns are not reduced
    (2, 45, 1, [3.4028234663852886e38], [0], None),  # the largest scale whose tables are floats
    (5, 1e-3, 1, [1e-40], [-37.25], None),  # subnormal floats
    (16, 22.5, -0.5, [3.7], [-179.5], None),
    (33, 33.3, 2.5, [0.3], [1e10], None),  # the combined angle is canonicalised first
    (7, 51.4, 1.1, [2, 0.5], [10, -20], (1.5, 30)),  # common calibration: the product and the sum
]


def published(length, step, sine_factor, scales, angles, common):
    """What the tool's instances publish: [(scale/total, angle/total, cosineTable, sineTable)] per instance."""
    command = [TOOL, "tables", "--csv", "--length", str(length), "--step", repr(step), "--sine-factor",
               repr(sine_factor), "--instances", str(len(scales)), "--scale", *map(repr, scales),
               "--angle", *map(repr, angles)]
    if common:
        command += ["--common-scale", repr(common[0]), "--common-angle", repr(common[1])]
    lines = subprocess.run(command, check=True, capture_output=True, text=True, timeout=60).stdout.splitlines()
    assert lines[0] == "instance,index,cosineTable,sineTable,scale/total,angle/total,errorMessage"
    instances = {}
    for line in lines[1:]:
        name, _, cosine, sine, scale, angle, message = line.split(",")
        assert message == ""
        instance = instances.setdefault(name, (float(scale), float(angle), [], []))
        # Printed with 9 significant digits, which read back to the same float32.
        instance[2].append(np.float32(float(cosine)))
        instance[3].append(np.float32(float(sine)))
    return [(s, a, np.array(c, dtype=np.float32), np.array(t, dtype=np.float32)) for s, a, c, t in instances.values()]


@pytest.mark.skipif(TOOL is None, reason="needs the tessavo tool (TESSAVO_TOOL), which CTest passes")
@pytest.mark.parametrize("length, step, sine_factor, scales, angles, common", CASES)
def test_tables_match_the_module(length, step, sine_factor, scales, angles, common):
    instances = published(length, step, sine_factor, scales, angles, common)
    assert len(instances) == len(scales)
    for scale, angle, cosine, sine in instances:
        tables = tessavo.computeRotationTables(length, step, sine_factor, scale, angle)
        assert same_bits(tables[0], cosine).all() and same_bits(tables[1], sine).all(), (scale, angle)


def test_table_arrays():
    cosine, sine = tessavo.computeRotationTables(tableLength=3, phaseStep=120, sineFactor=-1, scale=0.5, angle=30)
    for table in (cosine, sine):
        assert table.dtype == np.float32 and table.shape == (3,) and table.flags.c_contiguous
    assert not np.shares_memory(cosine, sine)
    assert [len(t) for t in tessavo.computeRotationTables(0, 90, 1, 1, 0)] == [0, 0]
    # NaN and infinite arguments pass through to the elements.
    assert np.isnan(tessavo.computeRotationTables(2, 90, 1, np.nan, 0)[0]).all()
    assert np.isnan(tessavo.computeRotationTables(2, 90, 1, 1, np.inf)[1]).all()
