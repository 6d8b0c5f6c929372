#pragma once

#include <cstdint>

// The built-in analyses' particle loops come in three builds: a portable one,
// plain scalar code that calls the C library's `log`, and two on vectors with
// fused multiply-adds, for the processors that have them: 256-bit (AVX2 + FMA)
// and 512-bit (AVX-512F), chosen at run time. All give bit for bit the same
// histograms (see vector_kernels_generic.hpp).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VETCH_X86_KERNELS 1
#else
#define VETCH_X86_KERNELS 0
#endif

namespace vetch {

// The builds of the particle loops, from the portable one up.
enum class KernelPath { kPortable, kAvx2, kAvx512 };

// The best build this processor runs.
KernelPath best_kernel_path() noexcept;
// The build the particle loops take: the best one, up to the limit below.
KernelPath kernel_path() noexcept;
// Caps the build the loops may take (kPortable: always the portable one), for
// every thread, from the next particle block on; the portable build is what the
// vector builds are tested against.
void limit_kernel_path(KernelPath highest) noexcept;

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

// Byte offsets of what the centrality loop reads: momenta (e unused) and the
// 32-bit PDG code, number of collisions and charge.
struct CentralityOffsets {
  MomentumOffsets momenta;
  std::uint64_t pdg;
  std::uint64_t ncoll;
  std::uint64_t charge;
};

// The kernels write whole vectors past the last particle they list: output
// arrays must hold this many entries more than the particles given.
constexpr std::uint32_t kListSlack = 16;

// Byte offsets of what the spectra's loop reads: momenta and the 32-bit PDG code.
struct BulkOffsets {
  MomentumOffsets momenta;
  std::uint64_t pdg;
};

// Where a spectra kernel writes, for n records: kept_at[k] and codes[k] for the
// particles it does not drop, in order, a code >= 0 being the element
// ix * y.bins + iy of bins (ix, iy); and pdgs[i], the PDG code of record i, read
// while the record is at hand, for the species lookups that follow.
struct BulkLists {
  std::uint32_t* kept_at;
  std::int32_t* codes;
  std::int32_t* pdgs;
};

// Of n records at `records` (stride bytes apart), lists those the spectra of
// transverse momentum (x) against rapidity (y) do not drop; returns how many.
using ClassifyBulk = std::uint32_t (*)(const std::uint8_t* records, std::uint64_t stride,
                                       std::uint32_t n, const BulkOffsets& fields,
                                       const AxisCuts& y, const AxisCuts& pt,
                                       const BulkLists& out) noexcept;

// What the centrality kernel found in n records: spectator nucleons (protons and
// neutrons without collisions), charged particles, and of these the ones whose
// pseudorapidity bin it wrote to `bins` and the ones it listed in `exact_at` for
// the portable arithmetic (the others are on the beam axis or out of range).
struct CentralityTally {
  std::uint32_t spectators = 0;
  std::uint32_t charged = 0;
  std::uint32_t binned = 0;
  std::uint32_t exact = 0;
};
using ClassifyCentrality = CentralityTally (*)(const std::uint8_t* records, std::uint64_t stride,
                                               std::uint32_t n, const CentralityOffsets& fields,
                                               const AxisCuts& eta, std::int32_t* bins,
                                               std::uint32_t* exact_at) noexcept;

// The particle kernels of one vector build; both null for the portable build.
struct VectorKernels {
  ClassifyBulk bulk = nullptr;
  ClassifyCentrality centrality = nullptr;
};
// The kernels of the build that kernel_path() names.
VectorKernels active_kernels() noexcept;

#if VETCH_X86_KERNELS
// The kernels of the two vector builds. Where the fields lie next to each other
// as in the standard layout (e, px, py, pz in that order; PDG code, charge and
// collisions within 16 bytes), each record's fields come in with one wide load
// and are transposed in registers; otherwise field by field.
std::uint32_t classify_bulk_avx2(const std::uint8_t* records, std::uint64_t stride, std::uint32_t n,
                                 const BulkOffsets& fields, const AxisCuts& y, const AxisCuts& pt,
                                 const BulkLists& out) noexcept;
CentralityTally classify_centrality_avx2(const std::uint8_t* records, std::uint64_t stride,
                                         std::uint32_t n, const CentralityOffsets& fields,
                                         const AxisCuts& eta, std::int32_t* bins,
                                         std::uint32_t* exact_at) noexcept;
// The fast logarithm behind both, of r = a / b as the loops round it, and a
// bound on its distance from the C library's `log(r)`; for the tests. n must be a
// multiple of 8; a and b positive normal doubles with exponents at most 1000 apart.
void fast_log_avx2(const double* a, const double* b, double* log_r, double* bound,
                   std::uint32_t n) noexcept;

// The same three on eight lanes with AVX-512.
std::uint32_t classify_bulk_avx512(const std::uint8_t* records, std::uint64_t stride,
                                   std::uint32_t n, const BulkOffsets& fields, const AxisCuts& y,
                                   const AxisCuts& pt, const BulkLists& out) noexcept;
CentralityTally classify_centrality_avx512(const std::uint8_t* records, std::uint64_t stride,
                                           std::uint32_t n, const CentralityOffsets& fields,
                                           const AxisCuts& eta, std::int32_t* bins,
                                           std::uint32_t* exact_at) noexcept;
void fast_log_avx512(const double* a, const double* b, double* log_r, double* bound,
                     std::uint32_t n) noexcept;
#endif

}  // namespace vetch
