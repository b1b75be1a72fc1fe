# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Tessavo's LLRF arithmetic under its C++ names, for numbers and for numpy arrays, bit for bit as in C++."""
from typing import Tuple, Union, overload

import numpy as np
import numpy.typing as npt

_Float64Array = npt.NDArray[np.float64]
_Float32Array = npt.NDArray[np.float32]
# What an operand is kept as, and what an operation gives back: a float for numbers, an array when any argument is one.
_FloatOrArray = Union[float, _Float64Array]

class logic_error(ValueError):
    """llrf::logic_error: an operation of the library found its parameters out of range."""

class runtime_error(RuntimeError):
    """llrf::runtime_error: a run-time failure of an application built on the library."""

class Setpoint:
    """llrf::Setpoint: amplitude * (cos(phi) + i*sin(phi)), the phase in degrees; each a float or a float64 array."""

    def __init__(self, amplitude: npt.ArrayLike, phase: npt.ArrayLike) -> None: ...
    @property
    def amplitude(self) -> _FloatOrArray: ...
    @amplitude.setter
    def amplitude(self, value: npt.ArrayLike) -> None: ...
    @property
    def phase(self) -> _FloatOrArray: ...
    @phase.setter
    def phase(self, value: npt.ArrayLike) -> None: ...

class MultiFlattopLimits:
    """llrf::MultiFlattopLimits: limits of a move between two setpoints of a multi-flattop pulse."""

    radius: float
    def __init__(self, radius: float) -> None: ...
    def computeTransitionTime(self, setpoint1: Setpoint, setpoint2: Setpoint) -> _FloatOrArray: ...
    def computeSetpoint1AmplitudeRange(
        self, setpoint1: Setpoint, setpoint2: Setpoint, transitionTime: npt.ArrayLike
    ) -> Tuple[_FloatOrArray, _FloatOrArray]: ...
    def computeSetpoint2AmplitudeRange(
        self, setpoint1: Setpoint, setpoint2: Setpoint, transitionTime: npt.ArrayLike
    ) -> Tuple[_FloatOrArray, _FloatOrArray]: ...
    def computeSetpoint1PhaseRange(
        self, setpoint1: Setpoint, setpoint2: Setpoint, transitionTime: npt.ArrayLike
    ) -> Tuple[_FloatOrArray, _FloatOrArray]: ...
    def computeSetpoint2PhaseRange(
        self, setpoint1: Setpoint, setpoint2: Setpoint, transitionTime: npt.ArrayLike
    ) -> Tuple[_FloatOrArray, _FloatOrArray]: ...

@overload
def canonicalPhaseDefinition(phase: float) -> float: ...
@overload
def canonicalPhaseDefinition(phase: npt.ArrayLike) -> _Float64Array: ...
def computeRotationTables(
    tableLength: int, phaseStep: float, sineFactor: float, scale: float, angle: float
) -> Tuple[_Float32Array, _Float32Array]: ...
