#pragma once

#include <cstdint>

namespace vetch {

// A spectator nucleon: a proton or neutron that took part in no collision. The
// centrality observables count them; the charged particles of flow, classes by
// multiplicity and fluctuations leave them out (they sit at beam rapidity).
constexpr bool is_spectator(std::int32_t pdg, std::int32_t ncoll) noexcept {
  // & and | rather than && and ||: the loops that ask call this for every
  // particle, and a branch on its answer would be a poor guess.
  return ((pdg == 2212) | (pdg == 2112)) & (ncoll == 0);
}

}  // namespace vetch
