#pragma once

#include <pybind11/pybind11.h>

namespace vetch {

namespace py = pybind11;

// One binder per subsystem; the module entry calls them in definition order.
void bind_analysis(py::module_& m);
void bind_blocks(py::module_& m);
void bind_accessors(py::module_& m);
void bind_reader(py::module_& m);
void bind_meta(py::module_& m);

}  // namespace vetch
