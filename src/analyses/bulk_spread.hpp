#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "analyses/event_moments.hpp"
#include "analyses/field_set.hpp"
#include "analyses/uniform_axis.hpp"
#include "analyses/window_bins.hpp"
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
//
// Standalone it reads the particles itself. Attached to a "bulk" analysis
// (BulkObservables::attach_spread) it is fed the bins that analysis fills, so
// that the kinematics are computed once; it then ignores the blocks it is sent.
// Threads: as every analysis (analysis/analysis.hpp): fed by one read at a time;
// attached, by the read that feeds its owner.
class BulkSpread final : public NativeAnalysis {
 public:
  static constexpr std::array<const char*, 5> kFields{{"p0", "pz", "px", "py", "pdg"}};
  // Rapidity bins whose centres lie within |y| < kMidrapidity form the window.
  static constexpr double kMidrapidity = 0.5;

  // Species whose midrapidity yields are kept together per event, for ratios of
  // yields with their covariance.
  static constexpr std::array<std::int32_t, 13> kRatioSpecies{
      {211, -211, 321, -321, 2212, -2212, 3122, -3122, 3312, -3312, 3334, -3334, 310}};

  struct Species {
    Species(std::size_t pt_bins, std::size_t y_bins);
    int ratio_slot = -1;  // index in kRatioSpecies, or -1
    EventMoments counts, y, pt_mid;
    ScalarMoments total, mid, mid_pt;
    double mid_cross = 0.0;  // sum over events of (midrapidity yield) x (its pT sum)
    bool touched = false;
  };

  BulkSpread();

  void on_particle_block(const ParticleBlock& block, const Accessor& accessor) override;
  // {"n_events": int, "meta": {"pt_edges", "y_edges", "mid_y_bins": [first, end), "ratio_codes"},
  //  "species": {pdg: {"counts", "y", "pt_mid": {"sum", "sum2"},
  //                    "total", "mid": [sum, sum2], "mid_pt": [sum S, sum S^2, sum N S]}},
  //  "mid_products": sum over events of N_i N_j for the species meta["ratio_codes"]}
  State to_state() const override;

  // The feeding side, for the owner it is attached to. Map nodes never move,
  // so a species' address may be kept.
  void attach() noexcept { attached_ = true; }
  Species& species_for(std::int32_t pdg);
  void count(Species& s, std::uint64_t element) {
    if (!s.touched) s.touched = true, touched_.push_back(&s);
    s.counts.add(element);
  }
  void close_event();

  const UniformAxis& pt_axis() const noexcept { return pt_axis_; }
  const UniformAxis& y_axis() const noexcept { return y_axis_; }

 private:
  void close_species(Species& s);

  UniformAxis pt_axis_{0.0, 3.0, 30, "bulk pT axis"};
  UniformAxis y_axis_{-4.0, 4.0, 30, "bulk rapidity axis"};
  WindowBins window_;
  std::unordered_map<std::int32_t, Species> species_;
  std::vector<Species*> touched_;
  std::array<double, kRatioSpecies.size()> event_mid_{};
  std::vector<double> mid_products_ =
      std::vector<double>(kRatioSpecies.size() * kRatioSpecies.size());
  std::int64_t n_events_ = 0;
  bool attached_ = false;

  enum Field : std::size_t { kP0, kPz, kPx, kPy, kPdg };
  FieldSet<5> fields_{kFields};
};

}  // namespace vetch
