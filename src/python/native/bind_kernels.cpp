/*
 * Lets Python see which build of the particle loops runs, list those this processor supports and
 * cap the choice, with `name_of` supplying the strings in both directions: the getters return them
 * and the setter compares against them.
 */
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "analyses/vector_kernels.hpp"
#include "python/native/bindings.hpp"

namespace vetch::native {

namespace {

const char* name_of(KernelPath path) {
  switch (path) {
    case KernelPath::kAvx512:
      return "avx512";
    case KernelPath::kAvx2:
      return "avx2";
    case KernelPath::kPortable:
      break;
  }
  return "portable";
}

}  // namespace

// Which build of the built-in analyses' particle loops runs; capping it lets the
// tests compare the builds on the same files.
void bind_kernels(py::module_& m) {
  m.def(
      "kernel_path", [] { return name_of(kernel_path()); },
      "The build of the built-in analyses' particle loops in use: 'avx512', 'avx2' or "
      "'portable'");
  m.def(
      "kernel_paths",
      [] {
        std::vector<std::string> paths;
        // The cast back needs enumerators numbered upward from 0 without gaps. With portable, AVX2
        // and AVX-512 as 0, 1 and 2, a best level of 1 lists 'avx2', then 'portable'.
        for (int level = static_cast<int>(best_kernel_path()); level >= 0; --level) {
          paths.emplace_back(name_of(static_cast<KernelPath>(level)));
        }
        return paths;
      },
      "The builds of the particle loops this processor runs, best first");
  m.def(
      "set_kernel_path",
      [](const std::string& highest) {
        for (const KernelPath path :
             {KernelPath::kPortable, KernelPath::kAvx2, KernelPath::kAvx512}) {
          if (highest == name_of(path)) return limit_kernel_path(path);
        }
        // Reached only when no name matched, so a misspelt name leaves the cap as it was.
        throw py::value_error("kernel path must be 'avx512', 'avx2' or 'portable', not '" +
                              highest + "'");
      },
      py::arg("highest"),
      "Cap the build of the particle loops ('portable' forces the portable one), in every "
      "thread");
}

}  // namespace vetch::native
