/*
 * Chooses the build of the particle loops at run time: the processor's best, detected once and
 * capped by a limit that all threads share, decides which kernel pointers callers get.
 */
#include "analyses/vector_kernels.hpp"

#include <algorithm>
#include <atomic>

namespace vetch {

namespace {

KernelPath best_path_of_processor() noexcept {
#if VETCH_X86_KERNELS
  // Asked directly rather than through the loader's ifunc resolvers, which run
  // before sanitizer runtimes are ready.
  __builtin_cpu_init();
  // Both vector builds use fused multiply-adds, so AVX2 without FMA still means the portable
  // build.
  if (!__builtin_cpu_supports("fma")) return KernelPath::kPortable;
  if (__builtin_cpu_supports("avx512f")) return KernelPath::kAvx512;
  if (__builtin_cpu_supports("avx2")) return KernelPath::kAvx2;
#endif
  return KernelPath::kPortable;
}

std::atomic<KernelPath> kernel_path_limit{KernelPath::kAvx512};

}  // namespace

KernelPath best_kernel_path() noexcept {
  static const KernelPath best = best_path_of_processor();
  return best;
}

KernelPath kernel_path() noexcept {
  // Relies on the enumerators rising from portable to AVX-512: a limit of kAvx2 lowers kAvx512 but
  // leaves kPortable as it is.
  return std::min(kernel_path_limit.load(std::memory_order_relaxed), best_kernel_path());
}

VectorKernels active_kernels() noexcept {
#if VETCH_X86_KERNELS
  switch (kernel_path()) {
    case KernelPath::kAvx512:
      return {classify_bulk_avx512, classify_centrality_avx512};
    case KernelPath::kAvx2:
      return {classify_bulk_avx2, classify_centrality_avx2};
    case KernelPath::kPortable:
      break;
  }
#endif
  return {};
}

void limit_kernel_path(KernelPath highest) noexcept {
  // Relaxed order is enough, as no other data is published with the limit.
  kernel_path_limit.store(highest, std::memory_order_relaxed);
}

}  // namespace vetch
