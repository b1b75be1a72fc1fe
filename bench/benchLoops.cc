// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
// The Python module tessavoBenchLoops, for benchPython.py only: the bare C++ loops of the library's operations and the
// floor of the table pass, over numpy arrays that the caller allocates, so that one Python process times them side by
// side with the tessavo module over the same buffers.
#include "TableFloor.h"

#include "llrf/MultiFlattopLimits.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <tuple>

namespace py = pybind11;

namespace {

  // Contiguous float64 or float32 arrays only, so that nothing is converted or copied on the way in.
  using Doubles = py::array_t<double, py::array::c_style>;
  using Floats = py::array_t<float, py::array::c_style>;

  std::size_t commonSize(std::initializer_list<const py::array*> arrays)
  {
    const std::size_t size = static_cast<std::size_t>((*arrays.begin())->size());
    for(const py::array* array : arrays) {
      if(static_cast<std::size_t>(array->size()) != size) {
        throw std::invalid_argument("the arrays differ in size");
      }
    }
    return size;
  }

  void transitionTime(double radius, const Doubles& a1, const Doubles& p1, const Doubles& a2, const Doubles& p2,
                      Doubles out)
  {
    const std::size_t n = commonSize({&a1, &p1, &a2, &p2, &out});
    const llrf::MultiFlattopLimits limits{radius};
    const double *amplitude1 = a1.data(), *phase1 = p1.data(), *amplitude2 = a2.data(), *phase2 = p2.data();
    double* result = out.mutable_data();
    py::gil_scoped_release release;
    for(std::size_t i = 0; i < n; ++i) {
      result[i] = limits.computeTransitionTime({amplitude1[i], phase1[i]}, {amplitude2[i], phase2[i]});
    }
  }

  using RangeOperation = std::tuple<double, double> (llrf::MultiFlattopLimits::*)(const llrf::Setpoint&,
                                                                                  const llrf::Setpoint&, double) const;

  template <RangeOperation operation>
  void range(double radius, const Doubles& a1, const Doubles& p1, const Doubles& a2, const Doubles& p2,
             const Doubles& t, Doubles lower, Doubles upper)
  {
    const std::size_t n = commonSize({&a1, &p1, &a2, &p2, &t, &lower, &upper});
    const llrf::MultiFlattopLimits limits{radius};
    const double *amplitude1 = a1.data(), *phase1 = p1.data(), *amplitude2 = a2.data(), *phase2 = p2.data();
    const double* time = t.data();
    double *first = lower.mutable_data(), *second = upper.mutable_data();
    py::gil_scoped_release release;
    for(std::size_t i = 0; i < n; ++i) {
      std::tie(first[i], second[i]) =
          (limits.*operation)({amplitude1[i], phase1[i]}, {amplitude2[i], phase2[i]}, time[i]);
    }
  }

  void tableFloor(Floats cosine, Floats sine, double phaseStep, double sineFactor, double scale, double angle)
  {
    const std::size_t n = commonSize({&cosine, &sine});
    float *c = cosine.mutable_data(), *s = sine.mutable_data();
    py::gil_scoped_release release;
    bench::tableFloor(s, c, static_cast<unsigned int>(n), phaseStep, sineFactor, scale, angle);
  }

} // namespace

PYBIND11_MODULE(tessavoBenchLoops, m)
{
  using llrf::MultiFlattopLimits;
  m.doc() = "Bare C++ loops for bench/benchPython.py: results into the arrays passed, all of one size.";
  // No conversion of the arrays: a converted output would be a copy, and the results would be lost.
  const auto array = [](const char* name) { return py::arg(name).noconvert(); };
  m.def("computeTransitionTime", &transitionTime, py::arg("radius"), array("a1"), array("p1"), array("a2"), array("p2"),
        array("out"));
  m.def("computeSetpoint1AmplitudeRange", &range<&MultiFlattopLimits::computeSetpoint1AmplitudeRange>,
        py::arg("radius"), array("a1"), array("p1"), array("a2"), array("p2"), array("t"), array("lower"),
        array("upper"));
  m.def("computeSetpoint2AmplitudeRange", &range<&MultiFlattopLimits::computeSetpoint2AmplitudeRange>,
        py::arg("radius"), array("a1"), array("p1"), array("a2"), array("p2"), array("t"), array("lower"),
        array("upper"));
  m.def("computeSetpoint1PhaseRange", &range<&MultiFlattopLimits::computeSetpoint1PhaseRange>, py::arg("radius"),
        array("a1"), array("p1"), array("a2"), array("p2"), array("t"), array("lower"), array("upper"));
  m.def("computeSetpoint2PhaseRange", &range<&MultiFlattopLimits::computeSetpoint2PhaseRange>, py::arg("radius"),
        array("a1"), array("p1"), array("a2"), array("p2"), array("t"), array("lower"), array("upper"));
  m.def("tableFloor", &tableFloor, array("cosine"), array("sine"), py::arg("phaseStep"), py::arg("sineFactor"),
        py::arg("scale"), py::arg("angle"),
        "The floor of the table pass: the bare sincos loop of bench/TableFloor.cc.");
}
