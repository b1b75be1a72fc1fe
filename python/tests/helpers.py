# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""What the tests of the Python module share: the known-answer files and bit-for-bit comparison."""
import os
from pathlib import Path

import numpy as np

SOURCE_DIR = Path(__file__).resolve().parents[2]

RANGE_OPERATIONS = ("computeSetpoint1AmplitudeRange", "computeSetpoint2AmplitudeRange",
                    "computeSetpoint1PhaseRange", "computeSetpoint2PhaseRange")


def built(name):
    """A path that CTest passes in the environment variable `name`; None when the tests run without it."""
    return os.environ.get(name)


def number(text):
    """A number of a known-answer file: decimal or hexadecimal floating point, nan, inf or -inf."""
    return float.fromhex(text) if "0x" in text.lower() else float(text)


def read_known_answers(file_name):
    """The cases of a file in tests/ that the C++ tests read too: (where, operation, numbers), in file order."""
    path = SOURCE_DIR / "tests" / file_name
    cases = []
    for line_number, line in enumerate(path.read_text().splitlines(), start=1):
        fields = line.split("#", 1)[0].split()
        if fields:
            cases.append((f"{path.name}:{line_number}", fields[0], [number(f) for f in fields[1:]]))
    return cases


def same_bits(actual, expected):
    """Element-wise: the same bit pattern, so that +0 and -0 differ, or both NaN; shapes and dtypes must agree."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape and actual.dtype == expected.dtype, (actual, expected)
    unsigned = np.uint64 if actual.dtype == np.float64 else np.uint32
    return (actual.view(unsigned) == expected.view(unsigned)) | (np.isnan(actual) & np.isnan(expected))
