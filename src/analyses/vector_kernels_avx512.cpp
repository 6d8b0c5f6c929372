#include "analyses/vector_kernels.hpp"

#if VETCH_X86_KERNELS

// The AVX-512 build of the particle loops: eight lanes, sets of lanes in mask
// registers. getexp and getmant give the exponent and the significand in [1, 2)
// of a positive normal double exactly as the AVX2 build's bit operations do.
#define VETCH_VECTOR_TARGET "avx512f,fma"

#include "analyses/vector_kernels_generic.hpp"

namespace vetch {

namespace {

struct Avx512 {
  static constexpr int kLanes = 8;
  static constexpr bool kCompressStore = true;
  using Double = __m512d;
  using Mask = __mmask8;
  // The codes of the eight lanes in the lower half.
  using Ints = __m512i;
  using IntMask = __mmask16;

  VETCH_VECTOR static Double splat(double v) { return _mm512_set1_pd(v); }
  VETCH_VECTOR static Double load(const double* p) { return _mm512_loadu_pd(p); }
  VETCH_VECTOR static void store(double* p, Double v) { _mm512_storeu_pd(p, v); }

  VETCH_VECTOR static Double add(Double a, Double b) { return _mm512_add_pd(a, b); }
  VETCH_VECTOR static Double sub(Double a, Double b) { return _mm512_sub_pd(a, b); }
  VETCH_VECTOR static Double mul(Double a, Double b) { return _mm512_mul_pd(a, b); }
  VETCH_VECTOR static Double div(Double a, Double b) { return _mm512_div_pd(a, b); }
  VETCH_VECTOR static Double fmadd(Double a, Double b, Double c) {
    return _mm512_fmadd_pd(a, b, c);
  }
  VETCH_VECTOR static Double absolute(Double v) { return _mm512_abs_pd(v); }

// The zero-masking forms: the plain ones start from an undefined register, which
// GCC 12 reports as a use of an uninitialised value. Unoptimised builds expand
// some of them as macros that hand the mask to a builtin taking a plain char,
// which -Wsign-conversion reports for a full mask; both are the headers' doing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
  VETCH_VECTOR static Double exponent_of(Double x) { return _mm512_maskz_getexp_pd(0xff, x); }
  VETCH_VECTOR static Double significand_of(Double x) {
    return _mm512_maskz_getmant_pd(0xff, x, _MM_MANT_NORM_1_2, _MM_MANT_SIGN_zero);
  }
  VETCH_VECTOR static Double square_root(Double x) { return _mm512_maskz_sqrt_pd(0xff, x); }
  VETCH_VECTOR static Double floor_of(Double x) {
    return _mm512_maskz_roundscale_pd(0xff, x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  }

  // Two halves in one register, and a half in the lower half of a zeroed one.
  VETCH_VECTOR static Double widen(__m256d low, __m256d high) {
    return _mm512_maskz_insertf64x4(0xff, _mm512_castpd256_pd512(low), high, 1);
  }
  VETCH_VECTOR static __m512i widen(__m256i low) {
    return _mm512_maskz_inserti64x4(0xff, _mm512_setzero_si512(), low, 0);
  }

  template <int kQuarter>
  VETCH_VECTOR static __m512i insert_128(__m512i v, __m128i part) {
    return _mm512_maskz_inserti32x4(0xffff, v, part, kQuarter);
  }

  // Within each 128-bit quarter: the lower (higher) doubles of a and b.
  VETCH_VECTOR static Double interleave_low(Double a, Double b) {
    return _mm512_maskz_unpacklo_pd(0xff, a, b);
  }
  VETCH_VECTOR static Double interleave_high(Double a, Double b) {
    return _mm512_maskz_unpackhi_pd(0xff, a, b);
  }

  VETCH_VECTOR static Ints to_ints(Double codes) {
    return widen(_mm512_maskz_cvtpd_epi32(0xff, codes));
  }
#pragma GCC diagnostic pop

  template <int kPredicate>
  VETCH_VECTOR static Mask compare(Double a, Double b) {
    return _mm512_cmp_pd_mask(a, b, kPredicate);
  }
  template <int kPredicate>
  VETCH_VECTOR static Mask compare_where(Mask where, Double a, Double b) {
    return _mm512_mask_cmp_pd_mask(where, a, b, kPredicate);
  }
  VETCH_VECTOR static Mask either(Mask a, Mask b) { return a | b; }
  VETCH_VECTOR static Double select(Mask m, Double if_true, Double if_false) {
    return _mm512_mask_mov_pd(if_false, m, if_true);
  }
  VETCH_VECTOR static Double add_where(Mask m, Double a, Double b) {
    return _mm512_mask_add_pd(a, m, a, b);
  }
  VETCH_VECTOR static Double sub_where(Mask m, Double a, Double b) {
    return _mm512_mask_sub_pd(a, m, a, b);
  }
  VETCH_VECTOR static Double mul_where(Mask m, Double a, Double b) {
    return _mm512_mask_mul_pd(a, m, a, b);
  }

  // Four consecutive doubles of eight records, one load per record, transposed:
  // v[k] holds the k-th double of each record.
  struct Window {
    Double v[4];
  };

  VETCH_VECTOR static __m256d load_256(const std::uint8_t* bytes) {
    return _mm256_loadu_pd(reinterpret_cast<const double*>(bytes));
  }

  template <class Rows>
  VETCH_VECTOR static Window load_window(const Rows& rows, std::uint64_t offset) {
    // Records j and j + 4 share a register: a b c d of each in one half.
    Double r[4];
    for (int j = 0; j < 4; ++j) {
      r[j] = widen(load_256(rows[j] + offset), load_256(rows[j + 4] + offset));
    }
    const Double low01 = interleave_low(r[0], r[1]);    // a0 a1 c0 c1 | a4 a5 c4 c5
    const Double high01 = interleave_high(r[0], r[1]);  // b0 b1 d0 d1 | b4 b5 d4 d5
    const Double low23 = interleave_low(r[2], r[3]);
    const Double high23 = interleave_high(r[2], r[3]);
    const __m512i first = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const __m512i second = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
    return {{_mm512_permutex2var_pd(low01, first, low23),
             _mm512_permutex2var_pd(high01, first, high23),
             _mm512_permutex2var_pd(low01, second, low23),
             _mm512_permutex2var_pd(high01, second, high23)}};
  }

  VETCH_VECTOR static IntMask lanes_below(std::uint32_t count) {
    return static_cast<IntMask>((1U << count) - 1U);
  }
  VETCH_VECTOR static IntMask lanes_equal(IntMask where, Ints v, std::int32_t value) {
    return _mm512_mask_cmpeq_epi32_mask(where, v, _mm512_set1_epi32(value));
  }
  VETCH_VECTOR static IntMask lanes_not_equal(IntMask where, Ints v, std::int32_t value) {
    return _mm512_mask_cmpneq_epi32_mask(where, v, _mm512_set1_epi32(value));
  }
  VETCH_VECTOR static IntMask lanes_nonnegative(IntMask where, Ints v) {
    return _mm512_mask_cmpge_epi32_mask(where, v, _mm512_setzero_si512());
  }
  VETCH_VECTOR static std::uint32_t count(IntMask lanes) {
    return static_cast<std::uint32_t>(__builtin_popcount(lanes));
  }

  // By a compress-store: writes kListSlack entries.
  VETCH_VECTOR static std::uint32_t compress_to(std::int32_t* out, IntMask keep, Ints v) {
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi32(keep, v));
    return count(keep);
  }

