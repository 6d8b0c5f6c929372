#include "analyses/vector_kernels.hpp"

#if VETCH_X86_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "analyses/decision_margin.hpp"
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
  // Estrin's scheme: four pairs, then two levels, so that the polynomial takes
  // three multiply-adds after s^2 on the way to the result rather than eight.
  const __m512d s2 = _mm512_mul_pd(s, s);
  const __m512d s4 = _mm512_mul_pd(s2, s2);
  const __m512d p01 = _mm512_fmadd_pd(splat(2.0 / 3.0), s, splat(2.0));
  const __m512d p23 = _mm512_fmadd_pd(splat(2.0 / 7.0), s, splat(2.0 / 5.0));
  const __m512d p45 = _mm512_fmadd_pd(splat(2.0 / 11.0), s, splat(2.0 / 9.0));
  const __m512d p67 = _mm512_fmadd_pd(splat(2.0 / 15.0), s, splat(2.0 / 13.0));
  const __m512d p =
      _mm512_fmadd_pd(_mm512_fmadd_pd(p67, s2, p45), s4, _mm512_fmadd_pd(p23, s2, p01));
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

// One axis's decision on eight positions t: floor(t), and where t is surely
// outside the range, or within the margin of an integer (where the loop does not
// decide). For a value computed exactly as in the loop (`exact_value`), t = 0
// means v == lower, bin 0 with no doubt: transverse momenta along the beam.
struct AxisDecision {
  __m512d floor;
  __mmask8 outside;
  __mmask8 close;
};

VETCH_AVX512 AxisDecision decide(__m512d t, const AxisLimits& limits, bool exact_value) {
  const __mmask8 outside = _mm512_cmp_pd_mask(t, splat(limits.below), _CMP_LE_OQ) |
                           _mm512_cmp_pd_mask(t, splat(limits.above), _CMP_GE_OQ);
  const __m512d floor = floor_of(t);
  const __m512d fraction = _mm512_sub_pd(t, floor);  // exact
  __mmask8 close = _mm512_cmp_pd_mask(fraction, splat(limits.margin), _CMP_LE_OQ) |
                   _mm512_cmp_pd_mask(fraction, splat(1.0 - limits.margin), _CMP_GE_OQ);
  if (exact_value) close &= _mm512_cmp_pd_mask(t, _mm512_setzero_pd(), _CMP_NEQ_UQ);
  return {floor, outside, close};
}

VETCH_AVX512 __m512d axis_position(__m512d v, const AxisCuts& axis) {
  return _mm512_mul_pd(_mm512_sub_pd(v, splat(axis.lower)), splat(axis.inverse_width));
}

// The eight records a group of lanes reads, three ways: consecutive ones, listed
// ones (eight indices), and the last few of a block, whose missing lanes repeat
// its last record (nothing of theirs is listed or counted). Each load forms its
// address in scalar registers: the vector ports are what limits these loops.
struct Consecutive {
  const std::uint8_t* first;
  std::uint64_t stride;
  const std::uint8_t* operator[](int j) const noexcept {
    return first + static_cast<std::uint64_t>(j) * stride;
  }
};

struct Listed {
  const std::uint8_t* records;
  std::uint64_t stride;
  const std::uint32_t* which;
  const std::uint8_t* operator[](int j) const noexcept { return records + which[j] * stride; }
};

struct Tail {
  const std::uint8_t* record[8];
  const std::uint8_t* operator[](int j) const noexcept { return record[j]; }
};

inline Tail tail_of(const std::uint8_t* records, std::uint64_t stride, std::uint32_t first,
                    std::uint32_t count) noexcept {
  Tail tail{};
  for (std::uint32_t j = 0; j < 8; ++j)
    tail.record[j] = records + (first + std::min(j, count - 1)) * stride;
  return tail;
}

