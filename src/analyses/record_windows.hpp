#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "analyses/vector_kernels.hpp"

// Where the vector kernels may fetch several fields of a record with one wide
// load: in the standard layout e, px, py and pz lie next to each other, and the
// PDG code, charge and number of collisions within 16 bytes. One load and an
// in-register transpose replace a load and an insert per field and lane.

namespace vetch {

// e, px, py, pz in that order, 8 bytes apart: one 32-byte load at e holds all four.
inline bool momenta_follow_energy(const MomentumOffsets& f) noexcept {
  return f.px == f.e + 8 && f.py == f.e + 16 && f.pz == f.e + 24;
}

// px, py, pz in that order with 8 more bytes of the record after pz: one 32-byte
// load at px holds the three (and bytes the loop does not use).
inline bool momenta_in_window(const MomentumOffsets& f, std::uint64_t stride) noexcept {
  return f.py == f.px + 8 && f.pz == f.px + 16 && f.px + 32 <= stride;
}

// The start of a 16-byte window of the record that holds the three 32-bit fields
// at whole 4-byte steps from it, if there is one.
inline std::optional<std::uint64_t> int_window(const CentralityOffsets& f,
                                               std::uint64_t stride) noexcept {
  const std::uint64_t start = std::min({f.pdg, f.charge, f.ncoll});
  const std::uint64_t end = std::max({f.pdg, f.charge, f.ncoll}) + 4;
  if (end > start + 16 || start + 16 > stride) return std::nullopt;
  for (const std::uint64_t offset : {f.pdg, f.charge, f.ncoll}) {
    if ((offset - start) % 4 != 0) return std::nullopt;
  }
  return start;
}

}  // namespace vetch
