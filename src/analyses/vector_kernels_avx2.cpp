#include "analyses/vector_kernels.hpp"

#if VETCH_X86_KERNELS

// The AVX2 build of the particle loops: four lanes, sets of lanes as vectors of
// all-ones and all-zeros that the loops blend by.
#define VETCH_VECTOR_TARGET "avx2,fma"

#include <array>
#include <cstddef>

#include "analyses/vector_kernels_generic.hpp"

namespace vetch {

namespace {

// For each set of four lanes (a 4-bit mask), the byte shuffle that moves those
// lanes' 32-bit values to the front, in order.
constexpr std::array<std::array<std::uint8_t, 16>, 16> kCompressions = [] {
  std::array<std::array<std::uint8_t, 16>, 16> table{};
  for (std::size_t mask = 0; mask < 16; ++mask) {
    std::size_t to = 0;
    for (std::size_t lane = 0; lane < 4; ++lane) {
      if (((mask >> lane) & 1U) == 0) continue;
      for (std::size_t byte = 0; byte < 4; ++byte) {
        table[mask][4 * to + byte] = static_cast<std::uint8_t>(4 * lane + byte);
      }
      ++to;
    }
    for (std::size_t byte = 4 * to; byte < 16; ++byte) table[mask][byte] = 0x80;
  }
  return table;
}();

struct Avx2 {
  static constexpr int kLanes = 4;
  static constexpr bool kCompressStore = false;
  using Double = __m256d;
  using Mask = __m256d;
  using Ints = __m128i;
  using IntMask = unsigned;

  VETCH_VECTOR static Double splat(double v) { return _mm256_set1_pd(v); }
  VETCH_VECTOR static Double load(const double* p) { return _mm256_loadu_pd(p); }
  VETCH_VECTOR static void store(double* p, Double v) { _mm256_storeu_pd(p, v); }

  VETCH_VECTOR static Double add(Double a, Double b) { return _mm256_add_pd(a, b); }
  VETCH_VECTOR static Double sub(Double a, Double b) { return _mm256_sub_pd(a, b); }
  VETCH_VECTOR static Double mul(Double a, Double b) { return _mm256_mul_pd(a, b); }
  VETCH_VECTOR static Double div(Double a, Double b) { return _mm256_div_pd(a, b); }
  VETCH_VECTOR static Double fmadd(Double a, Double b, Double c) {
    return _mm256_fmadd_pd(a, b, c);
  }
  VETCH_VECTOR static Double square_root(Double x) { return _mm256_sqrt_pd(x); }
  VETCH_VECTOR static Double floor_of(Double x) { return _mm256_floor_pd(x); }
  VETCH_VECTOR static Double absolute(Double v) { return _mm256_andnot_pd(splat(-0.0), v); }

  // The exponent of a positive normal x, as a double, and its significand in [1, 2).
  VETCH_VECTOR static Double exponent_of(Double x) {
    const __m256i exponent = _mm256_srli_epi64(_mm256_castpd_si256(x), 52);
    return _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(exponent, _mm256_set1_epi64x(0x4330000000000000))),
        splat(fast_log::kExponentBias));
  }

  VETCH_VECTOR static Double significand_of(Double x) {
    return _mm256_castsi256_pd(_mm256_or_si256(
        _mm256_and_si256(_mm256_castpd_si256(x), _mm256_set1_epi64x(0x000fffffffffffff)),
        _mm256_set1_epi64x(0x3ff0000000000000)));
  }

  template <int kPredicate>
  VETCH_VECTOR static Mask compare(Double a, Double b) {
    return _mm256_cmp_pd(a, b, kPredicate);
  }
  template <int kPredicate>
  VETCH_VECTOR static Mask compare_where(Mask where, Double a, Double b) {
    return _mm256_and_pd(where, _mm256_cmp_pd(a, b, kPredicate));
  }
  VETCH_VECTOR static Mask either(Mask a, Mask b) { return _mm256_or_pd(a, b); }
  VETCH_VECTOR static Double select(Mask m, Double if_true, Double if_false) {
    return _mm256_blendv_pd(if_false, if_true, m);
  }
  // b or +0.0 added or subtracted, an and where a blend would take longer: the
  // same as leaving a where it is not -0.0, which the loops never pass.
  VETCH_VECTOR static Double add_where(Mask m, Double a, Double b) {
    return add(a, _mm256_and_pd(m, b));
  }
  VETCH_VECTOR static Double sub_where(Mask m, Double a, Double b) {
    return sub(a, _mm256_and_pd(m, b));
  }
  VETCH_VECTOR static Double mul_where(Mask m, Double a, Double b) {
    return select(m, mul(a, b), a);
  }

