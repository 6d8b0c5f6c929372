#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>

#include "analyses/bulk_spread.hpp"
#include "analyses/field_set.hpp"
#include "analyses/histogram.hpp"
#include "analyses/vector_kernels.hpp"
#include "analysis/analysis.hpp"

namespace vetch {

// Identified-particle spectra: per PDG code, counts in transverse momentum
// against rapidity, summed over every particle block received.
// Threads: as every analysis (analysis/analysis.hpp): fed by one read at a time.
class BulkObservables final : public NativeAnalysis {
 public:
  // The quantities this analysis reads; a quantity list must hold them all.
  static constexpr std::array<const char*, 5> kFields{{"p0", "pz", "px", "py", "pdg"}};

  BulkObservables();

  void on_particle_block(const ParticleBlock& block, const Accessor& accessor) override;
  // {"n_events": int, "meta": {"pt_edges", "y_edges": float lists},
  //  "spectra": {pdg (int): {"x_edges", "y_edges", "counts": float lists, "x_bins", "y_bins"}}}
  State to_state() const override;

  // What the counts of a merged state over n events are divided by to become
  // yields per event, per unit rapidity and per unit transverse momentum.
  double yield_divisor(double n_events) const noexcept;

  // From now on, also feeds `spread` every bin it fills and closes its events,
  // so that the event-by-event spread costs no second pass over the particles.
  // Throws std::invalid_argument when the binnings differ.
  void attach_spread(std::shared_ptr<BulkSpread> spread);

 private:
  // What the particle loops read, copied into locals of the loop.
  struct Constants {
    BulkOffsets fields;
    AxisCuts y;
    AxisCuts pt;
  };
  Constants constants() const noexcept;
  void fill_exact(const std::uint8_t* record, const Constants& c);
  void fill_particles(const ParticleBlock& block);
  void fill_particles_portable(const ParticleBlock& block);
  void fill_particles_vector(const ParticleBlock& block, ClassifyBulk classify);

  const double y_min_ = -4.0;
  const double y_max_ = 4.0;
  const double pt_min_ = 0.0;
  const double pt_max_ = 3.0;
  const std::uint64_t y_bins_ = 30;
  const std::uint64_t pt_bins_ = 30;
  double inv_dy_ = 0.0;
  double inv_dpt_ = 0.0;
  std::unordered_map<std::int32_t, Histogram2D> spectra_;
  // Counts can pass 2^31 over long runs; kept 64-bit so they never wrap.
  std::int64_t n_events_ = 0;

  enum Field : std::size_t { kP0, kPz, kPx, kPy, kPdg };
  FieldSet<5> fields_{kFields};

  // Direct-mapped cache in front of the species map: particles of one species
  // come in runs and few species dominate, so most lookups cost one compare.
  struct CacheSlot {
    std::int32_t pdg = 0;
    Histogram2D* histogram = nullptr;
    BulkSpread::Species* spread = nullptr;  // the same species' moments when attached
  };
  std::array<CacheSlot, 64> cache_{};
  const CacheSlot& species(std::int32_t pdg);
  const CacheSlot& slot_of(std::int32_t pdg);
  std::shared_ptr<BulkSpread> spread_;
};

}  // namespace vetch
