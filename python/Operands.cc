// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "Operands.h"

#include <algorithm>
#include <string_view>

namespace tessavo {

  namespace {

    /** The shape as numpy prints it: (), (3,), (2, 3). */
    std::string describeShape(const py::array& array)
    {
      std::string text;
      for(py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        text += (axis == 0 ? "" : ", ") + std::to_string(array.shape(axis));
      }
      return "(" + text + (array.ndim() == 1 ? ",)" : ")");
    }

  } // namespace

  py::object toOperand(const py::handle& value, const std::string& name)
  {
    // Python's own numbers convert as float() converts them (an int too large for a double raises OverflowError).
    if(PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) {
      // A bool is an int and numpy.float64 a float to Python, so True gives 1.0 here and neither
      // needs numpy.
      return py::float_(py::reinterpret_borrow<py::object>(value));
    }
    // Noted before asarray(), after which a numpy scalar and a caller's own zero-dimensional array
    // look the same.
    const bool isArray = py::isinstance<py::array>(value);
    const auto array = py::reinterpret_borrow<py::array>(py::module_::import("numpy").attr("asarray")(value));
    // Tested before the float64 conversion at the end, which casts by force and would, for
    // instance, drop the imaginary part of complex numbers.
    if(std::string_view("biuf").find(array.dtype().kind()) == std::string_view::npos) {
      // None becomes a zero-dimensional object array, so its Python type is named; a list of
      // strings is described by the dtype that numpy gave it.
      const std::string what = isArray || array.ndim() != 0
                                   ? "an array of dtype " + py::str(array.dtype()).cast<std::string>()
                                   : py::str(value.get_type().attr("__name__")).cast<std::string>();
      throw py::type_error(name + " must be a real number or an array of real numbers, not " + what);
    }
    // A zero-dimensional array that the caller passed stays an array, so the operation then
    // answers with an array too.
    if(!isArray && array.ndim() == 0) {
      return py::float_(array);
    }
    return py::array_t<double>(array);
  }

  bool anyArray(std::span<const Operand> operands)
  {
    return std::any_of(operands.begin(), operands.end(),
                       [](const Operand& operand) { return py::isinstance<py::array>(operand.value); });
  }

  Broadcast broadcast(std::span<const Operand> operands)
  {
    Broadcast b;
    std::size_t ndim = 0;
    for(const Operand& operand : operands) {
      if(py::isinstance<py::array>(operand.value)) {
        ndim = std::max(ndim, static_cast<std::size_t>(py::reinterpret_borrow<py::array>(operand.value).ndim()));
      }
    }

    // Aligned to the right; an extent of 1 repeats along its axis.
    b.shape.assign(ndim, 1);
    for(const Operand& operand : operands) {
      if(!py::isinstance<py::array>(operand.value)) {
        continue;
      }
      const auto array = py::reinterpret_borrow<py::array>(operand.value);
      // With two result axes, a (3,) array has offset 1: its only axis falls on the last one.
      const std::size_t offset = ndim - static_cast<std::size_t>(array.ndim());
      for(py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        py::ssize_t& extent = b.shape[offset + static_cast<std::size_t>(axis)];
        if(array.shape(axis) == 1 || array.shape(axis) == extent) {
          continue;
        }
        // An extent still at 1 takes the array's, even 0. Shapes (2, 1) and (3,) go from [1, 1] to
        // [2, 1] to [2, 3]; a later (4,) meets 3 and fails.
        if(extent != 1) {
          std::string message = "operands could not be broadcast together with shapes";
          const char* separator = " ";
          for(const Operand& o : operands) {
            if(py::isinstance<py::array>(o.value)) {
              message += separator + o.name + " " + describeShape(py::reinterpret_borrow<py::array>(o.value));
              separator = ", ";
            }
          }
          throw py::value_error(message);
        }
        extent = array.shape(axis);
      }
    }

    // Reserved for every operand, because data takes addresses in scalars below and a reallocation
    // would leave the earlier ones dangling.
    b.scalars.reserve(operands.size());
    for(const Operand& operand : operands) {
      // Zeros stay for scalars, missing leading axes and extents of 1, so the loop rereads the
      // same element there. A contiguous float64 (3,) in a (2, 3) result gets {0, 8}.
      std::vector<py::ssize_t>& strides = b.strides.emplace_back(ndim, 0);
      if(!py::isinstance<py::array>(operand.value)) {
        b.scalars.push_back(operand.value.cast<double>());
        b.data.push_back(reinterpret_cast<const char*>(&b.scalars.back()));
        continue;
      }
      const auto array = py::reinterpret_borrow<py::array>(operand.value);
      const std::size_t offset = ndim - static_cast<std::size_t>(array.ndim());
      for(py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        if(array.shape(axis) != 1) {
          strides[offset + static_cast<std::size_t>(axis)] = array.strides(axis);
        }
      }
      b.data.push_back(static_cast<const char*>(array.data()));
    }
    return b;
  }

} // namespace tessavo
