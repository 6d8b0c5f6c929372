#pragma once

#include <pybind11/pybind11.h>

#include "analysis/state.hpp"

namespace vetch {

namespace py = pybind11;

// A new Python object for the state: dicts in the state's key order (int or str
// keys), lists, ints, floats, strs, bools, None; a FloatList becomes a list of
// floats and a FloatArray a new one-dimensional float64 NumPy array.
py::object to_python(const State& state);

// The object itself when it is a dict, else a new dict made from it by `dict`.
inline py::dict as_dict(const py::handle& object) {
  if (py::isinstance<py::dict>(object)) return py::reinterpret_borrow<py::dict>(object);
  return py::dict(py::reinterpret_borrow<py::object>(object));
}

}  // namespace vetch
