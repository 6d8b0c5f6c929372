#include "python/native/bindings.hpp"

// The package's private extension module: native capability that the `vetch`
// package builds on, kept apart from `_vetch`, whose surface is fixed.
PYBIND11_MODULE(_native, m) {
  m.doc() = "Native helpers of the vetch package (private: use the vetch package)";
  vetch::native::bind_tables(m);
  vetch::native::bind_columns(m);
}
