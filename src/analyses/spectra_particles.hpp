#pragma once

#include <cstdint>

#include "analyses/half_log_bins.hpp"
#include "analyses/uniform_axis.hpp"

namespace vetch {

// What the spectra's loop needs of one particle, found for a chunk of records
// before any count is touched, as flow_particles.hpp does for flow: the same
// arithmetic in the same order, so the sums come out bit for bit as the
// particle-by-particle loop gave them.
struct SpectraParticle {
  double pt, pt2;
  double mass;  // in the window only
  std::int32_t pdg;
  std::uint32_t iy;   // dN/dy bin, or the bin count when outside
  std::uint32_t ipt;  // pT bin, or the bin count when outside
  std::uint32_t imt;  // mT - m0 bin, or the bin count when outside; in the window only
  bool in_window;     // y_min <= y < y_max
};

struct SpectraCuts {
  std::uint64_t p0, px, py, pz, pdg;
  const HalfLogBins* y_bins;  // of the dN/dy axis
  const HalfLogBins* window;  // one bin, the window
  const UniformAxis* pt_axis;
  const UniformAxis* mt_axis;
};

// Writes the particles of n records (stride bytes apart) that have a rapidity
// (E > |pz|) to `out`, in order, and returns how many there are.
std::uint32_t spectra_particles(const std::uint8_t* records, std::uint64_t stride, std::uint32_t n,
                                const SpectraCuts& cuts, SpectraParticle* out) noexcept;

}  // namespace vetch
