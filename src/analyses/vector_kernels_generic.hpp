#pragma once

// The particle kernels of the vector builds, written once for any vector width.
// Each build's translation unit (vector_kernels_avx2.cpp, vector_kernels_avx512.cpp)
// names its instruction set in VETCH_VECTOR_TARGET, includes this header, defines
// its vector traits (below) and instantiates VectorLoops<Traits> in its exported
// functions, which carry the same target.
//
// Why no vector instruction runs on a processor without it: every function here and
// in the traits carries the build's target attribute and is inlined into the
// exported ones, and all of it lies in an unnamed namespace, so nothing compiled for
// a target is shared with other translation units or picked by the linker for
// common code. The files themselves are compiled with the project's baseline flags:
// what they use from other headers (std::min, load_i32) keeps its baseline code
// wherever it is not inlined. vector_kernels.cpp calls the exported functions only
// after asking the processor (best_kernel_path).

#ifndef VETCH_VECTOR_TARGET
#error "define VETCH_VECTOR_TARGET as the build's target before including this header"
#endif

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "analyses/decision_margin.hpp"
#include "analyses/fast_log_constants.hpp"
#include "analyses/record_windows.hpp"
#include "analyses/vector_kernels.hpp"
#include "io/bytes.hpp"

// Why the vector builds give the same histograms as the portable one.
//
// Additions, products, quotients, square roots and fused multiply-adds round
// correctly in vector registers exactly as in scalar ones, so every momentum,
// transverse momentum, and the sum a + b and difference a - b of a logarithm's
// argument r = (a + b) / (a - b), are bit for bit the portable values. Only the
// logarithm differs: the portable build calls the C library's `log` of r, the
// vector builds compute L = fast_log_ratio(a + b, a - b) with a bound B(L) on
// |L - log(r)| (derivation at fast_log_ratio). Rapidity and pseudorapidity are
// 0.5 * log, exact in both, so they lie within B/2 of each other.
//
// Every decision a loop takes on a value v is a test on t = (v - lower) * inverse
// or q = (v - lower) / width against an integer: the quick tests (-1 < t < bins),
// the range tests (v >= lower is q >= 0; v < upper is q < about bins) and the bin
// trunc(q). Correctly rounded subtraction, product and quotient are monotonic, so
// t and q only move by what the difference of the inputs moves them plus a few
// rounding errors of t: |t_vector - t_portable| and |t_vector - q_portable| are
// at most inverse * B/2 * (1 + 4u) + 5u * (|t| + 1), u = 2^-53. The vector builds
// decide a particle only when its t lies farther than a margin M, well above
// that, from every integer between first and bins; then all tests come out as in
// the portable build. M is that bound's largest value over the positions a
// decision can hang on, one per axis (decision_margin.hpp). Particles within M of
// an integer (and those whose sum or difference is no positive normal double, or
// whose quotient would not be one) get the code kExact, and the loop runs the
// portable code for them. With the bound below, M is about 5e-13 in units of bins:
// about one particle in 10^12 per edge takes that way.
//
// The vector traits V of a build give, on V::kLanes lanes:
//   Double, Mask: a vector of doubles and a set of its lanes; Ints, IntMask: the
//     32-bit codes of those lanes and a set of lanes as the integer tests give it.
//   arithmetic on Double that rounds as the scalar operations do (add, sub, mul,
//     div, fmadd, square_root, floor_of), absolute, and the exponent and the
//     significand in [1, 2) of positive normal doubles, exactly;
//   compare<predicate>(a, b), compare_where<predicate>(where, a, b) (the lanes of
//     `where` that pass too), either, select(mask, if_true, if_false) and
//     add_where, sub_where, mul_where (the operation in the lanes of a mask, the
//     first operand elsewhere; for add_where, unless that is -0.0);
//   Window and load_window: four consecutive doubles of each lane's record, with
//     one load per record, transposed in registers;
//   to_ints, lanes_below(count), lanes_equal / lanes_not_equal / lanes_nonnegative
//     (within a set of lanes), compress_to(out, lanes, v): the selected lanes'
//     values written to out in order as a whole vector (at most kListSlack
//     entries), returning how many; lane_indices(first), load_indices, count.
//   kCompressStore: whether the build has a compress-store; it lists the charged
//     records of the centrality loop a vector of records at a time (and then has
//     IntFields, int_fields and kinds_from_windows to read their 32-bit fields
//     with one load per record); the others list them one record at a time in
//     scalar registers.

