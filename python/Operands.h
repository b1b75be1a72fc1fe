// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// Arguments that are either numbers or numpy arrays, broadcast against each other as numpy does, and the element loop
// that runs a scalar operation of the library over them without the GIL.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace tessavo {

  namespace py = pybind11;

  /**
   * Converts `value` for use as an operand: a Python float for a Python or numpy scalar of kind bool, integer or
   * floating point, a float64 numpy array (a view of `value` when it is one already) for a numpy array or a nested
   * sequence of such numbers. Throws TypeError for anything else, e.g. None, strings or complex numbers, and passes
   * on numpy's ValueError for ragged sequences. `name` names the argument in the message.
   */
  py::object toOperand(const py::handle& value, const std::string& name);

  /** An argument converted by toOperand(), with its name for messages. */
  struct Operand {
    std::string name;
    py::object value;
  };

  /** The shape and the strides, in bytes along each axis of that shape, of operands broadcast against each other. */
  struct Broadcast {
    Broadcast() = default;
    Broadcast(const Broadcast&) = delete; // data points into scalars
    Broadcast(Broadcast&&) = default;

    std::vector<py::ssize_t> shape;
    std::vector<const char*> data;                 ///< first element of each operand
    std::vector<std::vector<py::ssize_t>> strides; ///< per operand; 0 along the axes it is repeated on
    std::vector<double> scalars;                   ///< storage of the scalar operands, which data points into
  };

  /**
   * Broadcasts the operands as numpy does. Throws ValueError naming the operands and their shapes when they cannot be
   * broadcast together. The result refers to the operands' memory and must not outlive them.
   */
  Broadcast broadcast(std::span<const Operand> operands);

  /** Returns true when any operand is an array. */
  bool anyArray(std::span<const Operand> operands);

  namespace detail {

    inline std::array<double, 1> asArray(double value)
    {
      return {value};
    }

    inline std::array<double, 2> asArray(const std::tuple<double, double>& value)
    {
      return {std::get<0>(value), std::get<1>(value)};
    }

    template <std::size_t N, typename Element>
    auto call(Element& element, const std::array<double, N>& in)
    {
      return asArray(std::apply(element, in));
    }

    /** Runs `element` over every element of the broadcast operands in C order, writing contiguous results. */
    template <std::size_t N, std::size_t M, typename Element>
    void loop(const Broadcast& b, const std::array<double*, M>& out, Element& element)
    {
      const std::size_t ndim = b.shape.size();
      const py::ssize_t inner = ndim == 0 ? 1 : b.shape.back();
      // Offsets in bytes rather than moving pointers, so that no pointer is formed outside an array.
      std::array<py::ssize_t, N> offset{};
      std::array<py::ssize_t, N> innerStride{};
      for(std::size_t k = 0; k < N; ++k) {
        if(ndim != 0) {
          innerStride[k] = b.strides[k].back();
        }
      }
      std::vector<py::ssize_t> index(ndim == 0 ? 0 : ndim - 1, 0); // of the outer axes
      py::ssize_t position = 0;
      while(true) {
        for(py::ssize_t j = 0; j < inner; ++j) {
          std::array<double, N> in;
          for(std::size_t k = 0; k < N; ++k) {
            // Arrays may be unaligned views; memcpy reads them safely and costs a plain load where they are not.
            std::memcpy(&in[k], b.data[k] + offset[k] + j * innerStride[k], sizeof(double));
          }
          const auto result = call<N>(element, in);
          for(std::size_t m = 0; m < M; ++m) {
            out[m][position + j] = result[m];
          }
        }
        position += inner;
        // The next index of the outer axes, the last one fastest, as an odometer.
        std::size_t axis = index.size();
        while(true) {
          if(axis == 0) {
            return;
          }
          --axis;
          ++index[axis];
          for(std::size_t k = 0; k < N; ++k) {
            offset[k] += b.strides[k][axis];
          }
          if(index[axis] < b.shape[axis]) {
            break;
          }
          for(std::size_t k = 0; k < N; ++k) {
            offset[k] -= b.strides[k][axis] * b.shape[axis];
          }
          index[axis] = 0;
        }
      }
    }

  } // namespace detail

  /**
   * Evaluates `element`, a function of N doubles that returns a double or a std::tuple<double, double>, over the
   * operands. When all of them are scalars the result is a Python float or a tuple of two; otherwise `element` runs
   * once on zeros first, so that a precondition that it checks fails as for a scalar call even when the arrays are
   * empty, and then over the broadcast operands with the GIL released, giving a new float64 array of the broadcast
   * shape or a tuple of two.
   */
  template <std::size_t N, typename Element>
  py::object evaluate(const std::array<Operand, N>& operands, Element element)
  {
    constexpr std::size_t M = std::tuple_size_v<decltype(detail::call<N>(element, std::array<double, N>{}))>;
    if(!anyArray(operands)) {
      std::array<double, N> in;
      for(std::size_t k = 0; k < N; ++k) {
        in[k] = py::cast<double>(operands[k].value);
      }
      const auto result = detail::call<N>(element, in);
      if constexpr(M == 1) {
        return py::float_(result[0]);
      } else {
        return py::make_tuple(result[0], result[1]);
      }
    }

    std::ignore = detail::call<N>(element, std::array<double, N>{});
    const Broadcast b = broadcast(operands);
    std::array<py::array_t<double>, M> results;
    std::array<double*, M> out;
    for(std::size_t m = 0; m < M; ++m) {
      // numpy refuses a shape whose size overflows (broadcast views of repeated elements can have such shapes).
      results[m] = py::array_t<double>(b.shape);
      out[m] = results[m].mutable_data();
    }
    if(results[0].size() != 0) {
      py::gil_scoped_release release;
      detail::loop<N, M>(b, out, element);
    }
    if constexpr(M == 1) {
      return std::move(results[0]);
    } else {
      return py::make_tuple(results[0], results[1]);
    }
  }

} // namespace tessavo