  // first + j in lane j of the lower eight lanes.
  VETCH_VECTOR static Ints lane_indices(std::uint32_t first) {
    return _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(first)),
                            _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0));
  }
  VETCH_VECTOR static Ints load_indices(const std::uint32_t* indices) {
    return _mm512_loadu_si512(indices);
  }

  // The PDG code, number of collisions and charge of eight records with one
  // 16-byte load per record (record_windows.hpp): the permutations that pick
  // each field out of the loaded windows,
  struct IntFields {
    std::uint64_t window;
    __m512i pdg;
    __m512i ncoll;
    __m512i charge;
  };

  // the one of a field `step` 4-byte steps into the window: lanes 0-7 of a
  // two-register permutation of the windows as four_windows leaves them,
  VETCH_VECTOR static __m512i int_field_index(std::uint64_t step) {
    const auto s = static_cast<int>(step);
    return _mm512_setr_epi32(s, 4 + s, 8 + s, 12 + s, 16 + s, 20 + s, 24 + s, 28 + s, s, 4 + s,
                             8 + s, 12 + s, 16 + s, 20 + s, 24 + s, 28 + s);
  }

  VETCH_VECTOR static IntFields int_fields(const CentralityOffsets& fields, std::uint64_t window) {
    return {window, int_field_index((fields.pdg - window) / 4),
            int_field_index((fields.ncoll - window) / 4),
            int_field_index((fields.charge - window) / 4)};
  }

  VETCH_VECTOR static __m128i load_128(const std::uint8_t* bytes) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  }

  // the windows of four records from `first` on, one per quarter,
  template <class Rows>
  VETCH_VECTOR static __m512i four_windows(const Rows& rows, int first, std::uint64_t offset) {
    __m512i v = _mm512_setzero_si512();
    v = insert_128<0>(v, load_128(rows[first] + offset));
    v = insert_128<1>(v, load_128(rows[first + 1] + offset));
    v = insert_128<2>(v, load_128(rows[first + 2] + offset));
    return insert_128<3>(v, load_128(rows[first + 3] + offset));
  }

  // and the spectators and charged particles among the first `count` of them.
  struct Kinds {
    IntMask spectators;
    IntMask charged;
  };

  template <class Rows>
  VETCH_VECTOR static Kinds kinds_from_windows(const Rows& rows, std::uint32_t count,
                                               const IntFields& f) {
    const __m512i low = four_windows(rows, 0, f.window);
    const __m512i high = four_windows(rows, 4, f.window);
    const __m512i pdg = _mm512_permutex2var_epi32(low, f.pdg, high);
    const __m512i ncoll = _mm512_permutex2var_epi32(low, f.ncoll, high);
    const __m512i charge = _mm512_permutex2var_epi32(low, f.charge, high);
    const IntMask valid = lanes_below(count);
    const IntMask nucleon = lanes_equal(valid, pdg, kProton) | lanes_equal(valid, pdg, kNeutron);
    return {_mm512_mask_cmpeq_epi32_mask(nucleon, ncoll, _mm512_setzero_si512()),
            _mm512_mask_cmpneq_epi32_mask(valid, charge, _mm512_setzero_si512())};
  }
};

}  // namespace

__attribute__((target(VETCH_VECTOR_TARGET))) std::uint32_t classify_bulk_avx512(
    const std::uint8_t* records, std::uint64_t stride, std::uint32_t n, const BulkOffsets& fields,
    const AxisCuts& y, const AxisCuts& pt, const BulkLists& out) noexcept {
  return VectorLoops<Avx512>::classify_bulk(records, stride, n, fields, y, pt, out);
}

__attribute__((target(VETCH_VECTOR_TARGET))) CentralityTally
classify_centrality_avx512(const std::uint8_t* records, std::uint64_t stride, std::uint32_t n,
                           const CentralityOffsets& fields, const AxisCuts& eta, std::int32_t* bins,
                           std::uint32_t* exact_at) noexcept {
  return VectorLoops<Avx512>::classify_centrality(records, stride, n, fields, eta, bins, exact_at);
}

__attribute__((target(VETCH_VECTOR_TARGET))) void fast_log_avx512(const double* a, const double* b,
                                                                  double* log_r, double* bound,
                                                                  std::uint32_t n) noexcept {
  VectorLoops<Avx512>::fast_log(a, b, log_r, bound, n);
}

}  // namespace vetch

#endif
