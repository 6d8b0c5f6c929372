#include "analyses/vector_kernels.hpp"

#if VETCH_X86_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "analyses/fast_log_constants.hpp"
#include "analyses/record_windows.hpp"
#include "io/bytes.hpp"

// The AVX-512 build of the particle loops: the AVX2 build's arithmetic step for
// step (the argument for identical results is in vector_kernels_x86.cpp), on
// eight lanes, with mask registers where the AVX2 build blends. getexp and
// getmant give the exponent and the significand in [1, 2) of a positive normal
// double exactly as the AVX2 build's bit operations do.

namespace vetch {

namespace {

#define VETCH_AVX512 __attribute__((target("avx512f,fma"), always_inline)) inline

using namespace fast_log;

VETCH_AVX512 __m512d splat(double v) { return _mm512_set1_pd(v); }

VETCH_AVX512 __m512d absolute(__m512d v) { return _mm512_abs_pd(v); }

// The zero-masking forms: the plain ones start from an undefined register, which
// GCC 12 reports as a use of an uninitialised value. Unoptimised builds expand
// some of them as macros that hand the mask to a builtin taking a plain char,
// which -Wsign-conversion reports for a full mask; both are the headers' doing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
VETCH_AVX512 __m512d exponent_of(__m512d x) { return _mm512_maskz_getexp_pd(0xff, x); }

VETCH_AVX512 __m512d significand_of(__m512d x) {
  return _mm512_maskz_getmant_pd(0xff, x, _MM_MANT_NORM_1_2, _MM_MANT_SIGN_zero);
}

VETCH_AVX512 __m512d square_root(__m512d x) { return _mm512_maskz_sqrt_pd(0xff, x); }

VETCH_AVX512 __m512d nearest_integer(__m512d x) {
  return _mm512_maskz_roundscale_pd(0xff, x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

VETCH_AVX512 __m512d floor_of(__m512d x) {
  return _mm512_maskz_roundscale_pd(0xff, x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}

// Two halves in one register, and a half in the lower half of a zeroed one.
VETCH_AVX512 __m512d widen(__m256d low, __m256d high) {
  return _mm512_maskz_insertf64x4(0xff, _mm512_castpd256_pd512(low), high, 1);
}

VETCH_AVX512 __m512i widen(__m256i low) {
  return _mm512_maskz_inserti64x4(0xff, _mm512_setzero_si512(), low, 0);
}

template <int kQuarter>
VETCH_AVX512 __m512i insert_128(__m512i v, __m128i part) {
  return _mm512_maskz_inserti32x4(0xffff, v, part, kQuarter);
}

// Within each 128-bit quarter: the lower (higher) doubles of a and b.
VETCH_AVX512 __m512d interleave_low(__m512d a, __m512d b) {
  return _mm512_maskz_unpacklo_pd(0xff, a, b);
}

VETCH_AVX512 __m512d interleave_high(__m512d a, __m512d b) {
  return _mm512_maskz_unpackhi_pd(0xff, a, b);
}
#pragma GCC diagnostic pop

VETCH_AVX512 __m512d fast_log_ratio(__m512d a, __m512d b) {
  __m512d k = _mm512_sub_pd(exponent_of(a), exponent_of(b));
  const __m512d ma = significand_of(a);
  __m512d mb = significand_of(b);
  const __m512d sqrt2 = splat(kSqrt2);
  const __mmask8 above = _mm512_cmp_pd_mask(ma, _mm512_mul_pd(sqrt2, mb), _CMP_GT_OQ);
  const __mmask8 below = _mm512_cmp_pd_mask(_mm512_mul_pd(sqrt2, ma), mb, _CMP_LT_OQ);
  mb = _mm512_mask_add_pd(mb, above, mb, mb);
  mb = _mm512_mask_mul_pd(mb, below, mb, splat(0.5));
  k = _mm512_mask_add_pd(k, above, k, splat(1.0));
  k = _mm512_mask_sub_pd(k, below, k, splat(1.0));
  const __m512d f = _mm512_div_pd(_mm512_sub_pd(ma, mb), _mm512_add_pd(ma, mb));
  const __m512d s = _mm512_mul_pd(f, f);
  __m512d p = splat(2.0 / 15.0);
  p = _mm512_fmadd_pd(p, s, splat(2.0 / 13.0));
  p = _mm512_fmadd_pd(p, s, splat(2.0 / 11.0));
  p = _mm512_fmadd_pd(p, s, splat(2.0 / 9.0));
  p = _mm512_fmadd_pd(p, s, splat(2.0 / 7.0));
  p = _mm512_fmadd_pd(p, s, splat(2.0 / 5.0));
  p = _mm512_fmadd_pd(p, s, splat(2.0 / 3.0));
  p = _mm512_fmadd_pd(p, s, splat(2.0));
  const __m512d log_q = _mm512_mul_pd(f, p);
  const __m512d low = _mm512_fmadd_pd(k, splat(kLn2Low), log_q);
  return _mm512_fmadd_pd(k, splat(kLn2High), low);
}

VETCH_AVX512 __mmask8 ratio_usable(__m512d a, __m512d b) {
  const __m512d smallest = splat(kSmallestNormal);
  const __m512d largest = splat(kLargest);
  __mmask8 usable = _mm512_cmp_pd_mask(a, smallest, _CMP_GE_OQ);
  usable = _mm512_mask_cmp_pd_mask(usable, a, largest, _CMP_LE_OQ);
  usable = _mm512_mask_cmp_pd_mask(usable, b, smallest, _CMP_GE_OQ);
  usable = _mm512_mask_cmp_pd_mask(usable, b, largest, _CMP_LE_OQ);
  const __m512d apart = _mm512_sub_pd(exponent_of(a), exponent_of(b));
  return _mm512_mask_cmp_pd_mask(usable, absolute(apart), splat(kExponentsApart), _CMP_LE_OQ);
}

VETCH_AVX512 __m512d log_bound(__m512d log_r) {
  return _mm512_fmadd_pd(absolute(log_r), splat(kLogRelative), splat(kLogAbsolute));
}

VETCH_AVX512 __m512d axis_code(__m512d t, __m512d margin, const AxisCuts& axis, bool exact_value) {
  const __mmask8 outside =
      _mm512_cmp_pd_mask(t, _mm512_sub_pd(splat(axis.first), margin), _CMP_LE_OQ) |
      _mm512_cmp_pd_mask(t, _mm512_add_pd(splat(axis.bins), margin), _CMP_GE_OQ);
  const __m512d nearest = nearest_integer(t);
  __mmask8 close = _mm512_cmp_pd_mask(absolute(_mm512_sub_pd(t, nearest)), margin, _CMP_LE_OQ);
  if (exact_value) close &= _mm512_cmp_pd_mask(t, _mm512_setzero_pd(), _CMP_NEQ_UQ);
  __m512d code = floor_of(t);
  code = _mm512_mask_mov_pd(code, close, splat(particle_code::kExact));
  return _mm512_mask_mov_pd(code, outside, splat(particle_code::kDropped));
}

VETCH_AVX512 __m512d axis_position(__m512d v, const AxisCuts& axis) {
  return _mm512_mul_pd(_mm512_sub_pd(v, splat(axis.lower)), splat(axis.inverse_width));
}

VETCH_AVX512 __m512d axis_margin(__m512d t, __m512d value_bound, const AxisCuts& axis) {
  const __m512d shift = _mm512_mul_pd(value_bound, splat(axis.inverse_width * 1.01));
  const __m512d rounding =
      _mm512_fmadd_pd(absolute(t), splat(kRoundingAllowance), splat(kRoundingAllowance));
  return _mm512_add_pd(shift, rounding);
}

VETCH_AVX512 __mmask8 equal_to(__m512d v, double code) {
  return _mm512_cmp_pd_mask(v, splat(code), _CMP_EQ_OQ);
}

// The eight records a group of lanes reads; records past the last one (a tail)
// repeat it, and nothing of theirs is listed or counted.
struct Lanes {
  const std::uint8_t* record[8];
};

VETCH_AVX512 Lanes lanes_of(const std::uint8_t* records, std::uint64_t stride, std::uint32_t first,
                            std::uint32_t count) {
  Lanes lanes{};
  for (std::uint32_t j = 0; j < 8; ++j) {
    lanes.record[j] = records + (first + std::min(j, count - 1)) * stride;
  }
  return lanes;
}

VETCH_AVX512 __m512d load_field(const Lanes& lanes, std::uint64_t offset) {
  double v[8];
  for (int j = 0; j < 8; ++j) std::memcpy(&v[j], lanes.record[j] + offset, sizeof(double));
  return _mm512_set_pd(v[7], v[6], v[5], v[4], v[3], v[2], v[1], v[0]);
}

VETCH_AVX512 __m256d load_256(const std::uint8_t* bytes) {
  return _mm256_loadu_pd(reinterpret_cast<const double*>(bytes));
}

// Four consecutive doubles of eight records, one load per record, transposed:
// v[k] holds the k-th double of each record.
struct Window {
  __m512d v[4];
};

VETCH_AVX512 Window load_window(const Lanes& lanes, std::uint64_t offset) {
  // Records j and j + 4 share a register: a b c d of each in one half.
  __m512d r[4];
  for (int j = 0; j < 4; ++j) {
    r[j] = widen(load_256(lanes.record[j] + offset), load_256(lanes.record[j + 4] + offset));
  }
  const __m512d low01 = interleave_low(r[0], r[1]);    // a0 a1 c0 c1 | a4 a5 c4 c5
  const __m512d high01 = interleave_high(r[0], r[1]);  // b0 b1 d0 d1 | b4 b5 d4 d5
  const __m512d low23 = interleave_low(r[2], r[3]);
  const __m512d high23 = interleave_high(r[2], r[3]);
  const __m512i first = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
  const __m512i second = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
  return {{_mm512_permutex2var_pd(low01, first, low23),
           _mm512_permutex2var_pd(high01, first, high23),
           _mm512_permutex2var_pd(low01, second, low23),
           _mm512_permutex2var_pd(high01, second, high23)}};
}

// Where a 32-bit field lies in the 16-byte windows of eight records as
// load_int_windows leaves them: lanes 0-7 of a two-register permutation.
VETCH_AVX512 __m512i int_field_index(std::uint64_t step) {
  const auto s = static_cast<int>(step);
  return _mm512_setr_epi32(s, 4 + s, 8 + s, 12 + s, 16 + s, 20 + s, 24 + s, 28 + s, s, 4 + s, 8 + s,
                           12 + s, 16 + s, 20 + s, 24 + s, 28 + s);
}

struct IntWindows {
  __m512i low;   // records 0-3
  __m512i high;  // records 4-7
};

VETCH_AVX512 __m128i load_128(const std::uint8_t* bytes) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

VETCH_AVX512 IntWindows load_int_windows(const Lanes& lanes, std::uint64_t offset) {
  IntWindows w{};
  __m512i* const halves[2] = {&w.low, &w.high};
  for (int h = 0; h < 2; ++h) {
    const std::uint8_t* const* record = lanes.record + 4 * h;
    __m512i v = _mm512_setzero_si512();
    v = insert_128<0>(v, load_128(record[0] + offset));
    v = insert_128<1>(v, load_128(record[1] + offset));
    v = insert_128<2>(v, load_128(record[2] + offset));
    *halves[h] = insert_128<3>(v, load_128(record[3] + offset));
  }
  return w;
}

// The codes of eight lanes as 32-bit integers, in the lower half.
VETCH_AVX512 __m512i integer_codes(__m512d codes) {
  return widen(_mm512_maskz_cvtpd_epi32(0xff, codes));
}

// Writes the lanes of v that `keep` selects to out, in order, as a whole vector
// (out must have room for kListSlack entries); returns how many it selected.
VETCH_AVX512 std::uint32_t compress_to(std::int32_t* out, __mmask16 keep, __m512i v) {
  _mm512_storeu_si512(out, _mm512_maskz_compress_epi32(keep, v));
  return static_cast<std::uint32_t>(__builtin_popcount(keep));
}

VETCH_AVX512 __mmask16 lanes_below(std::uint32_t count) {
  return static_cast<__mmask16>((1U << count) - 1U);
}

struct HalfLog {
  __m512d value;
  __m512d bound;
  __mmask8 usable;
};

VETCH_AVX512 HalfLog half_log_ratio(__m512d a, __m512d b) {
  const __m512d sum = _mm512_add_pd(a, b);
  const __m512d difference = _mm512_sub_pd(a, b);
  const __mmask8 usable = ratio_usable(sum, difference);
  const __m512d one = splat(1.0);
  const __m512d log_r = fast_log_ratio(_mm512_mask_mov_pd(one, usable, sum),
                                       _mm512_mask_mov_pd(one, usable, difference));
  const __m512d half = splat(0.5);
  return {_mm512_mul_pd(half, log_r), _mm512_mul_pd(half, log_bound(log_r)), usable};
}

}  // namespace

namespace {

template <bool kFollowEnergy>
VETCH_AVX512 __m512d bulk_codes(const Lanes& lanes, const MomentumOffsets& fields,
                                const AxisCuts& y_axis, const AxisCuts& pt_axis) {
  __m512d e, px, py, pz;
  if constexpr (kFollowEnergy) {
    const Window w = load_window(lanes, fields.e);
    e = w.v[0], px = w.v[1], py = w.v[2], pz = w.v[3];
  } else {
    e = load_field(lanes, fields.e), px = load_field(lanes, fields.px);
    py = load_field(lanes, fields.py), pz = load_field(lanes, fields.pz);
  }
  const __mmask8 skipped = _mm512_cmp_pd_mask(e, absolute(pz), _CMP_LE_OQ);
  const HalfLog y = half_log_ratio(e, pz);
  const __m512d ty = axis_position(y.value, y_axis);
  const __m512d y_code = axis_code(ty, axis_margin(ty, y.bound, y_axis), y_axis, false);
  const __m512d pt = square_root(_mm512_fmadd_pd(px, px, _mm512_mul_pd(py, py)));
  const __m512d tpt = axis_position(pt, pt_axis);
  const __m512d pt_code =
      axis_code(tpt, axis_margin(tpt, _mm512_setzero_pd(), pt_axis), pt_axis, true);
  const __mmask8 finite = y.usable & _mm512_cmp_pd_mask(absolute(tpt), splat(kLargest), _CMP_LE_OQ);
  // Precedence as in the AVX2 build.
  __m512d code = _mm512_fmadd_pd(pt_code, splat(y_axis.bins), y_code);
  code = _mm512_mask_mov_pd(
      code,
      equal_to(y_code, particle_code::kLookupOnly) | equal_to(pt_code, particle_code::kLookupOnly),
      splat(particle_code::kLookupOnly));
  code = _mm512_mask_mov_pd(
      code, equal_to(y_code, particle_code::kExact) | equal_to(pt_code, particle_code::kExact),
      splat(particle_code::kExact));
  code = _mm512_mask_mov_pd(
      code, equal_to(y_code, particle_code::kDropped) | equal_to(pt_code, particle_code::kDropped),
      splat(particle_code::kDropped));
  code = _mm512_mask_mov_pd(splat(particle_code::kExact), finite, code);
  return _mm512_mask_mov_pd(code, skipped, splat(particle_code::kDropped));
}

template <bool kFollowEnergy>
VETCH_AVX512 std::uint32_t classify_bulk(const std::uint8_t* records, std::uint64_t stride,
                                         std::uint32_t n, const MomentumOffsets& fields,
                                         const AxisCuts& y_axis, const AxisCuts& pt_axis,
                                         std::uint32_t* kept_at, std::int32_t* codes) {
  const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0);
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < n; i += 8) {
    const std::uint32_t count = std::min<std::uint32_t>(8, n - i);
    const Lanes lanes = lanes_of(records, stride, i, count);
    const __m512i code = integer_codes(bulk_codes<kFollowEnergy>(lanes, fields, y_axis, pt_axis));
    const __mmask16 keep = _mm512_mask_cmpneq_epi32_mask(
        lanes_below(count), code, _mm512_set1_epi32(particle_code::kDropped));
    const __m512i index = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(i)), iota);
    compress_to(reinterpret_cast<std::int32_t*>(kept_at + kept), keep, index);
    kept += compress_to(codes + kept, keep, code);
  }
  return kept;
}

template <bool kWindow>
VETCH_AVX512 __m512d eta_codes(const Lanes& lanes, const MomentumOffsets& fields,
                               const AxisCuts& eta_axis) {
  __m512d px, py, pz;
  if constexpr (kWindow) {
    const Window w = load_window(lanes, fields.px);
    px = w.v[0], py = w.v[1], pz = w.v[2];
  } else {
    px = load_field(lanes, fields.px), py = load_field(lanes, fields.py);
    pz = load_field(lanes, fields.pz);
  }
  const __m512d p =
      square_root(_mm512_fmadd_pd(pz, pz, _mm512_fmadd_pd(px, px, _mm512_mul_pd(py, py))));
  const __mmask8 on_axis = _mm512_cmp_pd_mask(p, absolute(pz), _CMP_LE_OQ);
  const HalfLog eta = half_log_ratio(p, pz);
  const __m512d t = axis_position(eta.value, eta_axis);
  __m512d code = axis_code(t, axis_margin(t, eta.bound, eta_axis), eta_axis, false);
  code = _mm512_mask_mov_pd(splat(particle_code::kExact), eta.usable, code);
  return _mm512_mask_mov_pd(code, on_axis, splat(particle_code::kDropped));
}

constexpr std::int32_t kProton = 2212;
constexpr std::int32_t kNeutron = 2112;

// Spectators and charged particles among the first `count` of eight records.
struct Kinds {
  __mmask16 spectators;
  __mmask16 charged;
};

VETCH_AVX512 Kinds kinds_lane_by_lane(const Lanes& lanes, std::uint32_t count,
                                      const CentralityOffsets& fields) {
  std::uint32_t spectators = 0, charged = 0;
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::uint8_t* const record = lanes.record[j];
    const std::int32_t pdg = load_i32(record + fields.pdg);
    const bool nucleon = (pdg == kProton) | (pdg == kNeutron);
    spectators |= static_cast<std::uint32_t>(nucleon & (load_i32(record + fields.ncoll) == 0)) << j;
    charged |= static_cast<std::uint32_t>(load_i32(record + fields.charge) != 0) << j;
  }
  return {static_cast<__mmask16>(spectators), static_cast<__mmask16>(charged)};
}

