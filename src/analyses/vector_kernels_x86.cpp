#include "analyses/decision_margin.hpp"
#include "analyses/fast_log_constants.hpp"
#include "analyses/record_windows.hpp"
#include "analyses/vector_kernels.hpp"
#include "io/bytes.hpp"

#if VETCH_X86_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

// Why the vector build gives the same histograms as the portable one.
//
// Additions, products, quotients, square roots and fused multiply-adds round
// correctly in vector registers exactly as in scalar ones, so every momentum,
// transverse momentum, and the sum a + b and difference a - b of a logarithm's
// argument r = (a + b) / (a - b), are bit for bit the portable values. Only the
// logarithm differs: the portable build calls the C library's `log` of r, the
// vector build computes L = fast_log_ratio(a + b, a - b) with a bound B(L) on
// |L - log(r)| (derivation at fast_log_ratio). Rapidity and pseudorapidity are
// 0.5 * log, exact in both, so they lie within B/2 of each other.
//
// Every decision a loop takes on a value v is a test on t = (v - lower) * inverse
// or q = (v - lower) / width against an integer: the quick tests (-1 < t < bins),
// the range tests (v >= lower is q >= 0; v < upper is q < about bins) and the bin
// trunc(q). Correctly rounded subtraction, product and quotient are monotonic, so
// t and q only move by what the difference of the inputs moves them plus a few
// rounding errors of t: |t_vector - t_portable| and |t_vector - q_portable| are
// at most inverse * B/2 * (1 + 4u) + 5u * (|t| + 1), u = 2^-53. The vector build
// decides a particle only when its t lies farther than a margin M, well above
// that, from every integer between first and bins; then all tests come out as in
// the portable build. M is that bound's largest value over the positions a
// decision can hang on, one per axis (decision_margin.hpp). Particles within M of an integer (and
// those whose sum or difference is no positive normal double, or whose quotient would not be one)
// get the code kExact, and the loop runs the portable code for them. With the
// bound below, M is about 5e-13 in units of bins: about one particle in 10^12 per
// edge takes that way.

