#pragma once

#include <cstdint>

#include "analyses/half_log_bins.hpp"
#include "analyses/uniform_axis.hpp"

namespace vetch {

// What the flow loop needs of one particle, found for a whole chunk of records
// before any sum is touched: each particle's kinematics depend on its record
// alone, so the square roots and divisions of a chunk go on vectors instead of
// waiting, particle by particle, behind the branches of the sums, and the
// rapidity bin comes without a logarithm (half_log_bins.hpp). The arithmetic is
// the particle-by-particle loop's, in the same order, so the sums come out bit
// for bit as that loop gave them.
struct FlowParticle {
  double c;  // cos and sin of the azimuth relative to the reaction plane
  double s;
  std::uint32_t iy;   // rapidity bin of v1, or the bin count when outside or unphysical
  std::uint32_t ipt;  // pT bin, or the bin count when outside
  std::int32_t pdg;
  std::uint32_t flags;                             // FlowParticle::k...
  static constexpr std::uint32_t kCharged = 1;     // charged, and not a left-out spectator
  static constexpr std::uint32_t kReference = 2;   // charged, in the reference pT range
  static constexpr std::uint32_t kInReach = 4;     // |eta| < subevent_eta_max
  static constexpr std::uint32_t kInSubevent = 8;  // and |eta| >= gap / 2
  static constexpr std::uint32_t kInWindow = 16;   // eta_min <= eta < eta_max
  static constexpr std::uint32_t kBackward = 32;   // pz < 0
  static constexpr std::uint32_t kMiddle = 64;     // |eta| < middle_eta
  static constexpr std::uint32_t kOuter = 128;     // |eta| >= middle_eta + middle_gap
};

// The cuts and offsets of one block, as the flow loop tests them: pseudorapidity
// windows as squared (and signed) ratios pz / p against tanh of their edges.
struct FlowCuts {
  std::uint64_t p0, px, py, pz, pdg, charge, ncoll;
  bool include_spectators;
  double cos_plane, sin_plane;
  double window_min, window_max;  // signed tanh^2 of eta_min, eta_max
  double ref_pt_min, ref_pt_max;
  double gap_edge, subevent_edge;  // tanh^2 of gap / 2 and of subevent_eta_max
  double middle_edge, outer_edge;  // tanh^2 of middle_eta and middle_eta + middle_gap
  const UniformAxis* y_axis;
  const HalfLogBins* y_bins;  // the bins of y_axis, from (E + pz) / (E - pz)
  const UniformAxis* pt_axis;
};

// Writes the particles of n records (stride bytes apart) that have an azimuth
// (pT > 0) to `out`, in order, and returns how many there are.
std::uint32_t flow_particles(const std::uint8_t* records, std::uint64_t stride, std::uint32_t n,
                             const FlowCuts& cuts, FlowParticle* out) noexcept;

}  // namespace vetch