// The permutations that pick each field out of load_int_windows' registers.
struct IntFields {
  std::uint64_t window;
  __m512i pdg;
  __m512i ncoll;
  __m512i charge;
};

VETCH_AVX512 Kinds kinds_from_windows(const Lanes& lanes, std::uint32_t count, const IntFields& f) {
  const IntWindows w = load_int_windows(lanes, f.window);
  const __m512i pdg = _mm512_permutex2var_epi32(w.low, f.pdg, w.high);
  const __m512i ncoll = _mm512_permutex2var_epi32(w.low, f.ncoll, w.high);
  const __m512i charge = _mm512_permutex2var_epi32(w.low, f.charge, w.high);
  const __mmask16 valid = lanes_below(count);
  const __mmask16 nucleon = _mm512_mask_cmpeq_epi32_mask(valid, pdg, _mm512_set1_epi32(kProton)) |
                            _mm512_mask_cmpeq_epi32_mask(valid, pdg, _mm512_set1_epi32(kNeutron));
  return {_mm512_mask_cmpeq_epi32_mask(nucleon, ncoll, _mm512_setzero_si512()),
          _mm512_mask_cmpneq_epi32_mask(valid, charge, _mm512_setzero_si512())};
}

template <bool kMomentumWindow, bool kIntWindow>
VETCH_AVX512 CentralityTally classify_centrality(const std::uint8_t* records, std::uint64_t stride,
                                                 std::uint32_t n, const CentralityOffsets& fields,
                                                 const AxisCuts& eta_axis, std::int32_t* bins,
                                                 std::uint32_t* exact_at) {
  IntFields int_fields{};
  if constexpr (kIntWindow) {
    const std::uint64_t window = *int_window(fields, stride);
    int_fields = {window, int_field_index((fields.pdg - window) / 4),
                  int_field_index((fields.ncoll - window) / 4),
                  int_field_index((fields.charge - window) / 4)};
  }
  const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0);
  CentralityTally tally;
  for (std::uint32_t i = 0; i < n; i += 8) {
    const std::uint32_t count = std::min<std::uint32_t>(8, n - i);
    const Lanes lanes = lanes_of(records, stride, i, count);
    const Kinds kinds = kIntWindow ? kinds_from_windows(lanes, count, int_fields)
                                   : kinds_lane_by_lane(lanes, count, fields);
    tally.spectators += static_cast<std::uint32_t>(__builtin_popcount(kinds.spectators));
    if (kinds.charged == 0) continue;
    tally.charged += static_cast<std::uint32_t>(__builtin_popcount(kinds.charged));
    const __m512i code = integer_codes(eta_codes<kMomentumWindow>(lanes, fields.momenta, eta_axis));
    const __mmask16 binned =
        _mm512_mask_cmpge_epi32_mask(kinds.charged, code, _mm512_setzero_si512());
    tally.binned += compress_to(bins + tally.binned, binned, code);
    const __mmask16 exact =
        _mm512_mask_cmpeq_epi32_mask(kinds.charged, code, _mm512_set1_epi32(particle_code::kExact));
    if (exact != 0) {
      const __m512i index = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(i)), iota);
      tally.exact +=
          compress_to(reinterpret_cast<std::int32_t*>(exact_at + tally.exact), exact, index);
    }
  }
  return tally;
}

}  // namespace

