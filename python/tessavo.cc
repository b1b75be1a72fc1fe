// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
// The Python module tessavo: the library's arithmetic under its C++ names, for numbers and for numpy arrays.
#include "Operands.h"

#include "llrf/Exception.h"
#include "llrf/MultiFlattopLimits.h"
#include "llrf/Phase.h"
#include "llrf/RotationTables.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <tuple>

namespace py = pybind11;

namespace {

  using tessavo::evaluate;
  using tessavo::Operand;
  using tessavo::toOperand;

  /** A setpoint whose amplitude and phase are each a float or a float64 array, as toOperand() makes them. */
  struct Setpoint {
    // Both members are references to Python objects. Where toOperand() gave a view of the caller's
    // array, later changes to its elements show in the next operation.
    py::object amplitude;
    py::object phase;
  };

  using RangeOperation = std::tuple<double, double> (llrf::MultiFlattopLimits::*)(const llrf::Setpoint&,
                                                                                  const llrf::Setpoint&, double) const;

  // A template argument rather than a run-time pointer, so that the element loop calls the library directly.
  template <RangeOperation operation>
  py::object range(const llrf::MultiFlattopLimits& limits, const Setpoint& setpoint1, const Setpoint& setpoint2,
                   const py::object& transitionTime)
  {
    // The values reach the lambda by position, so this list must keep the order of its parameters;
    // the names serve only for messages. Each Operand holds its own reference, which keeps an
    // array alive during the loop without the GIL even if another thread assigns a new amplitude
    // or phase. The setpoints' members were converted when they were set, so only transitionTime
    // is converted here.
    return evaluate<5>(
        {Operand{"setpoint1.amplitude", setpoint1.amplitude}, Operand{"setpoint1.phase", setpoint1.phase},
         Operand{"setpoint2.amplitude", setpoint2.amplitude}, Operand{"setpoint2.phase", setpoint2.phase},
         Operand{"transitionTime", toOperand(transitionTime, "transitionTime")}},
        [&limits](double amplitude1, double phase1, double amplitude2, double phase2, double time) {
          // The braces build llrf::Setpoint values, not the Python-facing struct above. Only
          // doubles are handled here, as no Python object may be touched while the GIL is
          // released.
          return (limits.*operation)({amplitude1, phase1}, {amplitude2, phase2}, time);
        });
  }

  std::string reprOf(const py::handle& value)
  {
    // Python's repr of a float has enough digits to read back the same value: 1e-9 stays 1e-09,
    // where std::to_string() would print 0.000000.
    return py::repr(value).cast<std::string>();
  }

  // Begins with one line break, so it continues the paragraph of a text that ends in a full stop
  // and starts a new one after a text that ends in a line break.
  constexpr auto arrays = R"(
The amplitudes and phases of the setpoints (and transitionTime) may each be a number or an array of real numbers
(bool, integer or floating point, converted to float64); the arrays broadcast against each other as in numpy.)";

  // The two leading line breaks make this a paragraph of its own after the text on arrays.
  constexpr auto rangeResult = R"(

