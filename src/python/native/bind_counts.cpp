#include <pybind11/numpy.h>

#include <string>

#include "python/native/bindings.hpp"

namespace vetch::native {

namespace {

using Doubles = py::array_t<double, py::array::c_style>;

// Adds the numbers of `counts` (a list of floats or ints, as the analyses report their
// histograms, or anything NumPy reads as a 1-D float64 array) into `total`, element by
// element. States of thousands of files are merged this way: converting each list to an
// array first costs a Python object per count and dominates the merge.
void add_counts(Doubles& total, const py::handle& counts) {
  if (total.ndim() != 1 || !total.writeable()) {
    throw py::value_error("add_counts: the total must be a writeable 1-D float64 array");
  }
  const auto size = static_cast<std::size_t>(total.shape(0));
  double* out = total.mutable_data();
  PyObject* object = counts.ptr();
  if (PyList_Check(object)) {
    if (static_cast<std::size_t>(PyList_GET_SIZE(object)) != size) {
      throw py::value_error("add_counts: " + std::to_string(PyList_GET_SIZE(object)) +
                            " counts for a total of " + std::to_string(size));
    }
    for (std::size_t i = 0; i < size; ++i) {
      PyObject* item = PyList_GET_ITEM(object, static_cast<Py_ssize_t>(i));
      if (PyFloat_CheckExact(item)) {
        out[i] += PyFloat_AS_DOUBLE(item);
        continue;
      }
      if (PyBool_Check(item) || !(PyFloat_Check(item) || PyLong_Check(item))) {
        throw py::type_error("add_counts: count " + std::to_string(i) + " is not a number");
      }
      const double value = PyFloat_AsDouble(item);
      if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      out[i] += value;
    }
    return;
  }
  const auto array = Doubles::ensure(counts);
  if (!array || array.ndim() != 1) {
    throw py::type_error("add_counts: the counts are not a list or a 1-D array of numbers");
  }
  if (static_cast<std::size_t>(array.shape(0)) != size) {
    throw py::value_error("add_counts: " + std::to_string(array.shape(0)) +
                          " counts for a total of " + std::to_string(size));
  }
  const double* in = array.data();
  for (std::size_t i = 0; i < size; ++i) out[i] += in[i];
}

}  // namespace

void bind_counts(py::module_& m) {
  m.def("add_counts", &add_counts, py::arg("total").noconvert(), py::arg("counts"),
        "Add a list (or 1-D array) of counts into a float64 array, in place.");
}

}  // namespace vetch::native
