// The value check eight records at a time, for processors with AVX-512. Every
// verdict is the scalar loop's: the same products and differences in the same
// order (no fused multiply-adds), the same ordered comparisons.

#include "io/value_check.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include <array>

// Without optimisation gcc defines the gather intrinsics as macros that pass their
// all-ones mask as a plain char: a conversion of its own headers, not of this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsign-conversion"
#endif

namespace vetch {

namespace {

#define VETCH_AVX512 __attribute__((target("avx512f"), always_inline)) inline

alignas(8) constexpr std::uint8_t kZeroField[8] = {};

// Where one field of eight consecutive records lies: byte offsets from `base`,
// or eight reads of a zero when the list lacks the field.
struct FieldLanes {
  const std::uint8_t* base = nullptr;
  __m512i offsets{};
  std::uint64_t stride = 0;  // 0 for a field the list lacks
};

VETCH_AVX512 FieldLanes field_lanes(const std::uint8_t* records,
                                    const std::optional<std::uint64_t>& offset,
                                    __m512i record_offsets, std::uint64_t stride) {
  if (!offset) return {kZeroField, _mm512_setzero_si512(), 0};
  return {records + *offset, record_offsets, stride};
}

// The field of records first, first + 1, ..., first + 7.
VETCH_AVX512 __m512d gather_double(const FieldLanes& f, std::uint64_t first) {
  return _mm512_i64gather_pd(f.offsets, f.base + first * f.stride, 1);
}

VETCH_AVX512 __m512i gather_int(const FieldLanes& f, std::uint64_t first) {
  return _mm512_cvtepi32_epi64(_mm512_i64gather_epi32(f.offsets, f.base + first * f.stride, 1));
}

VETCH_AVX512 std::uint64_t count(__mmask8 mask) {
  return static_cast<std::uint64_t>(__builtin_popcount(static_cast<unsigned>(mask)));
}

}  // namespace

__attribute__((target("avx512f"))) std::uint64_t ValueCheck::add_avx512(const std::uint8_t* records,
                                                                        std::uint64_t n,
                                                                        ValueTally& tally) const {
  const std::uint64_t whole = n - n % 8;
  if (whole == 0) return 0;
  const auto s = static_cast<long long>(record_size_);
  const __m512i record_offsets = _mm512_set_epi64(7 * s, 6 * s, 5 * s, 4 * s, 3 * s, 2 * s, s, 0);
  std::array<FieldLanes, kJudged> lanes{};
  for (std::size_t field = 0; field < kJudged; ++field) {
    lanes[field] = field_lanes(records, offsets_[field], record_offsets, record_size_);
  }
  const __mmask8 has_charge = has(kCharge) ? 0xFF : 0, has_pdg = has(kPdg) ? 0xFF : 0;
  const __mmask8 has_spectators = spectators_ ? 0xFF : 0;
  const __m512i protons = _mm512_set1_epi64(2212), neutrons = _mm512_set1_epi64(2112);
  const __m512i nucleus_codes = _mm512_set1_epi64(kNucleus);
  const __m512d zero = _mm512_setzero_pd(), floor = _mm512_set1_pd(1e-12);
  const __m512d tolerance = _mm512_set1_pd(rules_.mass_shell_tolerance);
  const __m512i max_abs_charge = _mm512_set1_epi64(rules_.max_abs_charge);
  const __m512i direct_codes = _mm512_set1_epi64(kDirectCodes);
  const __m512i table_size = _mm512_set1_epi64(2 * kDirectCodes);
  const __m512i unknown = _mm512_set1_epi64(kUnknown);
  const __m256i unknown_entry = _mm256_set1_epi32(static_cast<std::uint8_t>(kUnknown));

  ValueTally c;  // counted locally, added to the caller's tally once
  for (std::uint64_t i = 0; i < whole; i += 8) {
    const __m512d time = gather_double(lanes[kTime], i), p0 = gather_double(lanes[kP0], i);
    const __m512d px = gather_double(lanes[kPx], i), py = gather_double(lanes[kPy], i);
    const __m512d pz = gather_double(lanes[kPz], i);
    const __m512d m = gather_double(lanes[kMass], i);

    // x - x is 0 for every finite x and NaN otherwise; a NaN makes the sum NaN.
    __m512d finite_sum = _mm512_add_pd(_mm512_sub_pd(time, time), _mm512_sub_pd(p0, p0));
    finite_sum = _mm512_add_pd(finite_sum, _mm512_sub_pd(px, px));
    finite_sum = _mm512_add_pd(finite_sum, _mm512_sub_pd(py, py));
    finite_sum = _mm512_add_pd(finite_sum, _mm512_sub_pd(pz, pz));
    c.not_finite += count(static_cast<__mmask8>(~_mm512_cmp_pd_mask(finite_sum, zero, _CMP_EQ_OQ)));

    const __m512d p0_squared = _mm512_mul_pd(p0, p0);
    __m512d off = _mm512_sub_pd(p0_squared, _mm512_mul_pd(px, px));
    off = _mm512_sub_pd(off, _mm512_mul_pd(py, py));
    off = _mm512_sub_pd(off, _mm512_mul_pd(pz, pz));
    off = _mm512_abs_pd(_mm512_sub_pd(off, _mm512_mul_pd(m, m)));
    // The maximum gives its second operand when one is NaN: a NaN p0² stays NaN.
    const __m512d scale = _mm512_max_pd(floor, p0_squared);
    const __mmask8 on_shell = _mm512_cmp_pd_mask(off, _mm512_mul_pd(tolerance, scale), _CMP_LE_OQ);
    if (mass_shell_) c.off_mass_shell += count(static_cast<__mmask8>(~on_shell));

    const __m512i code = gather_int(lanes[kPdg], i);
    const __m512i index = _mm512_add_epi64(code, direct_codes);
    const __mmask8 direct = _mm512_cmplt_epu64_mask(index, table_size);
    // Four bytes at each code's entry; the first, sign-extended, is its charge.
    const __m256i entries =
        _mm512_mask_i64gather_epi32(unknown_entry, direct, index, direct_.data(), 1);
    __m512i code_charge =
        _mm512_srai_epi64(_mm512_slli_epi64(_mm512_cvtepi32_epi64(entries), 56), 56);
    __mmask8 known = _mm512_cmpneq_epi64_mask(code_charge, unknown) & has_pdg;
    if (const __mmask8 far = static_cast<__mmask8>(~direct & has_pdg)) {
      // Codes beyond the table (nuclei): looked up one by one.
      alignas(64) std::array<std::int64_t, 8> codes{}, charges{};
      _mm512_store_si512(codes.data(), code);
      _mm512_store_si512(charges.data(), code_charge);
      for (unsigned lane = 0; lane < 8; ++lane) {
        if (!(far >> lane & 1)) continue;
        if (const auto charge = far_charge(codes[lane])) {
          charges[lane] = *charge;
          known = static_cast<__mmask8>(known | (1u << lane));
        }
      }
      code_charge = _mm512_load_si512(charges.data());
    }
    if (const __mmask8 unknown_codes = static_cast<__mmask8>(~known & has_pdg)) {
      alignas(64) std::array<std::int64_t, 8> codes{};
      _mm512_store_si512(codes.data(), code);
      for (unsigned lane = 0; lane < 8; ++lane) {
        if ((unknown_codes >> lane & 1) && !code_shaped(codes[lane])) ++c.malformed_codes;
      }
    }
    const __m512i charge = gather_int(lanes[kCharge], i);
    __mmask8 out_of_range =
        _mm512_cmpgt_epi64_mask(_mm512_abs_epi64(charge), max_abs_charge) & has_charge;
    if (const __mmask8 nuclei = out_of_range & has_pdg) {
      // A nucleus may carry its proton number: those lanes are judged one by one.
      alignas(64) std::array<std::int64_t, 8> codes{}, charges{};
      _mm512_store_si512(codes.data(), code);
      _mm512_store_si512(charges.data(), charge);
      for (unsigned lane = 0; lane < 8; ++lane) {
        const std::int64_t q = charges[lane] < 0 ? -charges[lane] : charges[lane];
        if ((nuclei >> lane & 1) && q <= charge_limit(codes[lane])) {
          out_of_range = static_cast<__mmask8>(out_of_range & ~(1u << lane));
        }
      }
    }
    c.charge_out_of_range += count(out_of_range);
    c.known_codes += count(known & has_charge);
    c.charge_unlike_code +=
        count(_mm512_cmpneq_epi64_mask(code_charge, charge) & known & has_charge);
    const __mmask8 spectator =
        _mm512_cmpeq_epi64_mask(gather_int(lanes[kNcoll], i), _mm512_setzero_si512()) &
        has_spectators;
    const __mmask8 like = _mm512_cmpeq_epi64_mask(code, protons) |
                          _mm512_cmpeq_epi64_mask(code, neutrons) |
                          _mm512_cmpge_epi64_mask(code, nucleus_codes);
    c.spectators += count(spectator);
    c.spectators_unlike += count(static_cast<__mmask8>(spectator & ~like));
  }
  tally += c;
  return whole;
}

}  // namespace vetch

#else

namespace vetch {

std::uint64_t ValueCheck::add_avx512(const std::uint8_t*, std::uint64_t, ValueTally&) const {
  return 0;
}

}  // namespace vetch

#endif
