#pragma once

#include <cstdint>

#include "analyses/half_log_bins.hpp"

namespace vetch {

// What the fluctuations count in one event, from its records: the kinematics of
// a chunk at a time on vectors, as flow_particles.hpp does for flow, then the
// counts. Counts of whole particles are exact in any order, so they come out as
// the particle-by-particle loop gave them.
struct FluctuationCounts {
  double protons = 0, antiprotons = 0, positive = 0, negative = 0, kaons = 0, antikaons = 0;
  std::int64_t estimator = 0;  // charged particles but (anti)protons in the |eta| window
};

struct FluctuationCuts {
  std::uint64_t p0, px, py, pz, pdg, charge, ncoll;
  double pt_min, pt_max;
  double t_min, t_max;        // tanh of the estimator's |eta| edges
  const HalfLogBins* window;  // one bin, the rapidity window
};

// Adds the counts of n records (stride bytes apart) to `counts`.
void count_fluctuations(const std::uint8_t* records, std::uint64_t stride, std::uint32_t n,
                        const FluctuationCuts& cuts, FluctuationCounts& counts) noexcept;

}  // namespace vetch
