#pragma once

#include <cstdint>

// The built-in analyses' particle loops come in two builds: a portable one, plain
// scalar code that calls the C library's `log`, and one on 256-bit vectors with
// fused multiply-adds (AVX2 + FMA) for the processors that have them, chosen at
// run time. Both give bit for bit the same histograms (see vector_kernels_x86.cpp).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VETCH_X86_KERNELS 1
#else
#define VETCH_X86_KERNELS 0
#endif

namespace vetch {

// True when the processor runs the vector build.
bool vector_kernels_supported() noexcept;
// True when the particle loops take the vector build: supported and not turned off.
bool vector_kernels_enabled() noexcept;
// Turns the vector build off (false) or back on where supported (true), for every
// thread; the portable build is what the vector build is tested against.
void set_vector_kernels_allowed(bool allowed) noexcept;

// What a particle loop does with one particle, decided from fast values. A code
// >= 0 is the histogram element it adds 1.0 to.
namespace particle_code {
constexpr std::int32_t kLookupOnly = -1;  // passes the quick tests, counted nowhere
constexpr std::int32_t kDropped = -2;     // rejected before any lookup
constexpr std::int32_t kExact = -3;       // too close to a cut or edge: redo exactly
}  // namespace particle_code

// One axis of a histogram as the loops test it: t = (v - lower) * inverse_width.
// A particle goes on while `first` < t < bins: first is -1 where a quick test with
// truncation lets particles less than a bin below the range reach the lookup (the
// spectra), and 0 where only the range counts (the pseudorapidity histogram).
struct AxisCuts {
  double lower;
  double inverse_width;
  double bins;
  double first;
};

// Byte offsets of the double fields a loop reads, within one record.
struct MomentumOffsets {
  std::uint64_t e;
  std::uint64_t px;
  std::uint64_t py;
  std::uint64_t pz;
};

#if VETCH_X86_KERNELS
// Codes for the n records at `records` (stride bytes apart) in the spectra of
// transverse momentum (x) against rapidity (y): a code >= 0 is the element
// ix * y.bins + iy of bins (ix, iy).
void classify_bulk_avx2(const std::uint8_t* records, std::uint64_t stride, std::uint32_t n,
                        const MomentumOffsets& fields, const AxisCuts& y, const AxisCuts& pt,
                        std::int32_t* codes) noexcept;
// Codes for the records listed in `which` (indices from `records`) in the
// pseudorapidity histogram: a bin, kDropped for no fill (on the beam axis, or
// outside the range), or kExact. Reads px, py, pz.
void classify_eta_avx2(const std::uint8_t* records, std::uint64_t stride,
                       const std::uint32_t* which, std::uint32_t n, const MomentumOffsets& fields,
                       const AxisCuts& eta, std::int32_t* codes) noexcept;
// The fast logarithm behind both, of r = a / b as the loops round it, and a
// bound on its distance from the C library's `log(r)`; for the tests. n must be a
// multiple of 4; a and b positive normal doubles with exponents at most 1000 apart.
void fast_log_avx2(const double* a, const double* b, double* log_r, double* bound,
                   std::uint32_t n) noexcept;
#endif

}  // namespace vetch