#define VETCH_VECTOR __attribute__((target(VETCH_VECTOR_TARGET), always_inline)) inline

namespace vetch {

namespace {

// The records a group of lanes reads, three ways: consecutive ones, listed ones
// (an index per lane), and the last few of a block, whose missing lanes repeat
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

template <int kLanes>
struct Tail {
  const std::uint8_t* record[static_cast<std::size_t>(kLanes)];
  const std::uint8_t* operator[](int j) const noexcept { return record[j]; }
};

template <int kLanes>
Tail<kLanes> tail_of(const std::uint8_t* records, std::uint64_t stride, std::uint32_t first,
                     std::uint32_t count) noexcept {
  Tail<kLanes> tail{};
  for (std::uint32_t j = 0; j < static_cast<std::uint32_t>(kLanes); ++j) {
    tail.record[j] = records + (first + std::min(j, count - 1)) * stride;
  }
  return tail;
}

constexpr std::int32_t kProton = 2212;
constexpr std::int32_t kNeutron = 2112;

// The records a centrality kernel takes at a time: the charged ones among them
// are listed on the stack.
constexpr std::uint32_t kCentralityPart = 256;

// What int_fields_of gives a centrality loop that reads the 32-bit fields one by one.
struct FieldByField {};

template <class V>
class VectorLoops {
 public:
  static constexpr int kLanes = V::kLanes;
  using Double = typename V::Double;
  using Mask = typename V::Mask;
  using Ints = typename V::Ints;
  using IntMask = typename V::IntMask;

  // The exported kernels' bodies (vector_kernels.hpp), each choosing the loop for
  // where the fields lie.
  VETCH_VECTOR static std::uint32_t classify_bulk(const std::uint8_t* records, std::uint64_t stride,
                                                  std::uint32_t n, const BulkOffsets& fields,
                                                  const AxisCuts& y, const AxisCuts& pt,
                                                  const BulkLists& out) {
    return momenta_follow_energy(fields.momenta)
               ? bulk_loop<true>(records, stride, n, fields, y, pt, out)
               : bulk_loop<false>(records, stride, n, fields, y, pt, out);
  }

  VETCH_VECTOR static CentralityTally classify_centrality(const std::uint8_t* records,
                                                          std::uint64_t stride, std::uint32_t n,
                                                          const CentralityOffsets& fields,
                                                          const AxisCuts& eta, std::int32_t* bins,
                                                          std::uint32_t* exact_at) {
    const bool momenta = momenta_in_window(fields.momenta, stride);
    if constexpr (V::kCompressStore) {
      const bool ints = int_window(fields, stride).has_value();
      if (momenta && ints) {
        return centrality_loop<true, true>(records, stride, n, fields, eta, bins, exact_at);
      }
      if (momenta) {
        return centrality_loop<true, false>(records, stride, n, fields, eta, bins, exact_at);
      }
      if (ints) {
        return centrality_loop<false, true>(records, stride, n, fields, eta, bins, exact_at);
      }
      return centrality_loop<false, false>(records, stride, n, fields, eta, bins, exact_at);
    } else {
      return momenta
                 ? centrality_loop<true, false>(records, stride, n, fields, eta, bins, exact_at)
                 : centrality_loop<false, false>(records, stride, n, fields, eta, bins, exact_at);
    }
  }

  VETCH_VECTOR static void fast_log(const double* a, const double* b, double* log_r, double* bound,
                                    std::uint32_t n) {
    for (std::uint32_t i = 0; i + kLanes <= n; i += kLanes) {
      const Double value = fast_log_ratio(V::load(a + i), V::load(b + i));
      V::store(log_r + i, value);
      V::store(bound + i, log_bound(value));
    }
  }

 private:
  VETCH_VECTOR static Double splat(double v) { return V::splat(v); }

  template <int kPredicate>
  VETCH_VECTOR static Mask compare(Double a, Double b) {
    return V::template compare<kPredicate>(a, b);
  }

  template <int kPredicate>
  VETCH_VECTOR static Mask compare_where(Mask where, Double a, Double b) {
    return V::template compare_where<kPredicate>(where, a, b);
  }