namespace vetch {

namespace {

#define VETCH_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

using namespace fast_log;

// The exponent of a positive normal x, as a double, and its significand in [1, 2).
VETCH_AVX2 __m256d exponent_of(__m256d x) {
  const __m256i exponent = _mm256_srli_epi64(_mm256_castpd_si256(x), 52);
  return _mm256_sub_pd(
      _mm256_castsi256_pd(_mm256_or_si256(exponent, _mm256_set1_epi64x(0x4330000000000000))),
      _mm256_set1_pd(kExponentBias));
}

VETCH_AVX2 __m256d significand_of(__m256d x) {
  return _mm256_castsi256_pd(_mm256_or_si256(
      _mm256_and_si256(_mm256_castpd_si256(x), _mm256_set1_epi64x(0x000fffffffffffff)),
      _mm256_set1_epi64x(0x3ff0000000000000)));
}

// L, close to log(r) for r = fl(a / b), from a and b themselves, with one
// division rather than two (the quotient r is never formed). a and b must be
// positive normal doubles with exponents at most 1000 apart, so that r is one too.
VETCH_AVX2 __m256d fast_log_ratio(__m256d a, __m256d b) {
  // Error bound. a = 2^ka * ma, b = 2^kb * mb, ma and mb in [1, 2); mb is scaled
  // by 2, 1 or 1/2 (exactly) so that q = ma / mb lies in [sqrt(2)/2, sqrt(2)]
  // (up to the rounding of the comparison, 2u), and k = ka - kb + the scaling:
  //   f = (ma - mb) / (ma + mb) = (q - 1) / (q + 1), |f| <= 0.17158: ma - mb is
  //     exact (Sterbenz), so the computed f has relative error <= 2u.
  //   log(q) = 2 atanh(f) = f * (2 + 2/3 f^2 + ... + 2/15 f^14) + R,
  //     |R| <= 2 |f|^17 / 17 / (1 - f^2) < 1.18e-14. The polynomial in s = f^2
  //     (<= 0.0295, computed within 5u) is evaluated by Estrin's scheme with
  //     fused multiply-adds: every term is positive, so each level adds at most
  //     u to the relative error of the leading pair, and the higher terms,
  //     damped by s^2 and s^4, add under 0.01u: within 3.1u relatively; the
  //     product adds u: log(q) within 6.5u * 0.347 + 1.18e-14 < 1.21e-14.
  //   k * kLn2High is exact; k * kLn2Low + log(q) rounds once (<= 0.35u), the
  //     final sum once (<= u |L|).
  //   log(r) differs from log(a / b) by the rounding of the quotient, <= u.
  // So |L - log(r)| <= 1.23e-14 + 1.1e-16 |L|. The C library's `log` is within
  // 1 ulp (2u |L|) in glibc and musl; allowing 4 ulp for any other, the two
  // differ by at most 1.23e-14 + 9e-16 |L|, and B = 2^-44 + 2^-47 |L|
  // (5.7e-14 + 7.1e-15 |L|) holds that with a margin of 4.5 and more.
  __m256d k = _mm256_sub_pd(exponent_of(a), exponent_of(b));
  const __m256d ma = significand_of(a);
  __m256d mb = significand_of(b);
  const __m256d sqrt2 = _mm256_set1_pd(kSqrt2);
  const __m256d above = _mm256_cmp_pd(ma, _mm256_mul_pd(sqrt2, mb), _CMP_GT_OQ);
  const __m256d below = _mm256_cmp_pd(_mm256_mul_pd(sqrt2, ma), mb, _CMP_LT_OQ);
  mb = _mm256_blendv_pd(mb, _mm256_add_pd(mb, mb), above);
  mb = _mm256_blendv_pd(mb, _mm256_mul_pd(mb, _mm256_set1_pd(0.5)), below);
  k = _mm256_add_pd(k, _mm256_and_pd(above, _mm256_set1_pd(1.0)));
  k = _mm256_sub_pd(k, _mm256_and_pd(below, _mm256_set1_pd(1.0)));
  const __m256d f = _mm256_div_pd(_mm256_sub_pd(ma, mb), _mm256_add_pd(ma, mb));
  const __m256d s = _mm256_mul_pd(f, f);
  // Estrin's scheme: four pairs, then two levels, so that the polynomial takes
  // three multiply-adds after s^2 on the way to the result rather than eight.
  const __m256d s2 = _mm256_mul_pd(s, s);
  const __m256d s4 = _mm256_mul_pd(s2, s2);
  const __m256d p01 = _mm256_fmadd_pd(_mm256_set1_pd(2.0 / 3.0), s, _mm256_set1_pd(2.0));
  const __m256d p23 = _mm256_fmadd_pd(_mm256_set1_pd(2.0 / 7.0), s, _mm256_set1_pd(2.0 / 5.0));
  const __m256d p45 = _mm256_fmadd_pd(_mm256_set1_pd(2.0 / 11.0), s, _mm256_set1_pd(2.0 / 9.0));
  const __m256d p67 = _mm256_fmadd_pd(_mm256_set1_pd(2.0 / 15.0), s, _mm256_set1_pd(2.0 / 13.0));
  const __m256d p =
      _mm256_fmadd_pd(_mm256_fmadd_pd(p67, s2, p45), s4, _mm256_fmadd_pd(p23, s2, p01));
  const __m256d log_q = _mm256_mul_pd(f, p);
  const __m256d low = _mm256_fmadd_pd(k, _mm256_set1_pd(kLn2Low), log_q);
  return _mm256_fmadd_pd(k, _mm256_set1_pd(kLn2High), low);
}

// True where a and b can go to fast_log_ratio: positive normal doubles (not NaN,
// zero, subnormal or infinite) with exponents at most 1000 apart.
VETCH_AVX2 __m256d ratio_usable(__m256d a, __m256d b) {
  const __m256d smallest = _mm256_set1_pd(kSmallestNormal);
  const __m256d largest = _mm256_set1_pd(kLargest);
  const __m256d normal = _mm256_and_pd(
      _mm256_and_pd(_mm256_cmp_pd(a, smallest, _CMP_GE_OQ), _mm256_cmp_pd(a, largest, _CMP_LE_OQ)),
      _mm256_and_pd(_mm256_cmp_pd(b, smallest, _CMP_GE_OQ), _mm256_cmp_pd(b, largest, _CMP_LE_OQ)));
  const __m256d apart = _mm256_sub_pd(exponent_of(a), exponent_of(b));
  const __m256d near = _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), apart),
                                     _mm256_set1_pd(kExponentsApart), _CMP_LE_OQ);
  return _mm256_and_pd(normal, near);
}

