# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""The array forms agree bit for bit with the scalar forms, element by element, for many broadcast shapes."""
import numpy as np
import pytest

import tessavo
from helpers import RANGE_OPERATIONS, same_bits

SPECIAL = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 90.0, -90.0, 180.0])
# amplitude1, phase1, amplitude2, phase2, transitionTime: where their random values lie
RANGES = [(0, 2), (-400, 400), (0, 2), (-400, 400), (-0.5, 2.5)]


def random_values(rng, shape, low, high):
    """Uniform values with about one in eight replaced by a special one (±0, ±inf, NaN, ±90, 180)."""
    values = rng.uniform(low, high, size=shape)
    special = rng.random(size=shape) < 0.125
    values[special] = rng.choice(SPECIAL, size=np.count_nonzero(special))
    return values


def call(limits, operation, a1, p1, a2, p2, t):
    """One operation in the spelling that the scalar and the array forms share; always a list of results."""
    if operation == "canonicalPhaseDefinition":
        return [tessavo.canonicalPhaseDefinition(p1)]
    setpoint1, setpoint2 = tessavo.Setpoint(a1, p1), tessavo.Setpoint(a2, p2)
    if operation == "computeTransitionTime":
        return [limits.computeTransitionTime(setpoint1, setpoint2)]
    return list(getattr(limits, operation)(setpoint1, setpoint2, t))


def used(operation, values):
    """The arguments that take part in the operation's broadcast."""
    return {"canonicalPhaseDefinition": values[1:2], "computeTransitionTime": values[:4]}.get(operation, values)


def elements(operation, values, shape):
    """Each argument broadcast to the shape, those that take no part as zeros."""
    taking_part = [any(v is u for u in used(operation, values)) for v in values]
    return [np.broadcast_to(v, shape) if part else np.zeros(shape) for v, part in zip(values, taking_part)]


# Shapes of amplitude1, phase1, amplitude2, phase2 and transitionTime; None is a Python float.
SHAPES = [
    [(300,)] * 5,
    [(300,), None, None, (300,), None],
    [None, (300,), None, None, (300,)],
    [(3, 1, 4), (5, 1), (), (4,), (1, 5, 1)],
    [(2, 3), (1,), (3,), None, (2, 1)],
    [()] * 5,
    [(0,), (1,), None, None, None],
    [(2, 0), (0,), (2, 1), None, ()],
]


@pytest.mark.parametrize("operation", ("canonicalPhaseDefinition", "computeTransitionTime") + RANGE_OPERATIONS)
@pytest.mark.parametrize("shapes", SHAPES, ids=str)
def test_array_form_matches_scalar_form(operation, shapes):
    rng = np.random.default_rng(20261222)
    for radius in [1.0, 0.37, 1e10, np.inf, np.nan]:
        values = [float(random_values(rng, (), *r)) if s is None else random_values(rng, s, *r)
                  for s, r in zip(shapes, RANGES)]
        if all(isinstance(v, float) for v in used(operation, values)):
            continue  # that is the scalar form itself
        shape = np.broadcast_shapes(*(np.shape(v) for v in used(operation, values)))
        limits = tessavo.MultiFlattopLimits(radius)

        expected = [np.empty(shape) for _ in call(limits, operation, 1, 0, 1, 0, 1)]
        broadcast = elements(operation, values, shape)
        for index in np.ndindex(*shape):
            for e, value in zip(expected, call(limits, operation, *(float(b[index]) for b in broadcast))):
                e[index] = value

        for result, e in zip(call(limits, operation, *values), expected):
            assert isinstance(result, np.ndarray) and result.dtype == np.float64
            assert result.shape == shape and result.flags.c_contiguous and result.flags.writeable
            assert not any(np.shares_memory(result, v) for v in values if isinstance(v, np.ndarray))
            mismatch = ~same_bits(result, e)
            assert not mismatch.any(), f"radius {radius}: first mismatch at {np.argwhere(mismatch)[0]}"


@pytest.mark.parametrize("convert", [
    lambda a: a[::2, ::3],
    lambda a: a[::-1, ::-1],
    np.asfortranarray,
    lambda a: a.astype(">f8"),
    lambda a: np.frombuffer(b"\0" + a.tobytes(), dtype=np.float64, offset=1, count=a.size).reshape(a.shape),
    lambda a: a.astype(np.float32),
    lambda a: np.rint(a).astype(np.int64),
    lambda a: a > 0.5,
    lambda a: a.tolist(),
], ids=["strided", "reversed", "fortran", "byteswapped", "unaligned", "float32", "int64", "bool", "list"])
def test_memory_layouts_and_dtypes(convert):
    # Any layout and any real dtype gives what the values converted to a plain float64 array give.
    rng = np.random.default_rng(20261223)
    values = [convert(rng.uniform(low, high, size=(6, 8))) for low, high in RANGES]
    reference = [np.ascontiguousarray(v, dtype=np.float64) for v in values]
    limits = tessavo.MultiFlattopLimits(1.0)
    for operation in ("canonicalPhaseDefinition", "computeTransitionTime") + RANGE_OPERATIONS:
        for result, expected in zip(call(limits, operation, *values), call(limits, operation, *reference)):
            assert same_bits(result, expected).all(), operation


def test_scalar_forms_return_python_floats():
    limits = tessavo.MultiFlattopLimits(2)
    a, b = tessavo.Setpoint(1, 0), tessavo.Setpoint(np.float32(1), np.int64(90))  # numpy scalars are numbers too
    assert type(limits.computeTransitionTime(setpoint1=a, setpoint2=b)) is float
    for operation in RANGE_OPERATIONS:
        result = getattr(limits, operation)(setpoint1=a, setpoint2=b, transitionTime=True)
        assert type(result) is tuple and [type(v) for v in result] == [float, float]
    assert type(tessavo.canonicalPhaseDefinition(np.float64(540))) is float
    # A 0-d array is an array, and so is the answer.
    assert tessavo.canonicalPhaseDefinition(np.array(540.0)).shape == ()


def test_setpoint_keeps_its_values():
    values = np.array([1.0, 2.0])
    setpoint = tessavo.Setpoint(amplitude=values, phase=3)
    assert setpoint.amplitude is values  # a float64 array is used as it is, as numpy.asarray does
    assert type(setpoint.phase) is float
    setpoint.phase = [[1, 2]]
    assert setpoint.phase.dtype == np.float64 and setpoint.phase.shape == (1, 2)
    assert repr(tessavo.Setpoint(1, -0.0)) == "Setpoint(amplitude=1.0, phase=-0.0)"
