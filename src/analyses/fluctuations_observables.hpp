#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "analyses/field_set.hpp"
#include "analyses/half_log_bins.hpp"
#include "analysis/analysis.hpp"

namespace vetch {

struct FluctuationsSettings {
  // The acceptance of the measured particles: y_min <= y < y_max, pt_min <= pT < pt_max.
  double y_min = -0.5;
  double y_max = 0.5;
  double pt_min = 0.4;
  double pt_max = 2.0;
  // The multiplicity whose every value gets its own cumulants (the centrality-bin-width
  // correction): charged particles with estimator_eta_min <= |eta| < estimator_eta_max,
  // protons and antiprotons left out, so that it shares no particle with what is measured.
  double estimator_eta_min = 0.5;
  double estimator_eta_max = 1.0;
  // Replicas for the errors, by a hash of each event's contents (analyses/replica.hpp).
  std::uint32_t subsamples = 20;

  void validate() const;
};

// Fluctuations of conserved charges: per event the net-proton, proton, net-charge and
// net-kaon numbers in the acceptance (spectator nucleons left out), and the estimator
// multiplicity M. The state keeps, per value of M and per replica, the sums over
// events of x^0 ... x^6 of each number: sums that add, from which the cumulants
// C1 ... C6, their bin-width correction and their jackknife errors follow.
// Each particle block is one event (the event-class wrapper hands over whole events).
// Threads: as every analysis (analysis/analysis.hpp): fed by one read at a time.
class FluctuationsObservables final : public NativeAnalysis {
 public:
  static constexpr std::array<const char*, 7> kFields{
      {"p0", "px", "py", "pz", "pdg", "charge", "ncoll"}};
  static constexpr std::size_t kQuantities = 4;  // net-proton, proton, net-charge, net-kaon
  static constexpr std::size_t kPowers = 7;      // x^0 ... x^6

  explicit FluctuationsObservables(FluctuationsSettings settings = {});

  void on_particle_block(const ParticleBlock& block, const Accessor& accessor) override;
  // {"n_events": int, "meta": {acceptance, estimator window, "subsamples", "quantities"},
  //  "cumulant_estimator": "k-statistics",
  //  "estimator": float array of the values of M seen (rising),
  //  "sums": float array [values of M][subsamples][quantities][powers]}
  State to_state() const override;

 private:
  FluctuationsSettings settings_;
  HalfLogBins window_;  // one bin: the rapidity window, from (E + pz) / (E - pz)
  std::map<std::int64_t, std::vector<double>> sums_;  // by M
  std::int64_t n_events_ = 0;

  enum Field : std::size_t { kP0, kPx, kPy, kPz, kPdg, kCharge, kNcoll };
  FieldSet<7> fields_{kFields};
};

}  // namespace vetch