Returns (lower, upper), or (start, end) of an arc for phases: two floats when every argument is a number, else two
new float64 arrays of the broadcast shape. The loop runs in C++ with the GIL released. Raises tessavo.logic_error
when radius <= 0, before any work and also for empty arrays; TypeError or ValueError for arguments that are not
numbers or do not broadcast together.)";

  /** The docstring of a range operation: its own text, then what all of them share. */
  std::string rangeDoc(const char* text)
  {
    // Callers pass c_str() of the returned temporary. It lives until the end of the whole chain of
    // .def() calls, and pybind11 copies a docstring when it defines the function, so nothing
    // dangles afterwards.
    return std::string(text) + arrays + rangeResult;
  }

  void defineExceptions(py::module_& m)
  {
    // Creates the Python class and registers the translation from the C++ type. llrf::logic_error
    // derives from std::exception alone, so without this pybind11 would raise a plain RuntimeError
    // and callers that catch ValueError would miss it. The reference is to the Python class
    // object, whose docstring is set next.
    auto& logicError = py::register_exception<llrf::logic_error>(m, "logic_error", PyExc_ValueError);
    logicError.attr("__doc__") = "llrf::logic_error: an operation of the library found its parameters out of range. "
                                 "A ValueError; its message is the library's, unchanged.";
    // Neither C++ type derives from the other, so the order of the two registrations does not
    // affect which translation applies.
    auto& runtimeError = py::register_exception<llrf::runtime_error>(m, "runtime_error", PyExc_RuntimeError);
    runtimeError.attr("__doc__") = "llrf::runtime_error: a run-time failure of an application built on the library "
                                   "(the library itself never raises it). A RuntimeError; its message is unchanged.";
  }

  void defineSetpoint(py::module_& m)
  {
    // This class wraps the struct of Python objects above, not llrf::Setpoint, since one Python
    // setpoint may stand for a whole array of them. The doubles of a single setpoint are put
    // together only inside the element loop.
    py::class_<Setpoint>(m, "Setpoint", R"(llrf::Setpoint: the complex number amplitude * (cos(phi) + i*sin(phi)).

phi is the phase in radians; the phase is given in degrees, may have any value and is never canonicalised. Each of
amplitude and phase is a float or an array-like of real numbers, kept as a float or a float64 numpy array (a view
of a float64 array passed in). Arrays broadcast against the other arguments of an operation.)")
        .def(py::init([](const py::object& amplitude, const py::object& phase) {
               // The constructor and the two setters below all go through toOperand(), which keeps
               // the rule that a member is a float or a float64 array. The braces convert
               // amplitude first, so its error is the one raised when both values are wrong.
               return Setpoint{toOperand(amplitude, "amplitude"), toOperand(phase, "phase")};
             }),
             py::arg("amplitude"), py::arg("phase"),
             "Makes a setpoint; raises TypeError or ValueError when a value is not a real number or an array of them.")
        .def_property(
            "amplitude", [](const Setpoint& s) { return s.amplitude; },
            [](Setpoint& s, const py::object& value) { s.amplitude = toOperand(value, "amplitude"); },
            "Magnitude, in the application's amplitude unit: a float or a float64 array.")
        .def_property(
            "phase", [](const Setpoint& s) { return s.phase; },
            [](Setpoint& s, const py::object& value) { s.phase = toOperand(value, "phase"); },
            "Phase in degrees, any value: a float or a float64 array.")
        .def("__repr__", [](const Setpoint& s) {
          // Setpoint(1, 90) prints as Setpoint(amplitude=1.0, phase=90.0), because the integers
          // were converted on the way in; an array member prints in numpy's own form.
          return "Setpoint(amplitude=" + reprOf(s.amplitude) + ", phase=" + reprOf(s.phase) + ")";
        });
  }

  void defineMultiFlattopLimits(py::module_& m)
  {
    using llrf::MultiFlattopLimits;
    // The library's struct is exposed directly. Its radius is a single double and takes no part in
    // broadcasting, so a sweep over several radii needs one call for each. An assignment to radius
    // counts from the next operation on.
    py::class_<MultiFlattopLimits>(
        m, "MultiFlattopLimits",
        R"(llrf::MultiFlattopLimits: limits of a move between two setpoints of a multi-flattop pulse.

A move is a straight line in the complex plane, covered at the rate radius (amplitude units per time unit). The
operations keep no state. Each first checks radius and raises tessavo.logic_error "MultiFlattop parameters out of
range: 'radius' must be larger than 0" when it is zero or negative (-0.0 included); a NaN radius gives NaN results.
A question without an answer gives NaN. NaN and infinities in the arguments pass through as in C++, and the results
are those of the C++ operations to the bit.)")
        .def(py::init([](double radius) { return MultiFlattopLimits{radius}; }), py::arg("radius"),
             "Takes the radius as it is; it is checked by each operation, not here.")
        .def_readwrite("radius", &MultiFlattopLimits::radius,
                       "Distance in the complex plane covered per unit of time, a float; must be > 0.")
        .def(
            "computeTransitionTime",
            [](const MultiFlattopLimits& limits, const Setpoint& setpoint1, const Setpoint& setpoint2) {
              // Not made with range(), whose operations take a time and return a pair. Four
              // doubles go in here and one comes out, so evaluate() gives a single float or array
              // instead of a tuple.
              return evaluate<4>(
                  {Operand{"setpoint1.amplitude", setpoint1.amplitude}, Operand{"setpoint1.phase", setpoint1.phase},
                   Operand{"setpoint2.amplitude", setpoint2.amplitude}, Operand{"setpoint2.phase", setpoint2.phase}},
                  [&limits](double amplitude1, double phase1, double amplitude2, double phase2) {
                    // For (1, 0) and (1, 180) with radius 2, the distance is 2 and the time 1, up
                    // to rounding.
                    return limits.computeTransitionTime({amplitude1, phase1}, {amplitude2, phase2});
                  });
            },
            py::arg("setpoint1").none(false), py::arg("setpoint2").none(false),
            (std::string(
                 R"(Time needed to move between the two setpoints: |z2 - z1| / radius, in the time unit of radius.

Never negative; exactly +0 for identical setpoints (phases are not canonicalised, so 0 and 360 differ by a tiny
time). The same for both orders of the setpoints.)") +
             arrays + R"(

Returns a float when every argument is a number, else a new float64 array of the broadcast shape. The loop runs in
C++ with the GIL released. Raises tessavo.logic_error when radius <= 0, before any work and also for empty arrays.)")
                .c_str())
        .def("computeSetpoint1AmplitudeRange", &range<&MultiFlattopLimits::computeSetpoint1AmplitudeRange>,
             py::arg("setpoint1").none(false), py::arg("setpoint2").none(false), py::arg("transitionTime"),
             rangeDoc(R"(Amplitudes that setpoint1 may have at its own phase so that setpoint2 is reached within
transitionTime.

The bounds are the distances from the origin of the two points where the line through the origin at setpoint1's
phase meets the edge of the disc of radius radius * |transitionTime| around setpoint2: 0 <= lower <= upper. The
amplitude of setpoint1 is not used. (nan, nan) when the line misses the disc or an argument it uses is NaN.)")
                 .c_str())
        .def("computeSetpoint2AmplitudeRange", &range<&MultiFlattopLimits::computeSetpoint2AmplitudeRange>,
             py::arg("setpoint1").none(false), py::arg("setpoint2").none(false), py::arg("transitionTime"),
             rangeDoc("computeSetpoint1AmplitudeRange() with the two setpoints exchanged.\n").c_str())
        .def("computeSetpoint1PhaseRange", &range<&MultiFlattopLimits::computeSetpoint1PhaseRange>,
             py::arg("setpoint1").none(false), py::arg("setpoint2").none(false), py::arg("transitionTime"),
             rangeDoc(
                 R"(Phases in degrees that setpoint1 may have at its own amplitude so that setpoint2 is reached within
transitionTime.

The phase of setpoint1 is not used. The admissible arc, centred on setpoint2's phase, runs from start in the
direction of increasing phase to end; each lies in [-180, 180], so start > end when the arc crosses +-180.
(-180.0, 180.0) when every phase is admissible (a non-negative transitionTime only), (nan, nan) when none is, when
setpoint2's amplitude is 0 and the circle is not inside the disc, or when an argument it uses is NaN.)")
                 .c_str())
        .def("computeSetpoint2PhaseRange", &range<&MultiFlattopLimits::computeSetpoint2PhaseRange>,
             py::arg("setpoint1").none(false), py::arg("setpoint2").none(false), py::arg("transitionTime"),
             rangeDoc("computeSetpoint1PhaseRange() with the two setpoints exchanged.\n").c_str())
        .def("__repr__", [](const MultiFlattopLimits& limits) {
          // Wrapped as a Python float so that reprOf() applies and the printed radius reads back
          // as the same double.
          return "MultiFlattopLimits(radius=" + reprOf(py::float_(limits.radius)) + ")";
        });
  }

  void defineFunctions(py::module_& m)
  {
    m.def(
        "canonicalPhaseDefinition",
        [](const py::object& phase) {
          // One operand means that there is nothing to broadcast against, so the result has the
          // shape of the input: 270 gives the float -90.0, and [270, 540] gives an array of -90
          // and 180.
          return evaluate<1>({Operand{"phase", toOperand(phase, "phase")}},
                             [](double value) { return llrf::canonicalPhaseDefinition(value); });
        },
        py::arg("phase"), R"(llrf::canonicalPhaseDefinition: a phase in degrees brought into (-180, 180], exactly.

A finite phase minus an exact multiple of 360: 180 and -180 both give 180, a zero keeps its sign (360 gives 0.0,
-360 gives -0.0), NaN and infinities give NaN. phase is a number, giving a float, or an array-like of real numbers,
giving a new float64 array of its shape (the loop runs with the GIL released).)");

    m.def(
        "computeRotationTables",
        [](py::ssize_t tableLength, double phaseStep, double sineFactor, double scale, double angle) {
          // tableLength is signed so that a negative number gets this far and raises a ValueError
          // that names it; pybind11 would refuse it for an unsigned parameter with a TypeError.
          // The test must precede the cast to std::size_t, which would turn -1 into a huge length.
          // Zero passes and gives two empty tables.
          if(tableLength < 0) {
            throw py::value_error("tableLength must not be negative, not " + std::to_string(tableLength));
          }
          // The new arrays are not initialised; computeRotationTables() writes every element
          // before they are returned.
          py::array_t<float> cosineTable(tableLength);
          py::array_t<float> sineTable(tableLength);
          const auto length = static_cast<std::size_t>(tableLength);
          // The pointers are taken while the GIL is still held, since mutable_data() works on the
          // Python array object; the computation below then needs only plain memory.
          float* const cosine = cosineTable.mutable_data();
          float* const sine = sineTable.mutable_data();
          {
            // The inner block ends the release before the tuple is built, which needs the GIL. The
            // arrays are declared outside it, so they are also destroyed with the GIL held if the
            // call throws.
            py::gil_scoped_release release;
            // Both spans get the same length, so the library's check for tables of different
            // lengths cannot fail here.
            llrf::computeRotationTables(phaseStep, sineFactor, scale, angle, {cosine, length}, {sine, length});
          }
          // The tuple takes references to the arrays and copies no elements. The cosine table
          // comes first, and callers unpack by position.
          return py::make_tuple(cosineTable, sineTable);
        },
        py::arg("tableLength"), py::arg("phaseStep"), py::arg("sineFactor"), py::arg("scale"), py::arg("angle"),
        R"(llrf::computeRotationTables: the cosine and sine tables that llrf::RotationParameter publishes.

Returns (cosineTable, sineTable), two new float32 arrays of tableLength elements. For i = 0 ... tableLength - 1,
with phi = (((i * phaseStep) - angle) * pi) / 180:
    cosineTable[i] = float32(scale * cos(phi)),  sineTable[i] = float32((sineFactor * scale) * sin(phi)),
the same bits as the module's tables for the combined scale and combined angle (degrees) given. Near-zero elements
stay tiny values, products beyond the float32 range become +-inf, NaN or infinite arguments give NaN or infinite
elements. The tables are computed with the GIL released. Raises ValueError for a negative tableLength.)");
  }

} // namespace

// Runs when the module is first imported. The name given here becomes part of the initialisation
// function that Python looks up, so it must match the file name of the built extension.
PYBIND11_MODULE(tessavo, m)
{
  m.doc() = "Tessavo's LLRF arithmetic under its C++ names: the multi-flattop limits, the phase convention and the "
            "rotation tables, for numbers and for numpy arrays, bit for bit as in C++.";
  defineExceptions(m);
  // Comes before the limits, because pybind11 writes the signatures into the docstrings as the
  // methods are defined; with Setpoint not yet registered, they would show its C++ type name.
  defineSetpoint(m);
  defineMultiFlattopLimits(m);
  defineFunctions(m);
}