template <class Rows>
VETCH_AVX512 __m512d load_field(const Rows& rows, std::uint64_t offset) {
  double v[8];
  for (int j = 0; j < 8; ++j) std::memcpy(&v[j], rows[j] + offset, sizeof(double));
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

template <class Rows>
VETCH_AVX512 Window load_window(const Rows& rows, std::uint64_t offset) {
  // Records j and j + 4 share a register: a b c d of each in one half.
  __m512d r[4];
  for (int j = 0; j < 4; ++j) {
    r[j] = widen(load_256(rows[j] + offset), load_256(rows[j + 4] + offset));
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

template <class Rows>
VETCH_AVX512 __m512i four_windows(const Rows& rows, int first, std::uint64_t offset) {
  __m512i v = _mm512_setzero_si512();
  v = insert_128<0>(v, load_128(rows[first] + offset));
  v = insert_128<1>(v, load_128(rows[first + 1] + offset));
  v = insert_128<2>(v, load_128(rows[first + 2] + offset));
  return insert_128<3>(v, load_128(rows[first + 3] + offset));
}

template <class Rows>
VETCH_AVX512 IntWindows load_int_windows(const Rows& rows, std::uint64_t offset) {
  return {four_windows(rows, 0, offset), four_windows(rows, 4, offset)};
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

// first + j in lane j of the lower eight lanes.
VETCH_AVX512 __m512i lane_indices(std::uint32_t first) {
  return _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(first)),
                          _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0));
}

VETCH_AVX512 __mmask16 lanes_below(std::uint32_t count) {
  return static_cast<__mmask16>((1U << count) - 1U);
}

// 0.5 * log((a + b) / (a - b)) from fast_log_ratio, and where it may be used
// (elsewhere the value is meaningless, and the loops set the code to kExact).
struct HalfLog {
  __m512d value;
  __mmask8 usable;
};

VETCH_AVX512 HalfLog half_log_ratio(__m512d a, __m512d b) {
  const __m512d sum = _mm512_add_pd(a, b);
  const __m512d difference = _mm512_sub_pd(a, b);
  return {_mm512_mul_pd(splat(0.5), fast_log_ratio(sum, difference)),
          ratio_usable(sum, difference)};
}

template <bool kFollowEnergy, class Rows>
VETCH_AVX512 __m512d bulk_codes(const Rows& rows, const MomentumOffsets& fields,
                                const AxisCuts& y_axis, const AxisLimits& y_limits,
                                const AxisCuts& pt_axis, const AxisLimits& pt_limits) {
  __m512d e, px, py, pz;
  if constexpr (kFollowEnergy) {
    const Window w = load_window(rows, fields.e);
    e = w.v[0], px = w.v[1], py = w.v[2], pz = w.v[3];
  } else {
    e = load_field(rows, fields.e), px = load_field(rows, fields.px);
    py = load_field(rows, fields.py), pz = load_field(rows, fields.pz);
  }
  const __mmask8 skipped = _mm512_cmp_pd_mask(e, absolute(pz), _CMP_LE_OQ);
  const HalfLog y = half_log_ratio(e, pz);
  const __m512d ty = axis_position(y.value, y_axis);
  const AxisDecision y_at = decide(ty, y_limits, false);
  const __m512d pt = square_root(_mm512_fmadd_pd(px, px, _mm512_mul_pd(py, py)));
  const __m512d tpt = axis_position(pt, pt_axis);
  const AxisDecision pt_at = decide(tpt, pt_limits, true);
  const __mmask8 finite = y.usable & _mm512_cmp_pd_mask(absolute(tpt), splat(kLargest), _CMP_LE_OQ);
  // Precedence as in the portable loop: E <= |pz| first, then values no test can
  // take, then a surely dropped axis whatever the other is, then an undecided
  // one; otherwise a lookup without a count (an axis a bin below its range, that
  // is floor(t) = -1), or a count.
  __m512d code = _mm512_fmadd_pd(pt_at.floor, splat(y_axis.bins), y_at.floor);
  const __m512d below_range = splat(particle_code::kLookupOnly);
  code = _mm512_mask_mov_pd(code,
                            _mm512_cmp_pd_mask(y_at.floor, below_range, _CMP_EQ_OQ) |
                                _mm512_cmp_pd_mask(pt_at.floor, below_range, _CMP_EQ_OQ),
                            splat(particle_code::kLookupOnly));
  code = _mm512_mask_mov_pd(code, y_at.close | pt_at.close, splat(particle_code::kExact));
  code = _mm512_mask_mov_pd(code, y_at.outside | pt_at.outside, splat(particle_code::kDropped));
  code = _mm512_mask_mov_pd(splat(particle_code::kExact), finite, code);
  return _mm512_mask_mov_pd(code, skipped, splat(particle_code::kDropped));
}

// Lists the first `count` of eight particles unless dropped; returns how many.
template <bool kFollowEnergy, class Rows>
VETCH_AVX512 std::uint32_t list_bulk(const Rows& rows, std::uint32_t first, std::uint32_t count,
                                     const BulkOffsets& fields, const AxisCuts& y_axis,
                                     const AxisLimits& y_limits, const AxisCuts& pt_axis,
                                     const AxisLimits& pt_limits, const BulkLists& out) {
  // Read as scalars, into scalar registers: the vector ports are busy enough.
  for (int j = 0; j < 8; ++j)
    out.pdgs[first + static_cast<std::uint32_t>(j)] = load_i32(rows[j] + fields.pdg);
  const __m512i code = integer_codes(
      bulk_codes<kFollowEnergy>(rows, fields.momenta, y_axis, y_limits, pt_axis, pt_limits));
  const __mmask16 keep = _mm512_mask_cmpneq_epi32_mask(lanes_below(count), code,
                                                       _mm512_set1_epi32(particle_code::kDropped));
  compress_to(reinterpret_cast<std::int32_t*>(out.kept_at), keep, lane_indices(first));
  return compress_to(out.codes, keep, code);
}

template <bool kFollowEnergy>
VETCH_AVX512 std::uint32_t classify_bulk(const std::uint8_t* records, std::uint64_t stride,
                                         std::uint32_t n, const BulkOffsets& fields,
                                         const AxisCuts& y_axis, const AxisCuts& pt_axis,
                                         const BulkLists& out) {
  const AxisLimits y_limits = axis_limits(y_axis, true);
  const AxisLimits pt_limits = axis_limits(pt_axis, false);
  std::uint32_t kept = 0;
  std::uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    kept += list_bulk<kFollowEnergy>(Consecutive{records + i * stride, stride}, i, 8, fields,
                                     y_axis, y_limits, pt_axis, pt_limits,
                                     BulkLists{out.kept_at + kept, out.codes + kept, out.pdgs});
  }
  if (i < n) {
    kept += list_bulk<kFollowEnergy>(tail_of(records, stride, i, n - i), i, n - i, fields, y_axis,
                                     y_limits, pt_axis, pt_limits,
                                     BulkLists{out.kept_at + kept, out.codes + kept, out.pdgs});
  }
  return kept;
}

