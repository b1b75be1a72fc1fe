# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The known answers of the C++ tests, from the same files, through the scalar and the array forms."""
import numpy as np
import pytest

import tessavo
from helpers import RANGE_OPERATIONS, read_known_answers, same_bits

PHASE_CASES = read_known_answers("phaseKnownAnswers.txt")
LIMITS_CASES = read_known_answers("multiFlattopLimitsKnownAnswers.txt")


def matches(result, expected, tolerance):
    if tolerance == 0:
        return bool(same_bits(result, expected))
    return abs(result - expected) <= tolerance * max(1.0, abs(expected))


@pytest.mark.parametrize("where, operation, numbers", PHASE_CASES, ids=[c[0] for c in PHASE_CASES])
def test_canonicalPhaseDefinition(where, operation, numbers):
    assert operation == "canonicalPhaseDefinition"
    phase, expected = numbers
    scalar = tessavo.canonicalPhaseDefinition(phase=phase)
    assert type(scalar) is float and same_bits(scalar, expected)
    array = tessavo.canonicalPhaseDefinition(np.array([phase]))
    assert same_bits(array, np.array([expected])).all()


@pytest.mark.parametrize("where, operation, numbers", LIMITS_CASES, ids=[c[0] for c in LIMITS_CASES])
def test_multiFlattopLimits(where, operation, numbers):
    assert operation == "computeTransitionTime" or operation in RANGE_OPERATIONS
    limits = tessavo.MultiFlattopLimits(radius=numbers[0])
    if operation == "computeTransitionTime":
        assert len(numbers) == 7
        arguments = [tessavo.Setpoint(*numbers[1:3]), tessavo.Setpoint(*numbers[3:5])]
        expected = numbers[5:6]
    else:
        assert len(numbers) == 9
        arguments = [tessavo.Setpoint(*numbers[1:3]), tessavo.Setpoint(*numbers[3:5]), numbers[5]]
        expected = numbers[6:8]
    tolerance = numbers[-1]

    scalar = getattr(limits, operation)(*arguments)
    scalar = [scalar] if operation == "computeTransitionTime" else list(scalar)
    assert all(type(value) is float for value in scalar)
    assert all(matches(r, e, tolerance) for r, e in zip(scalar, expected)), f"{where}: gives {scalar}"

    # The same case with every number a one-element array.
    arrays = [tessavo.Setpoint([a.amplitude], [a.phase]) for a in arguments[:2]] + [[t] for t in arguments[2:]]
    array = getattr(limits, operation)(*arrays)
    array = [array] if operation == "computeTransitionTime" else list(array)
    assert all(same_bits(a, np.array([s])).all() for a, s in zip(array, scalar))

