#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "analyses/event_moments.hpp"
#include "analyses/field_set.hpp"
#include "analyses/uniform_axis.hpp"
#include "analyses/window_bins.hpp"
#include "analysis/analysis.hpp"

namespace vetch {

// The event-by-event spread of what "centrality" counts: per event the charged
// multiplicity, the spectators, the charged particles per pseudorapidity bin and
// in the midrapidity window; the state keeps their sums and sums of squares over
// events. Same definitions and binning as "centrality"; each particle block is
// one event, as "centrality" counts them.
//
// Standalone it reads the particles itself. Attached to a "centrality" analysis
// (CentralityObservables::attach_spread) it is fed the bins and counts that
// analysis finds, so that the kinematics are computed once; it then ignores the
// blocks it is sent.
// Threads: as every analysis (analysis/analysis.hpp): fed by one read at a time;
// attached, by the read that feeds its owner.
class CentralitySpread final : public NativeAnalysis {
 public:
  static constexpr std::array<const char*, 6> kFields{{"pdg", "px", "py", "pz", "ncoll", "charge"}};
  // Pseudorapidity bins whose centres lie within |eta| < kMidrapidity form the window.
  static constexpr double kMidrapidity = 0.5;

  CentralitySpread();

  void on_particle_block(const ParticleBlock& block, const Accessor& accessor) override;
  // {"n_events": int, "meta": {"eta_edges", "mid_eta_bins": [first, end)},
  //  "charged", "spectators", "mid": [sum, sum2], "dNch_deta": {"sum", "sum2"}}
  State to_state() const override;

  // The feeding side, for the owner it is attached to.
  void attach() noexcept { attached_ = true; }
  void count_eta_bin(std::uint64_t bin) { eta_.add(bin); }
  void count_eta(double eta) {
    const std::uint64_t bin = eta_axis_.find(eta);
    if (bin < eta_axis_.bins()) eta_.add(bin);
  }
  void close_event(double charged, double spectators);

  const UniformAxis& eta_axis() const noexcept { return eta_axis_; }

 private:
  UniformAxis eta_axis_{-6.0, 6.0, 120, "centrality pseudorapidity axis"};
  WindowBins window_;
  EventMoments eta_;
  ScalarMoments charged_, spectators_, mid_;
  std::int64_t n_events_ = 0;
  bool attached_ = false;

  enum Field : std::size_t { kPdg, kPx, kPy, kPz, kNcoll, kCharge };
  FieldSet<6> fields_{kFields};
};

}  // namespace vetch
