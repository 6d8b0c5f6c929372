#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "analyses/event_moments.hpp"
#include "analyses/field_set.hpp"
#include "analyses/uniform_axis.hpp"
#include "analysis/analysis.hpp"

namespace vetch {

// The event-by-event spread of what "bulk" counts: for each species, per event,
// the counts of its (pT, y) bins, of its rapidity bins (all pT), of its pT bins
// in the midrapidity window, its yield, its midrapidity yield and the sum of
// the pT-bin centres there (the histogram's mean pT), counted in half bin widths
// above the axis's lower edge (2 i + 1 for bin i); the state keeps their sums
// and sums of squares over events (and the sum of the midrapidity yield times
// that pT sum, for the covariance of the mean pT). Same binning and acceptance
// as "bulk"; each particle block is one event, as "bulk" counts them.
// Threads: as every analysis (analysis/analysis.hpp): fed by one read at a time.
class BulkSpread final : public NativeAnalysis {
 public:
  static constexpr std::array<const char*, 5> kFields{{"p0", "pz", "px", "py", "pdg"}};
  // Rapidity bins whose centres lie within |y| < kMidrapidity form the window.
  static constexpr double kMidrapidity = 0.5;

  BulkSpread();

  void on_particle_block(const ParticleBlock& block, const Accessor& accessor) override;
  // {"n_events": int, "meta": {"pt_edges", "y_edges", "mid_y_bins": [first, end)},
  //  "species": {pdg: {"counts", "y", "pt_mid": {"sum", "sum2"},
  //                    "total", "mid": [sum, sum2], "mid_pt": [sum S, sum S^2, sum N S]}}}
  State to_state() const override;

 private:
  struct Species {
    Species(std::size_t pt_bins, std::size_t y_bins);
    EventMoments counts, y, pt_mid;
    ScalarMoments total, mid, mid_pt;
    double mid_cross = 0.0;  // sum over events of (midrapidity yield) x (its pT sum)
    bool touched = false;
    void close_event();
  };

  Species& species(std::int32_t pdg);

  UniformAxis pt_axis_{0.0, 3.0, 30, "bulk pT axis"};
  UniformAxis y_axis_{-4.0, 4.0, 30, "bulk rapidity axis"};
  std::vector<std::uint8_t> in_window_;  // per rapidity bin
  std::uint64_t mid_first_ = 0, mid_end_ = 0;
  std::unordered_map<std::int32_t, Species> species_;
  std::vector<Species*> touched_;
  std::int64_t n_events_ = 0;

  enum Field : std::size_t { kP0, kPz, kPx, kPy, kPdg };
  FieldSet<5> fields_{kFields};
};

}  // namespace vetch