VETCH_AVX2 __m256d absolute(__m256d v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }

VETCH_AVX2 __m256d log_bound(__m256d log_r) {
  return _mm256_fmadd_pd(absolute(log_r), _mm256_set1_pd(kLogRelative),
                         _mm256_set1_pd(kLogAbsolute));
}

// One axis's decision on four positions t: floor(t), and where t is surely
// outside the range, or within the margin of an integer (where the loop does not
// decide). For a value computed exactly as in the loop (`exact_value`), t = 0
// means v == lower, bin 0 with no doubt: transverse momenta along the beam.
struct AxisDecision {
  __m256d floor;
  __m256d outside;
  __m256d close;
};

VETCH_AVX2 AxisDecision decide(__m256d t, const AxisLimits& limits, bool exact_value) {
  const __m256d outside = _mm256_or_pd(_mm256_cmp_pd(t, _mm256_set1_pd(limits.below), _CMP_LE_OQ),
                                       _mm256_cmp_pd(t, _mm256_set1_pd(limits.above), _CMP_GE_OQ));
  const __m256d floor = _mm256_floor_pd(t);
  const __m256d fraction = _mm256_sub_pd(t, floor);  // exact
  __m256d close =
      _mm256_or_pd(_mm256_cmp_pd(fraction, _mm256_set1_pd(limits.margin), _CMP_LE_OQ),
                   _mm256_cmp_pd(fraction, _mm256_set1_pd(1.0 - limits.margin), _CMP_GE_OQ));
  if (exact_value)
    close = _mm256_andnot_pd(_mm256_cmp_pd(t, _mm256_setzero_pd(), _CMP_EQ_OQ), close);
  return {floor, outside, close};
}

// t for a value v.
VETCH_AVX2 __m256d axis_position(__m256d v, const AxisCuts& axis) {
  return _mm256_mul_pd(_mm256_sub_pd(v, _mm256_set1_pd(axis.lower)),
                       _mm256_set1_pd(axis.inverse_width));
}

// The four records a group of lanes reads, three ways: consecutive ones, listed
// ones (four indices), and the last few of a block, whose missing lanes repeat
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
  const std::uint8_t* record[4];
  const std::uint8_t* operator[](int j) const noexcept { return record[j]; }
};

inline Tail tail_of(const std::uint8_t* records, std::uint64_t stride, std::uint32_t first,
                    std::uint32_t count) noexcept {
  Tail tail{};
  for (std::uint32_t j = 0; j < 4; ++j) {
    tail.record[j] = records + (first + std::min(j, count - 1)) * stride;
  }
  return tail;
}

// One double field of four records, lane by lane.
template <class Rows>
VETCH_AVX2 __m256d load_field(const Rows& rows, std::uint64_t offset) {
  double v[4];
  for (int j = 0; j < 4; ++j) std::memcpy(&v[j], rows[j] + offset, sizeof(double));
  return _mm256_loadu_pd(v);
}

// Four consecutive doubles of four records, one load per record, transposed:
// v[k] holds the k-th double of each record.
struct Window {
  __m256d v[4];
};

template <class Rows>
VETCH_AVX2 Window load_window(const Rows& rows, std::uint64_t offset) {
  __m256d r[4];
  for (int j = 0; j < 4; ++j) {
    r[j] = _mm256_loadu_pd(reinterpret_cast<const double*>(rows[j] + offset));
  }
  const __m256d low01 = _mm256_unpacklo_pd(r[0], r[1]);   // a0 a1 | c0 c1
  const __m256d high01 = _mm256_unpackhi_pd(r[0], r[1]);  // b0 b1 | d0 d1
  const __m256d low23 = _mm256_unpacklo_pd(r[2], r[3]);
  const __m256d high23 = _mm256_unpackhi_pd(r[2], r[3]);
  return {{_mm256_permute2f128_pd(low01, low23, 0x20), _mm256_permute2f128_pd(high01, high23, 0x20),
           _mm256_permute2f128_pd(low01, low23, 0x31),
           _mm256_permute2f128_pd(high01, high23, 0x31)}};
}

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

