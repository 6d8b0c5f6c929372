#pragma once

#include <cstdint>

namespace vetch {

// A spectator nucleon: a proton or neutron that took part in no collision. The
// centrality observables count them; the charged particles of flow, classes by
// multiplicity and fluctuations leave them out (they sit at beam rapidity).
constexpr bool is_spectator(std::int32_t pdg, std::int32_t ncoll) noexcept {
  return (pdg == 2212 || pdg == 2112) && ncoll == 0;
}

}  // namespace vetch
