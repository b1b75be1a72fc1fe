# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Errors: the library's onto Python's hierarchy with the message unchanged, bad arguments as TypeError or
ValueError, and no references or memory kept on any path."""
import sys

import numpy as np
import pytest

import tessavo
from helpers import RANGE_OPERATIONS

RADIUS_MESSAGE = "MultiFlattop parameters out of range: 'radius' must be larger than 0"


def test_exception_types():
    assert issubclass(tessavo.logic_error, ValueError) and not issubclass(tessavo.logic_error, RuntimeError)
    assert issubclass(tessavo.runtime_error, RuntimeError) and not issubclass(tessavo.runtime_error, ValueError)


@pytest.mark.parametrize("radius", [0.0, -0.0, -1.0, -np.inf])
@pytest.mark.parametrize("form", ["scalar", "array", "empty"])
def test_radius_not_positive(radius, form):
    limits = tessavo.MultiFlattopLimits(radius)  # checked by each operation, as in C++
    value = {"scalar": 1.0, "array": np.ones((2, 3)), "empty": np.empty(0)}[form]
    a, b = tessavo.Setpoint(value, 0), tessavo.Setpoint(1, 90)
    calls = [lambda: limits.computeTransitionTime(a, b)]
    calls += [lambda operation=operation: getattr(limits, operation)(a, b, value) for operation in RANGE_OPERATIONS]
    for call in calls:
        with pytest.raises(tessavo.logic_error) as error:
            call()
        assert str(error.value) == RADIUS_MESSAGE


NOT_REAL = [None, "1.5", 1j, b"1", object(), {1: 2}, ["1", "2"], [1, None], np.array([1 + 2j]),
            np.array(["2026-12-18"], dtype="datetime64[D]"), np.array([1.0], dtype=object)]


@pytest.mark.parametrize("value", NOT_REAL, ids=repr)
def test_not_real_numbers(value):
    with pytest.raises(TypeError, match="^amplitude must be a real number or an array of real numbers, not "):
        tessavo.Setpoint(value, 0)
    setpoint = tessavo.Setpoint(1, 0)
    with pytest.raises(TypeError, match="^phase must be a real number"):
        setpoint.phase = value
    assert setpoint.phase == 0.0  # a rejected value leaves the old one
    limits = tessavo.MultiFlattopLimits(1)
    with pytest.raises(TypeError, match="^transitionTime must be a real number"):
        limits.computeSetpoint1PhaseRange(setpoint, setpoint, value)
    with pytest.raises(TypeError, match="^phase must be a real number"):
        tessavo.canonicalPhaseDefinition(value)


def test_ragged_sequences():
    with pytest.raises(ValueError, match="inhomogeneous"):
        tessavo.Setpoint([[1, 2], [3]], 0)


def test_shapes_that_do_not_broadcast():
    limits = tessavo.MultiFlattopLimits(1)
    with pytest.raises(ValueError) as error:
        limits.computeSetpoint2AmplitudeRange(tessavo.Setpoint(np.ones(2), 0), tessavo.Setpoint(1, np.ones((3, 1))),
                                              np.ones((4, 3)))
    assert str(error.value) == ("operands could not be broadcast together with shapes setpoint1.amplitude (2,), "
                                "setpoint2.phase (3, 1), transitionTime (4, 3)")
    # The radius is checked first, as it is before any work in C++.
    with pytest.raises(tessavo.logic_error):
        tessavo.MultiFlattopLimits(0).computeTransitionTime(tessavo.Setpoint(np.ones(2), 0),
                                                            tessavo.Setpoint(np.ones(3), 0))


def test_broadcast_too_big_for_memory():
    # Views of one repeated element can have any shape; their broadcast may be too big to allocate.
    huge = tessavo.Setpoint(np.broadcast_to(1.0, (2**40, 1)), np.broadcast_to(0.0, (1, 2**40)))
    with pytest.raises(ValueError, match="array is too big"):
        tessavo.MultiFlattopLimits(1).computeTransitionTime(huge, tessavo.Setpoint(1, 0))


def test_wrong_argument_types():
    limits, setpoint = tessavo.MultiFlattopLimits(1), tessavo.Setpoint(1, 0)
    bad_calls = [
        lambda: limits.computeTransitionTime(None, setpoint),
        lambda: limits.computeTransitionTime((1, 0), setpoint),
        lambda: limits.computeSetpoint1AmplitudeRange(setpoint, setpoint),
        lambda: limits.computeSetpoint1PhaseRange(setpoint, setpoint, time=1),  # keywords are the C++ names
        lambda: tessavo.MultiFlattopLimits("1"),
        lambda: tessavo.MultiFlattopLimits(None),
        lambda: tessavo.computeRotationTables(4.0, 90, 1, 1, 0),
        lambda: tessavo.computeRotationTables(4, None, 1, 1, 0),
    ]
    for call in bad_calls:
        with pytest.raises(TypeError):
            call()
    with pytest.raises(ValueError, match="^tableLength must not be negative, not -1$"):
        tessavo.computeRotationTables(-1, 90, 1, 1, 0)


def test_nothing_is_kept():
    # Every path, good or bad, gives back the references it takes, and each result is referred to by its caller only
    # (sys.getrefcount counts its own argument too).
    limits = tessavo.MultiFlattopLimits(1)
    amplitude, phase, time, integers = np.ones(100), np.zeros(100), np.ones(100), np.arange(100)
    ragged, mismatched = [[1.0], [1.0, 2.0]], np.ones(3)
    objects = [amplitude, phase, time, integers, ragged, mismatched, limits]
    references = [sys.getrefcount(o) for o in objects]
    for _ in range(100):
        setpoint = tessavo.Setpoint(amplitude, phase)
        result = limits.computeTransitionTime(setpoint, tessavo.Setpoint(integers, 0))
        assert sys.getrefcount(result) == 2
        for operation in RANGE_OPERATIONS:
            result = getattr(limits, operation)(setpoint, setpoint, time)
            assert sys.getrefcount(result) == 2 and [sys.getrefcount(r) for r in result] == [3, 3]
        result = tessavo.canonicalPhaseDefinition(phase)
        assert sys.getrefcount(result) == 2
        cosine, sine = tessavo.computeRotationTables(100, 1, 1, 1, 0)
        assert sys.getrefcount(cosine) == 2 and sys.getrefcount(sine) == 2
        bad = [lambda: tessavo.Setpoint(ragged, 0), lambda: tessavo.Setpoint(1, "x"),
               lambda: limits.computeSetpoint1PhaseRange(setpoint, setpoint, mismatched),
               lambda: limits.computeSetpoint1PhaseRange(setpoint, setpoint, None),
               lambda: tessavo.MultiFlattopLimits(0).computeTransitionTime(setpoint, setpoint)]
        for call in bad:
            with pytest.raises((TypeError, ValueError)):
                call()
        del setpoint, bad
    assert [sys.getrefcount(o) for o in objects] == references