template <bool kWindow, class Rows>
VETCH_AVX512 __m512d eta_codes(const Rows& rows, const MomentumOffsets& fields,
                               const AxisCuts& eta_axis, const AxisLimits& eta_limits) {
  __m512d px, py, pz;
  if constexpr (kWindow) {
    const Window w = load_window(rows, fields.px);
    px = w.v[0], py = w.v[1], pz = w.v[2];
  } else {
    px = load_field(rows, fields.px), py = load_field(rows, fields.py);
    pz = load_field(rows, fields.pz);
  }
  const __m512d p =
      square_root(_mm512_fmadd_pd(pz, pz, _mm512_fmadd_pd(px, px, _mm512_mul_pd(py, py))));
  const __mmask8 on_axis = _mm512_cmp_pd_mask(p, absolute(pz), _CMP_LE_OQ);
  const HalfLog eta = half_log_ratio(p, pz);
  const AxisDecision at = decide(axis_position(eta.value, eta_axis), eta_limits, false);
  __m512d code = _mm512_mask_mov_pd(at.floor, at.close, splat(particle_code::kExact));
  code = _mm512_mask_mov_pd(code, at.outside, splat(particle_code::kDropped));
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

template <class Rows>
VETCH_AVX512 Kinds kinds_lane_by_lane(const Rows& rows, std::uint32_t count,
                                      const CentralityOffsets& fields) {
  std::uint32_t spectators = 0, charged = 0;
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::uint8_t* const record = rows[static_cast<int>(j)];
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

template <class Rows>
VETCH_AVX512 Kinds kinds_from_windows(const Rows& rows, std::uint32_t count, const IntFields& f) {
  const IntWindows w = load_int_windows(rows, f.window);
  const __m512i pdg = _mm512_permutex2var_epi32(w.low, f.pdg, w.high);
  const __m512i ncoll = _mm512_permutex2var_epi32(w.low, f.ncoll, w.high);
  const __m512i charge = _mm512_permutex2var_epi32(w.low, f.charge, w.high);
  const __mmask16 valid = lanes_below(count);
  const __mmask16 nucleon = _mm512_mask_cmpeq_epi32_mask(valid, pdg, _mm512_set1_epi32(kProton)) |
                            _mm512_mask_cmpeq_epi32_mask(valid, pdg, _mm512_set1_epi32(kNeutron));
  return {_mm512_mask_cmpeq_epi32_mask(nucleon, ncoll, _mm512_setzero_si512()),
          _mm512_mask_cmpneq_epi32_mask(valid, charge, _mm512_setzero_si512())};
}

template <bool kIntWindow, class Rows>
VETCH_AVX512 Kinds kinds_of(const Rows& rows, std::uint32_t count, const CentralityOffsets& fields,
                            const IntFields& int_fields) {
  if constexpr (kIntWindow) return kinds_from_windows(rows, count, int_fields);
  return kinds_lane_by_lane(rows, count, fields);
}

// The records a centrality kernel takes at a time: the charged ones among them
// are listed on the stack.
constexpr std::uint32_t kCentralityPart = 256;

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
  const AxisLimits eta_limits = axis_limits(eta_axis, true);
  CentralityTally tally;
  std::uint32_t charged_at[kCentralityPart + kListSlack];
  for (std::uint32_t part = 0; part < n; part += kCentralityPart) {
    const std::uint32_t end = part + std::min(kCentralityPart, n - part);
    // Spectators counted and charged particles listed, eight records at a time,
    std::uint32_t charged = 0;
    for (std::uint32_t i = part; i < end; i += 8) {
      const std::uint32_t count = std::min<std::uint32_t>(8, end - i);
      const Kinds kinds =
          count == 8
              ? kinds_of<kIntWindow>(Consecutive{records + i * stride, stride}, 8, fields,
                                     int_fields)
              : kinds_of<kIntWindow>(tail_of(records, stride, i, count), count, fields, int_fields);
      tally.spectators += static_cast<std::uint32_t>(__builtin_popcount(kinds.spectators));
      charged += compress_to(reinterpret_cast<std::int32_t*>(charged_at + charged), kinds.charged,
                             lane_indices(i));
    }
    tally.charged += charged;
    if (charged == 0) continue;
    // then the pseudorapidity of the charged ones only, the list padded to whole
    // groups with its last entry.
    for (std::uint32_t j = 0; j < 8; ++j) charged_at[charged + j] = charged_at[charged - 1];
    for (std::uint32_t k = 0; k < charged; k += 8) {
      const std::uint32_t count = std::min<std::uint32_t>(8, charged - k);
      const __m512i code = integer_codes(eta_codes<kMomentumWindow>(
          Listed{records, stride, charged_at + k}, fields.momenta, eta_axis, eta_limits));
      const __mmask16 valid = lanes_below(count);
      const __mmask16 binned = _mm512_mask_cmpge_epi32_mask(valid, code, _mm512_setzero_si512());
      tally.binned += compress_to(bins + tally.binned, binned, code);
      const __mmask16 exact =
          _mm512_mask_cmpeq_epi32_mask(valid, code, _mm512_set1_epi32(particle_code::kExact));
      if (exact != 0) {
        const __m512i index = _mm512_loadu_si512(charged_at + k);
        tally.exact +=
            compress_to(reinterpret_cast<std::int32_t*>(exact_at + tally.exact), exact, index);
      }
    }
  }
  return tally;
}

}  // namespace

__attribute__((target("avx512f,fma"))) std::uint32_t classify_bulk_avx512(
    const std::uint8_t* records, std::uint64_t stride, std::uint32_t n, const BulkOffsets& fields,
    const AxisCuts& y, const AxisCuts& pt, const BulkLists& out) noexcept {
  return momenta_follow_energy(fields.momenta)
             ? classify_bulk<true>(records, stride, n, fields, y, pt, out)
             : classify_bulk<false>(records, stride, n, fields, y, pt, out);
}

// clang-format off: the return type stays with the name, as in the other kernels here
__attribute__((target("avx512f,fma"))) CentralityTally classify_centrality_avx512(
    const std::uint8_t* records, std::uint64_t stride, std::uint32_t n,
    const CentralityOffsets& fields, const AxisCuts& eta, std::int32_t* bins,
    std::uint32_t* exact_at) noexcept {
  // clang-format on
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
