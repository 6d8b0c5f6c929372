#include "python/native/bindings.hpp"

// The package's private extension module: native capability that the `vetch`
// package builds on, kept apart from `_vetch`, whose surface is fixed. It links
// the same core library as `_vetch` and works on `_vetch`'s classes, which are
// bound there once; importing `_vetch` first makes them known before any
// signature here names them.
PYBIND11_MODULE(_native, m) {
  pybind11::module_::import("_vetch");
  m.doc() = "Native helpers of the vetch package (private: use the vetch package)";
  vetch::native::bind_tables(m);
  vetch::native::bind_dispatch(m);
  vetch::native::bind_classes(m);
  vetch::native::bind_counts(m);
  vetch::native::bind_reading(m);
  vetch::native::bind_columns(m);
  vetch::native::bind_kernels(m);
  vetch::native::bind_read_ahead(m);
}
