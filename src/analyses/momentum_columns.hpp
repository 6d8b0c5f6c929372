#pragma once

#include <cstdint>

#include "io/bytes.hpp"

namespace vetch {

// The four-momenta of up to `kParts` records, one array per component: the
// kinematics of a chunk of particles run over them in vectors.
template <std::uint32_t kParts>
struct MomentumColumns {
  double px[kParts], py[kParts], pz[kParts], e[kParts];
};

// Copies the four-momenta of n records (n <= kParts) into `out`; `Offsets`
// gives the byte offsets p0, px, py and pz within a record.
template <std::uint32_t kParts, class Offsets>
void gather_momenta(const std::uint8_t* records, std::uint64_t stride, std::uint32_t n,
                    const Offsets& k, MomentumColumns<kParts>& out) noexcept {
  const std::uint8_t* record = records;
  for (std::uint32_t i = 0; i < n; ++i, record += stride) {
    out.px[i] = load_f64(record + k.px);
    out.py[i] = load_f64(record + k.py);
    out.pz[i] = load_f64(record + k.pz);
    out.e[i] = load_f64(record + k.p0);
  }
}

}  // namespace vetch
