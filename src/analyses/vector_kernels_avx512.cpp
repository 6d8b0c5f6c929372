#include "analyses/vector_kernels.hpp"

#if VETCH_X86_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "analyses/fast_log_constants.hpp"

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

struct Lanes {
  const std::uint8_t* record[8];
};

VETCH_AVX512 __m512d load_field(const Lanes& lanes, std::uint64_t offset) {
  double v[8];
  for (int j = 0; j < 8; ++j) std::memcpy(&v[j], lanes.record[j] + offset, sizeof(double));
  return _mm512_set_pd(v[7], v[6], v[5], v[4], v[3], v[2], v[1], v[0]);
}

VETCH_AVX512 void store_codes(__m512d codes, std::int32_t* out, std::uint32_t count) {
  const __m256i values = _mm512_maskz_cvtpd_epi32(0xff, codes);
  if (count == 8) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), values);
    return;
  }
  alignas(32) std::int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), values);
  for (std::uint32_t j = 0; j < count; ++j) out[j] = lanes[j];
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

__attribute__((target("avx512f,fma"))) void classify_bulk_avx512(
    const std::uint8_t* records, std::uint64_t stride, std::uint32_t n,
    const MomentumOffsets& fields, const AxisCuts& y_axis, const AxisCuts& pt_axis,
    std::int32_t* codes) noexcept {
  const __m512d y_bins = splat(y_axis.bins);
  for (std::uint32_t i = 0; i < n; i += 8) {
    const std::uint32_t count = std::min<std::uint32_t>(8, n - i);
    Lanes lanes{};
    for (std::uint32_t j = 0; j < 8; ++j) {
      lanes.record[j] = records + (i + std::min(j, count - 1)) * stride;
    }
    const __m512d e = load_field(lanes, fields.e);
    const __m512d pz = load_field(lanes, fields.pz);
    const __m512d px = load_field(lanes, fields.px);
    const __m512d py = load_field(lanes, fields.py);
    const __mmask8 skipped = _mm512_cmp_pd_mask(e, absolute(pz), _CMP_LE_OQ);
    const HalfLog y = half_log_ratio(e, pz);
    const __m512d ty = axis_position(y.value, y_axis);
    const __m512d y_code = axis_code(ty, axis_margin(ty, y.bound, y_axis), y_axis, false);
    const __m512d pt = square_root(_mm512_fmadd_pd(px, px, _mm512_mul_pd(py, py)));
    const __m512d tpt = axis_position(pt, pt_axis);
    const __m512d pt_code =
        axis_code(tpt, axis_margin(tpt, _mm512_setzero_pd(), pt_axis), pt_axis, true);
    const __mmask8 finite =
        y.usable & _mm512_cmp_pd_mask(absolute(tpt), splat(kLargest), _CMP_LE_OQ);
    // Precedence as in the AVX2 build.
    __m512d code = _mm512_fmadd_pd(pt_code, y_bins, y_code);
    code = _mm512_mask_mov_pd(code,
                              equal_to(y_code, particle_code::kLookupOnly) |
                                  equal_to(pt_code, particle_code::kLookupOnly),
                              splat(particle_code::kLookupOnly));
    code = _mm512_mask_mov_pd(
        code, equal_to(y_code, particle_code::kExact) | equal_to(pt_code, particle_code::kExact),
        splat(particle_code::kExact));
    code = _mm512_mask_mov_pd(
        code,
        equal_to(y_code, particle_code::kDropped) | equal_to(pt_code, particle_code::kDropped),
        splat(particle_code::kDropped));
    code = _mm512_mask_mov_pd(splat(particle_code::kExact), finite, code);
    code = _mm512_mask_mov_pd(code, skipped, splat(particle_code::kDropped));
    store_codes(code, codes + i, count);
  }
}

__attribute__((target("avx512f,fma"))) void classify_eta_avx512(
    const std::uint8_t* records, std::uint64_t stride, const std::uint32_t* which, std::uint32_t n,
    const MomentumOffsets& fields, const AxisCuts& eta_axis, std::int32_t* codes) noexcept {
  for (std::uint32_t i = 0; i < n; i += 8) {
    const std::uint32_t count = std::min<std::uint32_t>(8, n - i);
    Lanes lanes{};
    for (std::uint32_t j = 0; j < 8; ++j) {
      lanes.record[j] = records + which[i + std::min(j, count - 1)] * stride;
    }
    const __m512d px = load_field(lanes, fields.px);
    const __m512d py = load_field(lanes, fields.py);
    const __m512d pz = load_field(lanes, fields.pz);
    const __m512d p =
        square_root(_mm512_fmadd_pd(pz, pz, _mm512_fmadd_pd(px, px, _mm512_mul_pd(py, py))));
    const __mmask8 on_axis = _mm512_cmp_pd_mask(p, absolute(pz), _CMP_LE_OQ);
    const HalfLog eta = half_log_ratio(p, pz);
    const __m512d t = axis_position(eta.value, eta_axis);
    __m512d code = axis_code(t, axis_margin(t, eta.bound, eta_axis), eta_axis, false);
    code = _mm512_mask_mov_pd(splat(particle_code::kExact), eta.usable, code);
    code = _mm512_mask_mov_pd(code, on_axis, splat(particle_code::kDropped));
    store_codes(code, codes + i, count);
  }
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