// Writes the lanes of v that `keep` selects to out, in order, as a whole vector
// (out must have room for four entries); returns how many it selected.
VETCH_AVX2 std::uint32_t compress_to(std::int32_t* out, unsigned keep, __m128i v) {
  const __m128i shuffle =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompressions[keep].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, shuffle));
  return static_cast<std::uint32_t>(__builtin_popcount(keep));
}

// The lanes of four 32-bit values where `test` holds, as a 4-bit mask.
VETCH_AVX2 unsigned lanes_where(__m128i test) {
  return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(test)));
}

// first + j in lane j.
VETCH_AVX2 __m128i lane_indices(std::uint32_t first) {
  return _mm_add_epi32(_mm_set1_epi32(static_cast<int>(first)), _mm_setr_epi32(0, 1, 2, 3));
}

// 0.5 * log((a + b) / (a - b)) from fast_log_ratio, and where it may be used
// (elsewhere the value is meaningless, and the loops set the code to kExact).
struct HalfLog {
  __m256d value;
  __m256d usable;
};

VETCH_AVX2 HalfLog half_log_ratio(__m256d a, __m256d b) {
  const __m256d sum = _mm256_add_pd(a, b);
  const __m256d difference = _mm256_sub_pd(a, b);
  return {_mm256_mul_pd(_mm256_set1_pd(0.5), fast_log_ratio(sum, difference)),
          ratio_usable(sum, difference)};
}

// The spectra's code of four particles.
template <bool kFollowEnergy, class Rows>
VETCH_AVX2 __m256d bulk_codes(const Rows& rows, const MomentumOffsets& fields,
                              const AxisCuts& y_axis, const AxisLimits& y_limits,
                              const AxisCuts& pt_axis, const AxisLimits& pt_limits) {
  __m256d e, px, py, pz;
  if constexpr (kFollowEnergy) {
    const Window w = load_window(rows, fields.e);
    e = w.v[0], px = w.v[1], py = w.v[2], pz = w.v[3];
  } else {
    e = load_field(rows, fields.e), px = load_field(rows, fields.px);
    py = load_field(rows, fields.py), pz = load_field(rows, fields.pz);
  }
  // E <= |pz| is skipped before anything else (false for NaN, as in the loop).
  const __m256d skipped = _mm256_cmp_pd(e, absolute(pz), _CMP_LE_OQ);
  const HalfLog y = half_log_ratio(e, pz);
  const AxisDecision y_at = decide(axis_position(y.value, y_axis), y_limits, false);
  const __m256d pt = _mm256_sqrt_pd(_mm256_fmadd_pd(px, px, _mm256_mul_pd(py, py)));
  const __m256d tpt = axis_position(pt, pt_axis);
  const AxisDecision pt_at = decide(tpt, pt_limits, true);
  const __m256d finite =
      _mm256_and_pd(y.usable, _mm256_cmp_pd(absolute(tpt), _mm256_set1_pd(kLargest), _CMP_LE_OQ));
  // Order of precedence as in the loop: E <= |pz| first, then values no test can
  // take, then a surely dropped axis whatever the other is, then an undecided
  // one; otherwise a lookup without a count (an axis a bin below its range, that
  // is floor(t) = -1), or a count.
  __m256d code = _mm256_fmadd_pd(pt_at.floor, _mm256_set1_pd(y_axis.bins), y_at.floor);
  const __m256d below_range = _mm256_set1_pd(particle_code::kLookupOnly);
  code = _mm256_blendv_pd(code, below_range,
                          _mm256_or_pd(_mm256_cmp_pd(y_at.floor, below_range, _CMP_EQ_OQ),
                                       _mm256_cmp_pd(pt_at.floor, below_range, _CMP_EQ_OQ)));
  code = _mm256_blendv_pd(code, _mm256_set1_pd(particle_code::kExact),
                          _mm256_or_pd(y_at.close, pt_at.close));
  code = _mm256_blendv_pd(code, _mm256_set1_pd(particle_code::kDropped),
                          _mm256_or_pd(y_at.outside, pt_at.outside));
  code = _mm256_blendv_pd(_mm256_set1_pd(particle_code::kExact), code, finite);
  return _mm256_blendv_pd(code, _mm256_set1_pd(particle_code::kDropped), skipped);
}