  // L, close to log(r) for r = fl(a / b), from a and b themselves, with one
  // division rather than two (the quotient r is never formed). a and b must be
  // positive normal doubles with exponents at most 1000 apart, so that r is one too.
  VETCH_VECTOR static Double fast_log_ratio(Double a, Double b) {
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
    using namespace fast_log;
    Double k = V::sub(V::exponent_of(a), V::exponent_of(b));
    const Double ma = V::significand_of(a);
    Double mb = V::significand_of(b);
    const Double sqrt2 = splat(kSqrt2);
    const Mask above = compare<_CMP_GT_OQ>(ma, V::mul(sqrt2, mb));
    const Mask below = compare<_CMP_LT_OQ>(V::mul(sqrt2, ma), mb);
    // (mb is positive, and k, a difference of integers, is never -0.0.)
    mb = V::add_where(above, mb, mb);
    mb = V::mul_where(below, mb, splat(0.5));
    k = V::add_where(above, k, splat(1.0));
    k = V::sub_where(below, k, splat(1.0));
    const Double f = V::div(V::sub(ma, mb), V::add(ma, mb));
    const Double s = V::mul(f, f);
    // Estrin's scheme: four pairs, then two levels, so that the polynomial takes
    // three multiply-adds after s^2 on the way to the result rather than eight.
    const Double s2 = V::mul(s, s);
    const Double s4 = V::mul(s2, s2);
    const Double p01 = V::fmadd(splat(2.0 / 3.0), s, splat(2.0));
    const Double p23 = V::fmadd(splat(2.0 / 7.0), s, splat(2.0 / 5.0));
    const Double p45 = V::fmadd(splat(2.0 / 11.0), s, splat(2.0 / 9.0));
    const Double p67 = V::fmadd(splat(2.0 / 15.0), s, splat(2.0 / 13.0));
    const Double p = V::fmadd(V::fmadd(p67, s2, p45), s4, V::fmadd(p23, s2, p01));
    const Double log_q = V::mul(f, p);
    const Double low = V::fmadd(k, splat(kLn2Low), log_q);
    return V::fmadd(k, splat(kLn2High), low);
  }

  // True where a and b can go to fast_log_ratio: positive normal doubles (not NaN,
  // zero, subnormal or infinite) with exponents at most 1000 apart.
  VETCH_VECTOR static Mask ratio_usable(Double a, Double b) {
    using namespace fast_log;
    const Double smallest = splat(kSmallestNormal);
    const Double largest = splat(kLargest);
    Mask usable = compare<_CMP_GE_OQ>(a, smallest);
    usable = compare_where<_CMP_LE_OQ>(usable, a, largest);
    usable = compare_where<_CMP_GE_OQ>(usable, b, smallest);
    usable = compare_where<_CMP_LE_OQ>(usable, b, largest);
    const Double apart = V::sub(V::exponent_of(a), V::exponent_of(b));
    return compare_where<_CMP_LE_OQ>(usable, V::absolute(apart), splat(kExponentsApart));
  }

  VETCH_VECTOR static Double log_bound(Double log_r) {
    return V::fmadd(V::absolute(log_r), splat(fast_log::kLogRelative),
                    splat(fast_log::kLogAbsolute));
  }

  // One axis's decision on the lanes' positions t: floor(t), and where t is surely
  // outside the range, or within the margin of an integer (where the loop does not
  // decide). For a value computed exactly as in the loop (`exact_value`), t = 0
  // means v == lower, bin 0 with no doubt: transverse momenta along the beam.
  struct AxisDecision {
    Double floor;
    Mask outside;
    Mask close;
  };

  VETCH_VECTOR static AxisDecision decide(Double t, const AxisLimits& limits, bool exact_value) {
    const Mask outside = V::either(compare<_CMP_LE_OQ>(t, splat(limits.below)),
                                   compare<_CMP_GE_OQ>(t, splat(limits.above)));
    const Double floor = V::floor_of(t);
    const Double fraction = V::sub(t, floor);  // exact
    Mask close = V::either(compare<_CMP_LE_OQ>(fraction, splat(limits.margin)),
                           compare<_CMP_GE_OQ>(fraction, splat(1.0 - limits.margin)));
    if (exact_value) close = compare_where<_CMP_NEQ_UQ>(close, t, splat(0.0));
    return {floor, outside, close};
  }

  // t for a value v.
  VETCH_VECTOR static Double axis_position(Double v, const AxisCuts& axis) {
    return V::mul(V::sub(v, splat(axis.lower)), splat(axis.inverse_width));
  }