__attribute__((target("avx512f,fma"))) std::uint32_t classify_bulk_avx512(
    const std::uint8_t* records, std::uint64_t stride, std::uint32_t n,
    const MomentumOffsets& fields, const AxisCuts& y, const AxisCuts& pt, std::uint32_t* kept_at,
    std::int32_t* codes) noexcept {
  return momenta_follow_energy(fields)
             ? classify_bulk<true>(records, stride, n, fields, y, pt, kept_at, codes)
             : classify_bulk<false>(records, stride, n, fields, y, pt, kept_at, codes);
}

__attribute__((target("avx512f,fma"))) CentralityTally classify_centrality_avx512(
    const std::uint8_t* records, std::uint64_t stride, std::uint32_t n,
    const CentralityOffsets& fields, const AxisCuts& eta, std::int32_t* bins,
    std::uint32_t* exact_at) noexcept {
  const bool momenta = momenta_in_window(fields.momenta, stride);
  const bool ints = int_window(fields, stride).has_value();
  if (momenta && ints)
    return classify_centrality<true, true>(records, stride, n, fields, eta, bins, exact_at);
  if (momenta)
    return classify_centrality<true, false>(records, stride, n, fields, eta, bins, exact_at);
  if (ints)
    return classify_centrality<false, true>(records, stride, n, fields, eta, bins, exact_at);
  return classify_centrality<false, false>(records, stride, n, fields, eta, bins, exact_at);
}

__attribute__((target("avx512f,fma"))) void fast_log_avx512(const double* a, const double* b,
                                                            double* log_r, double* bound,
                                                            std::uint32_t n) noexcept {
  for (std::uint32_t i = 0; i + 8 <= n; i += 8) {
    const __m512d value = fast_log_ratio(_mm512_loadu_pd(a + i), _mm512_loadu_pd(b + i));
    _mm512_storeu_pd(log_r + i, value);
    _mm512_storeu_pd(bound + i, log_bound(value));
  }
}

}  // namespace vetch

#endif
