/*
 * Exposes `parse_meta` to Python as a function of one string argument, `meta`.
 */
#include <map>
#include <string>

#include <pybind11/stl.h>

#include "io/meta.hpp"
#include "python/bindings.hpp"

namespace vetch {

void bind_meta(py::module_& m) {
  m.def("parse_meta", [](const std::string& meta) { return parse_meta(meta); }, py::arg("meta"));
}

}  // namespace vetch