  // One double field of each lane's record.
  template <class Rows>
  VETCH_VECTOR static Double load_field(const Rows& rows, std::uint64_t offset) {
    double v[static_cast<std::size_t>(kLanes)];
    for (int j = 0; j < kLanes; ++j) std::memcpy(&v[j], rows[j] + offset, sizeof(double));
    return V::load(v);
  }

  // 0.5 * log((a + b) / (a - b)) from fast_log_ratio, and where it may be used
  // (elsewhere the value is meaningless, and the loops set the code to kExact).
  struct HalfLog {
    Double value;
    Mask usable;
  };

  VETCH_VECTOR static HalfLog half_log_ratio(Double a, Double b) {
    const Double sum = V::add(a, b);
    const Double difference = V::sub(a, b);
    return {V::mul(splat(0.5), fast_log_ratio(sum, difference)), ratio_usable(sum, difference)};
  }

  // The spectra's code of each lane's particle.
  template <bool kFollowEnergy, class Rows>
  VETCH_VECTOR static Double bulk_codes(const Rows& rows, const MomentumOffsets& fields,
                                        const AxisCuts& y_axis, const AxisLimits& y_limits,
                                        const AxisCuts& pt_axis, const AxisLimits& pt_limits) {
    Double e, px, py, pz;
    if constexpr (kFollowEnergy) {
      const typename V::Window w = V::load_window(rows, fields.e);
      e = w.v[0], px = w.v[1], py = w.v[2], pz = w.v[3];
    } else {
      e = load_field(rows, fields.e), px = load_field(rows, fields.px);
      py = load_field(rows, fields.py), pz = load_field(rows, fields.pz);
    }
    // E <= |pz| is skipped before anything else (false for NaN, as in the loop).
    const Mask skipped = compare<_CMP_LE_OQ>(e, V::absolute(pz));
    const HalfLog y = half_log_ratio(e, pz);
    const AxisDecision y_at = decide(axis_position(y.value, y_axis), y_limits, false);
    const Double pt = V::square_root(V::fmadd(px, px, V::mul(py, py)));
    const Double tpt = axis_position(pt, pt_axis);
    const AxisDecision pt_at = decide(tpt, pt_limits, true);
    const Mask finite =
        compare_where<_CMP_LE_OQ>(y.usable, V::absolute(tpt), splat(fast_log::kLargest));
    // Order of precedence as in the loop: E <= |pz| first, then values no test can
    // take, then a surely dropped axis whatever the other is, then an undecided
    // one; otherwise a lookup without a count (an axis a bin below its range, that
    // is floor(t) = -1), or a count.
    Double code = V::fmadd(pt_at.floor, splat(y_axis.bins), y_at.floor);
    const Double below_range = splat(particle_code::kLookupOnly);
    code = V::select(V::either(compare<_CMP_EQ_OQ>(y_at.floor, below_range),
                               compare<_CMP_EQ_OQ>(pt_at.floor, below_range)),
                     below_range, code);
    code = V::select(V::either(y_at.close, pt_at.close), splat(particle_code::kExact), code);
    code = V::select(V::either(y_at.outside, pt_at.outside), splat(particle_code::kDropped), code);
    code = V::select(finite, code, splat(particle_code::kExact));
    return V::select(skipped, splat(particle_code::kDropped), code);
  }

  // Lists the first `count` of the lanes' particles unless dropped; returns how many.
  template <bool kFollowEnergy, class Rows>
  VETCH_VECTOR static std::uint32_t list_bulk(const Rows& rows, std::uint32_t first,
                                              std::uint32_t count, const BulkOffsets& fields,
                                              const AxisCuts& y_axis, const AxisLimits& y_limits,
                                              const AxisCuts& pt_axis, const AxisLimits& pt_limits,
                                              const BulkLists& out) {
    // Read as scalars, into scalar registers: the vector ports are busy enough.
    for (int j = 0; j < kLanes; ++j)
      out.pdgs[first + static_cast<std::uint32_t>(j)] = load_i32(rows[j] + fields.pdg);
    const Ints code = V::to_ints(
        bulk_codes<kFollowEnergy>(rows, fields.momenta, y_axis, y_limits, pt_axis, pt_limits));
    const IntMask keep = V::lanes_not_equal(V::lanes_below(count), code, particle_code::kDropped);
    V::compress_to(reinterpret_cast<std::int32_t*>(out.kept_at), keep, V::lane_indices(first));
    return V::compress_to(out.codes, keep, code);
  }

