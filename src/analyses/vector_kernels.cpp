#include "analyses/vector_kernels.hpp"

#include <atomic>

namespace vetch {

namespace {

bool processor_runs_vector_build() noexcept {
#if VETCH_X86_KERNELS
  // Asked directly rather than through the loader's ifunc resolvers, which run
  // before sanitizer runtimes are ready.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

std::atomic<bool> vector_kernels_allowed{true};

}  // namespace

bool vector_kernels_supported() noexcept {
  static const bool supported = processor_runs_vector_build();
  return supported;
}

bool vector_kernels_enabled() noexcept {
  return vector_kernels_allowed.load(std::memory_order_relaxed) && vector_kernels_supported();
}

void set_vector_kernels_allowed(bool allowed) noexcept {
  vector_kernels_allowed.store(allowed, std::memory_order_relaxed);
}

}  // namespace vetch
