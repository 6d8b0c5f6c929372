#include "analyses/vector_kernels.hpp"
#include "python/native/bindings.hpp"

namespace vetch::native {

// Which build of the built-in analyses' particle loops runs; switching lets the
// tests compare the two on the same files.
void bind_kernels(py::module_& m) {
  m.def(
      "kernel_path", [] { return vector_kernels_enabled() ? "avx2" : "portable"; },
      "The build of the built-in analyses' particle loops in use: 'avx2' or 'portable'");
  m.def("vector_kernels_supported", &vector_kernels_supported,
        "Whether this processor runs the vector build of the particle loops");
  m.def("allow_vector_kernels", &set_vector_kernels_allowed, py::arg("allowed"),
        "Turn the vector build off (False: portable loops) or back on where supported (True), "
        "in every thread");
}

}  // namespace vetch::native