// Lists the first `count` of four particles unless dropped; returns how many.
template <bool kFollowEnergy, class Rows>
VETCH_AVX2 std::uint32_t list_bulk(const Rows& rows, std::uint32_t first, std::uint32_t count,
                                   const BulkOffsets& fields, const AxisCuts& y_axis,
                                   const AxisLimits& y_limits, const AxisCuts& pt_axis,
                                   const AxisLimits& pt_limits, const BulkLists& out) {
  // Read as scalars, into scalar registers: the vector ports are busy enough.
  for (int j = 0; j < 4; ++j)
    out.pdgs[first + static_cast<std::uint32_t>(j)] = load_i32(rows[j] + fields.pdg);
  const __m128i code = _mm256_cvtpd_epi32(
      bulk_codes<kFollowEnergy>(rows, fields.momenta, y_axis, y_limits, pt_axis, pt_limits));
  const unsigned dropped =
      lanes_where(_mm_cmpeq_epi32(code, _mm_set1_epi32(particle_code::kDropped)));
  const unsigned keep = ~dropped & ((1U << count) - 1U);
  compress_to(reinterpret_cast<std::int32_t*>(out.kept_at), keep, lane_indices(first));
  return compress_to(out.codes, keep, code);
}

template <bool kFollowEnergy>
VETCH_AVX2 std::uint32_t classify_bulk(const std::uint8_t* records, std::uint64_t stride,
                                       std::uint32_t n, const BulkOffsets& fields,
                                       const AxisCuts& y_axis, const AxisCuts& pt_axis,
                                       const BulkLists& out) {
  const AxisLimits y_limits = axis_limits(y_axis, true);
  const AxisLimits pt_limits = axis_limits(pt_axis, false);
  std::uint32_t kept = 0;
  std::uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    kept += list_bulk<kFollowEnergy>(Consecutive{records + i * stride, stride}, i, 4, fields,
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

// The pseudorapidity code of four particles.
template <bool kWindow, class Rows>
VETCH_AVX2 __m256d eta_codes(const Rows& rows, const MomentumOffsets& fields,
                             const AxisCuts& eta_axis, const AxisLimits& eta_limits) {
  __m256d px, py, pz;
  if constexpr (kWindow) {
    const Window w = load_window(rows, fields.px);
    px = w.v[0], py = w.v[1], pz = w.v[2];
  } else {
    px = load_field(rows, fields.px), py = load_field(rows, fields.py);
    pz = load_field(rows, fields.pz);
  }
  const __m256d p =
      _mm256_sqrt_pd(_mm256_fmadd_pd(pz, pz, _mm256_fmadd_pd(px, px, _mm256_mul_pd(py, py))));
  const __m256d on_axis = _mm256_cmp_pd(p, absolute(pz), _CMP_LE_OQ);
  const HalfLog eta = half_log_ratio(p, pz);
  const AxisDecision at = decide(axis_position(eta.value, eta_axis), eta_limits, false);
  __m256d code = _mm256_blendv_pd(at.floor, _mm256_set1_pd(particle_code::kExact), at.close);
  code = _mm256_blendv_pd(code, _mm256_set1_pd(particle_code::kDropped), at.outside);
  code = _mm256_blendv_pd(_mm256_set1_pd(particle_code::kExact), code, eta.usable);
  return _mm256_blendv_pd(code, _mm256_set1_pd(particle_code::kDropped), on_axis);
}

constexpr std::int32_t kProton = 2212;
constexpr std::int32_t kNeutron = 2112;

// The records a centrality kernel takes at a time: the charged ones among them
// are listed on the stack.
constexpr std::uint32_t kCentralityPart = 256;

template <bool kWindow>
VETCH_AVX2 CentralityTally classify_centrality(const std::uint8_t* records, std::uint64_t stride,
                                               std::uint32_t n, const CentralityOffsets& fields,
                                               const AxisCuts& eta_axis, std::int32_t* bins,
                                               std::uint32_t* exact_at) {
  const AxisLimits eta_limits = axis_limits(eta_axis, true);
  CentralityTally tally;
  std::uint32_t charged_at[kCentralityPart + 4];
  for (std::uint32_t part = 0; part < n; part += kCentralityPart) {
    const std::uint32_t size = std::min(kCentralityPart, n - part);
    // Spectators counted and charged particles listed without branches (charged
    // and neutral ones come in no order),
    std::uint32_t charged = 0;
    const std::uint8_t* record = records + part * stride;
    for (std::uint32_t i = part; i < part + size; ++i, record += stride) {
      const std::int32_t pdg = load_i32(record + fields.pdg);
      const bool nucleon = (pdg == kProton) | (pdg == kNeutron);
      tally.spectators +=
          static_cast<std::uint32_t>(nucleon & (load_i32(record + fields.ncoll) == 0));
      charged_at[charged] = i;
      charged += static_cast<std::uint32_t>(load_i32(record + fields.charge) != 0);
    }
    tally.charged += charged;
    if (charged == 0) continue;
    // then the pseudorapidity of the charged ones only, the list padded to whole
    // groups with its last entry.
    for (std::uint32_t j = 0; j < 4; ++j) charged_at[charged + j] = charged_at[charged - 1];
    for (std::uint32_t k = 0; k < charged; k += 4) {
      const std::uint32_t count = std::min<std::uint32_t>(4, charged - k);
      const __m128i code = _mm256_cvtpd_epi32(eta_codes<kWindow>(
          Listed{records, stride, charged_at + k}, fields.momenta, eta_axis, eta_limits));
      const unsigned valid = (1U << count) - 1U;
      const unsigned binned = lanes_where(_mm_cmpgt_epi32(code, _mm_set1_epi32(-1))) & valid;
      tally.binned += compress_to(bins + tally.binned, binned, code);
      const unsigned exact =
          lanes_where(_mm_cmpeq_epi32(code, _mm_set1_epi32(particle_code::kExact))) & valid;
      if (exact != 0) {
        const __m128i index = _mm_loadu_si128(reinterpret_cast<const __m128i*>(charged_at + k));
        tally.exact +=
            compress_to(reinterpret_cast<std::int32_t*>(exact_at + tally.exact), exact, index);
      }
    }
  }
  return tally;
}

}  // namespace

__attribute__((target("avx2,fma"))) std::uint32_t classify_bulk_avx2(
    const std::uint8_t* records, std::uint64_t stride, std::uint32_t n, const BulkOffsets& fields,
    const AxisCuts& y, const AxisCuts& pt, const BulkLists& out) noexcept {
  return momenta_follow_energy(fields.momenta)
             ? classify_bulk<true>(records, stride, n, fields, y, pt, out)
             : classify_bulk<false>(records, stride, n, fields, y, pt, out);
}

// clang-format off: the return type stays with the name, as in the other kernels here
__attribute__((target("avx2,fma"))) CentralityTally classify_centrality_avx2(
    const std::uint8_t* records, std::uint64_t stride, std::uint32_t n,
    const CentralityOffsets& fields, const AxisCuts& eta, std::int32_t* bins,
    std::uint32_t* exact_at) noexcept {
  // clang-format on
  return momenta_in_window(fields.momenta, stride)
             ? classify_centrality<true>(records, stride, n, fields, eta, bins, exact_at)
             : classify_centrality<false>(records, stride, n, fields, eta, bins, exact_at);
}

__attribute__((target("avx2,fma"))) void fast_log_avx2(const double* a, const double* b,
                                                       double* log_r, double* bound,
                                                       std::uint32_t n) noexcept {
  for (std::uint32_t i = 0; i + 4 <= n; i += 4) {
    const __m256d value = fast_log_ratio(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i));
    _mm256_storeu_pd(log_r + i, value);
    _mm256_storeu_pd(bound + i, log_bound(value));
  }
}

}  // namespace vetch

#endif
