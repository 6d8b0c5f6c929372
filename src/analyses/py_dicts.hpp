#pragma once

#include <vector>

#include <pybind11/pybind11.h>

namespace vetch {

namespace py = pybind11;

// The object itself when it is a dict, else a new dict made from it by `dict`.
inline py::dict as_dict(const py::handle& object) {
  if (py::isinstance<py::dict>(object)) return py::reinterpret_borrow<py::dict>(object);
  return py::dict(py::reinterpret_borrow<py::object>(object));
}

inline py::list float_list(const std::vector<double>& values) {
  py::list list(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.ptr(), static_cast<py::ssize_t>(i), py::float_(values[i]).release().ptr());
  }
  return list;
}

}  // namespace vetch
