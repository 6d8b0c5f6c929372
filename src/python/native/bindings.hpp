#pragma once

#include <pybind11/pybind11.h>

namespace vetch::native {

namespace py = pybind11;

// One binder per concept of the package's own extension module `vetch._native`.
void bind_tables(py::module_& m);
void bind_dispatch(py::module_& m);
void bind_classes(py::module_& m);
void bind_counts(py::module_& m);
void bind_reading(py::module_& m);
void bind_columns(py::module_& m);
void bind_kernels(py::module_& m);
void bind_read_ahead(py::module_& m);

}  // namespace vetch::native