  template <bool kFollowEnergy>
  VETCH_VECTOR static std::uint32_t bulk_loop(const std::uint8_t* records, std::uint64_t stride,
                                              std::uint32_t n, const BulkOffsets& fields,
                                              const AxisCuts& y_axis, const AxisCuts& pt_axis,
                                              const BulkLists& out) {
    const AxisLimits y_limits = axis_limits(y_axis, true);
    const AxisLimits pt_limits = axis_limits(pt_axis, false);
    std::uint32_t kept = 0;
    std::uint32_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      kept += list_bulk<kFollowEnergy>(Consecutive{records + i * stride, stride}, i, kLanes, fields,
                                       y_axis, y_limits, pt_axis, pt_limits,
                                       BulkLists{out.kept_at + kept, out.codes + kept, out.pdgs});
    }
    if (i < n) {
      kept += list_bulk<kFollowEnergy>(tail_of<kLanes>(records, stride, i, n - i), i, n - i, fields,
                                       y_axis, y_limits, pt_axis, pt_limits,
                                       BulkLists{out.kept_at + kept, out.codes + kept, out.pdgs});
    }
    return kept;
  }

  // The pseudorapidity code of each lane's particle.
  template <bool kWindow, class Rows>
  VETCH_VECTOR static Double eta_codes(const Rows& rows, const MomentumOffsets& fields,
                                       const AxisCuts& eta_axis, const AxisLimits& eta_limits) {
    Double px, py, pz;
    if constexpr (kWindow) {
      const typename V::Window w = V::load_window(rows, fields.px);
      px = w.v[0], py = w.v[1], pz = w.v[2];
    } else {
      px = load_field(rows, fields.px), py = load_field(rows, fields.py);
      pz = load_field(rows, fields.pz);
    }
    const Double p = V::square_root(V::fmadd(pz, pz, V::fmadd(px, px, V::mul(py, py))));
    const Mask on_axis = compare<_CMP_LE_OQ>(p, V::absolute(pz));
    const HalfLog eta = half_log_ratio(p, pz);
    const AxisDecision at = decide(axis_position(eta.value, eta_axis), eta_limits, false);
    Double code = V::select(at.close, splat(particle_code::kExact), at.floor);
    code = V::select(at.outside, splat(particle_code::kDropped), code);
    code = V::select(eta.usable, code, splat(particle_code::kExact));
    return V::select(on_axis, splat(particle_code::kDropped), code);
  }

  // Spectators and charged particles among the first `count` of the lanes' records.
  struct Kinds {
    IntMask spectators;
    IntMask charged;
  };

  template <class Rows>
  VETCH_VECTOR static Kinds kinds_lane_by_lane(const Rows& rows, std::uint32_t count,
                                               const CentralityOffsets& fields) {
    std::uint32_t spectators = 0, charged = 0;
    for (std::uint32_t j = 0; j < count; ++j) {
      const std::uint8_t* const record = rows[static_cast<int>(j)];
      const std::int32_t pdg = load_i32(record + fields.pdg);
      const bool nucleon = (pdg == kProton) | (pdg == kNeutron);
      spectators |= static_cast<std::uint32_t>(nucleon & (load_i32(record + fields.ncoll) == 0))
                    << j;
      charged |= static_cast<std::uint32_t>(load_i32(record + fields.charge) != 0) << j;
    }
    return {static_cast<IntMask>(spectators), static_cast<IntMask>(charged)};
  }

  // How the centrality loop reads the 32-bit fields: with one load per record
  // (kIntWindow) or field by field.
  template <bool kIntWindow>
  VETCH_VECTOR static auto int_fields_of(const CentralityOffsets& fields, std::uint64_t stride) {
    if constexpr (kIntWindow) {
      return V::int_fields(fields, *int_window(fields, stride));
    } else {
      return FieldByField{};
    }
  }

  template <bool kIntWindow, class Rows, class IntFields>
  VETCH_VECTOR static Kinds kinds_of(const Rows& rows, std::uint32_t count,
                                     const CentralityOffsets& fields, const IntFields& int_fields) {
    if constexpr (kIntWindow) {
      const auto kinds = V::kinds_from_windows(rows, count, int_fields);
      return {kinds.spectators, kinds.charged};
    } else {
      return kinds_lane_by_lane(rows, count, fields);
    }
  }

