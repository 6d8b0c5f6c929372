#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "analyses/event_moments.hpp"
#include "analyses/field_set.hpp"
#include "analyses/half_log_bins.hpp"
#include "analyses/uniform_axis.hpp"
#include "analysis/analysis.hpp"

namespace vetch {

struct SpectraSettings {
  // Transverse-momentum and mT - m0 spectra take particles in this rapidity window.
  double y_min = -0.5;
  double y_max = 0.5;
  UniformAxis pt_axis{0.0, 3.0, 30, "spectra pT axis"};
  UniformAxis mt_axis{0.0, 2.0, 20, "spectra mT - m0 axis"};
  UniformAxis y_axis{-4.0, 4.0, 32, "spectra rapidity axis"};  // dN/dy

  void validate() const;
};

// The spectra users quote, per species: counts in pT and in mT - m0 inside the
// rapidity window (for invariant yields and inverse slopes), counts in rapidity
// (dN/dy), and the exact sums for the mean pT and the mass (n, sum pT,
// sum pT^2 and sum m over the particles of the window, at any pT). Each block is
// one event (the event-class wrapper hands over whole events): every count also
// has its sum of squares over events, and the window's count n and pT sum S their
// sums of n^2, S^2 and n S, for uncertainties from the event-by-event spread.
class SpectraObservables final : public NativeAnalysis {
 public:
  static constexpr std::array<const char*, 5> kFields{{"p0", "px", "py", "pz", "pdg"}};

  explicit SpectraObservables(SpectraSettings settings = {});

  void on_particle_block(const ParticleBlock& block, const Accessor& accessor) override;
  State to_state() const override;

 private:
  struct Species {
    explicit Species(const SpectraSettings& settings);
    EventMoments pt_counts, mt_counts, y_counts;
    ScalarMoments n, sum_pt;
    double n_sum_pt = 0.0;  // sum over events of n S
    double sum_pt2 = 0.0, sum_mass = 0.0;
    bool touched = false;
    void close_event();
  };

  Species& species(std::int32_t pdg);

  SpectraSettings settings_;
  // The rapidity bins of dN/dy and the window, from (E + pz) / (E - pz).
  HalfLogBins y_bins_;
  HalfLogBins window_;
  std::unordered_map<std::int32_t, Species> species_;
  // Direct-mapped cache in front of the species map (map nodes never move).
  struct CacheSlot {
    std::int32_t pdg = 0;
    Species* species = nullptr;
  };
  std::array<CacheSlot, 64> cache_{};
  std::vector<Species*> touched_;
  std::int64_t n_events_ = 0;

  enum Field : std::size_t { kP0, kPx, kPy, kPz, kPdg };
  FieldSet<5> fields_{kFields};
};

}  // namespace vetch