  // Four consecutive doubles of four records, one load per record, transposed:
  // v[k] holds the k-th double of each record.
  struct Window {
    Double v[4];
  };

  template <class Rows>
  VETCH_VECTOR static Window load_window(const Rows& rows, std::uint64_t offset) {
    Double r[4];
    for (int j = 0; j < 4; ++j) r[j] = load(reinterpret_cast<const double*>(rows[j] + offset));
    const Double low01 = _mm256_unpacklo_pd(r[0], r[1]);   // a0 a1 | c0 c1
    const Double high01 = _mm256_unpackhi_pd(r[0], r[1]);  // b0 b1 | d0 d1
    const Double low23 = _mm256_unpacklo_pd(r[2], r[3]);
    const Double high23 = _mm256_unpackhi_pd(r[2], r[3]);
    return {
        {_mm256_permute2f128_pd(low01, low23, 0x20), _mm256_permute2f128_pd(high01, high23, 0x20),
         _mm256_permute2f128_pd(low01, low23, 0x31), _mm256_permute2f128_pd(high01, high23, 0x31)}};
  }

  VETCH_VECTOR static Ints to_ints(Double codes) { return _mm256_cvtpd_epi32(codes); }

  // The lanes of four 32-bit values where `test` holds, as a 4-bit mask.
  VETCH_VECTOR static IntMask lanes_where(Ints test) {
    return static_cast<IntMask>(_mm_movemask_ps(_mm_castsi128_ps(test)));
  }
  VETCH_VECTOR static IntMask lanes_below(std::uint32_t count) { return (1U << count) - 1U; }
  VETCH_VECTOR static IntMask lanes_equal(IntMask where, Ints v, std::int32_t value) {
    return where & lanes_where(_mm_cmpeq_epi32(v, _mm_set1_epi32(value)));
  }
  VETCH_VECTOR static IntMask lanes_not_equal(IntMask where, Ints v, std::int32_t value) {
    return where & ~lanes_where(_mm_cmpeq_epi32(v, _mm_set1_epi32(value)));
  }
  VETCH_VECTOR static IntMask lanes_nonnegative(IntMask where, Ints v) {
    return where & lanes_where(_mm_cmpgt_epi32(v, _mm_set1_epi32(-1)));
  }
  VETCH_VECTOR static std::uint32_t count(IntMask lanes) {
    return static_cast<std::uint32_t>(__builtin_popcount(lanes));
  }

  // By a byte shuffle from the table: writes four entries.
  VETCH_VECTOR static std::uint32_t compress_to(std::int32_t* out, IntMask keep, Ints v) {
    const __m128i shuffle =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompressions[keep].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, shuffle));
    return count(keep);
  }

  // first + j in lane j.
  VETCH_VECTOR static Ints lane_indices(std::uint32_t first) {
    return _mm_add_epi32(_mm_set1_epi32(static_cast<int>(first)), _mm_setr_epi32(0, 1, 2, 3));
  }
  VETCH_VECTOR static Ints load_indices(const std::uint32_t* indices) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(indices));
  }
};

}  // namespace

__attribute__((target(VETCH_VECTOR_TARGET))) std::uint32_t classify_bulk_avx2(
    const std::uint8_t* records, std::uint64_t stride, std::uint32_t n, const BulkOffsets& fields,
    const AxisCuts& y, const AxisCuts& pt, const BulkLists& out) noexcept {
  return VectorLoops<Avx2>::classify_bulk(records, stride, n, fields, y, pt, out);
}

__attribute__((target(VETCH_VECTOR_TARGET))) CentralityTally
classify_centrality_avx2(const std::uint8_t* records, std::uint64_t stride, std::uint32_t n,
                         const CentralityOffsets& fields, const AxisCuts& eta, std::int32_t* bins,
                         std::uint32_t* exact_at) noexcept {
  return VectorLoops<Avx2>::classify_centrality(records, stride, n, fields, eta, bins, exact_at);
}

__attribute__((target(VETCH_VECTOR_TARGET))) void fast_log_avx2(const double* a, const double* b,
                                                                double* log_r, double* bound,
                                                                std::uint32_t n) noexcept {
  VectorLoops<Avx2>::fast_log(a, b, log_r, bound, n);
}

}  // namespace vetch

#endif