  // Counts the spectators among records [begin, end) into the tally and lists the
  // charged ones in charged_at; returns how many it listed. With a compress-store,
  // a vector of records at a time;
  template <bool kIntWindow, class IntFields>
  VETCH_VECTOR static std::uint32_t list_charged_by_lanes(
      const std::uint8_t* records, std::uint64_t stride, std::uint32_t begin, std::uint32_t end,
      const CentralityOffsets& fields, const IntFields& int_fields, std::uint32_t* charged_at,
      CentralityTally& tally) {
    std::uint32_t charged = 0;
    for (std::uint32_t i = begin; i < end; i += kLanes) {
      const std::uint32_t count = std::min<std::uint32_t>(kLanes, end - i);
      const Kinds kinds = count == kLanes
                              ? kinds_of<kIntWindow>(Consecutive{records + i * stride, stride},
                                                     kLanes, fields, int_fields)
                              : kinds_of<kIntWindow>(tail_of<kLanes>(records, stride, i, count),
                                                     count, fields, int_fields);
      tally.spectators += V::count(kinds.spectators);
      charged += V::compress_to(reinterpret_cast<std::int32_t*>(charged_at + charged),
                                kinds.charged, V::lane_indices(i));
    }
    return charged;
  }

  // without, a record at a time in scalar registers and without branches (charged
  // and neutral ones come in no order).
  VETCH_VECTOR static std::uint32_t list_charged_one_by_one(
      const std::uint8_t* records, std::uint64_t stride, std::uint32_t begin, std::uint32_t end,
      const CentralityOffsets& fields, std::uint32_t* charged_at, CentralityTally& tally) {
    std::uint32_t charged = 0;
    const std::uint8_t* record = records + begin * stride;
    for (std::uint32_t i = begin; i < end; ++i, record += stride) {
      const std::int32_t pdg = load_i32(record + fields.pdg);
      const bool nucleon = (pdg == kProton) | (pdg == kNeutron);
      tally.spectators +=
          static_cast<std::uint32_t>(nucleon & (load_i32(record + fields.ncoll) == 0));
      charged_at[charged] = i;
      charged += static_cast<std::uint32_t>(load_i32(record + fields.charge) != 0);
    }
    return charged;
  }

  template <bool kMomentumWindow, bool kIntWindow>
  VETCH_VECTOR static CentralityTally centrality_loop(const std::uint8_t* records,
                                                      std::uint64_t stride, std::uint32_t n,
                                                      const CentralityOffsets& fields,
                                                      const AxisCuts& eta_axis, std::int32_t* bins,
                                                      std::uint32_t* exact_at) {
    const auto int_fields = int_fields_of<kIntWindow>(fields, stride);
    const AxisLimits eta_limits = axis_limits(eta_axis, true);
    CentralityTally tally;
    std::uint32_t charged_at[kCentralityPart + kListSlack];
    for (std::uint32_t part = 0; part < n; part += kCentralityPart) {
      const std::uint32_t end = part + std::min(kCentralityPart, n - part);
      // Spectators counted and charged particles listed,
      std::uint32_t charged;
      if constexpr (V::kCompressStore) {
        charged = list_charged_by_lanes<kIntWindow>(records, stride, part, end, fields, int_fields,
                                                    charged_at, tally);
      } else {
        charged = list_charged_one_by_one(records, stride, part, end, fields, charged_at, tally);
      }
      tally.charged += charged;
      if (charged == 0) continue;
      // then the pseudorapidity of the charged ones only, the list padded to whole
      // groups with its last entry.
      for (std::uint32_t j = 0; j < kLanes; ++j) charged_at[charged + j] = charged_at[charged - 1];
      for (std::uint32_t k = 0; k < charged; k += kLanes) {
        const std::uint32_t count = std::min<std::uint32_t>(kLanes, charged - k);
        const Ints code = V::to_ints(eta_codes<kMomentumWindow>(
            Listed{records, stride, charged_at + k}, fields.momenta, eta_axis, eta_limits));
        const IntMask valid = V::lanes_below(count);
        tally.binned +=
            V::compress_to(bins + tally.binned, V::lanes_nonnegative(valid, code), code);
        const IntMask exact = V::lanes_equal(valid, code, particle_code::kExact);
        if (exact != 0) {
          tally.exact += V::compress_to(reinterpret_cast<std::int32_t*>(exact_at + tally.exact),
                                        exact, V::load_indices(charged_at + k));
        }
      }
    }
    return tally;
  }
};

}  // namespace

}  // namespace vetch
