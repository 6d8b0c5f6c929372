#pragma once

#include <array>
#include <cstdint>

#include "analyses/centrality_spread.hpp"
#include "analyses/field_set.hpp"
#include "analyses/histogram.hpp"
#include "analyses/vector_kernels.hpp"
#include "analysis/analysis.hpp"

namespace vetch {

// Event-level centrality observables: spectator nucleons, charged multiplicity
// and the charged-particle pseudorapidity distribution, summed over events.
// Threads: as every analysis (analysis/analysis.hpp): fed by one read at a time.
class CentralityObservables final : public NativeAnalysis {
 public:
  // The quantities this analysis reads; a quantity list must hold them all.
  static constexpr std::array<const char*, 6> kFields{{"pdg", "px", "py", "pz", "ncoll", "charge"}};

  CentralityObservables();

  void on_particle_block(const ParticleBlock& block, const Accessor& accessor) override;
  // {"n_events", "n_spectators", "n_charged_total": int,
  //  "dNch_deta": {"counts": float array}, "meta": {"eta_edges": float list}}
  State to_state() const override;

  // What the pseudorapidity counts of a merged state over n events are divided
  // by to become the charged-particle density per event and unit pseudorapidity.
  double density_divisor(double n_events) const noexcept;

  // From now on, also feeds `spread` every pseudorapidity bin it fills and each
  // event's counts, so that the event-by-event spread costs no second pass over
  // the particles. Throws std::invalid_argument when the binnings differ.
  void attach_spread(std::shared_ptr<CentralitySpread> spread);

 private:
  void fill_particles(const ParticleBlock& block);
  CentralityOffsets offsets() const noexcept;
  void fill_particles_portable(const ParticleBlock& block);
  void fill_particles_vector(const ParticleBlock& block, ClassifyCentrality classify);
  void fill_exact(const std::uint8_t* particle, const MomentumOffsets& fields);

  const double eta_min_ = -6.0;
  const double eta_max_ = 6.0;
  const std::uint64_t eta_bins_ = 120;
  Histogram1D dnch_deta_;
  AxisCuts eta_cuts_;
  // Counts can pass 2^31 over long runs; kept 64-bit so they never wrap.
  std::int64_t n_events_ = 0;
  std::int64_t n_spectators_ = 0;
  std::int64_t n_charged_total_ = 0;

  enum Field : std::size_t { kPdg, kPx, kPy, kPz, kNcoll, kCharge };
  FieldSet<6> fields_{kFields};
  std::shared_ptr<CentralitySpread> spread_;
};

}  // namespace vetch
