#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "analyses/field_set.hpp"
#include "analyses/flow_particles.hpp"
#include "analyses/measured_flow.hpp"
#include "analyses/subevent_cumulants.hpp"
#include "analyses/uniform_axis.hpp"
#include "analysis/analysis.hpp"

namespace vetch {

struct FlowSettings {
  // Direction of the impact parameter in the transverse plane, in radians from
  // the +x axis: generators of this kind put it along +x (angle 0); pi flips the
  // sign of the odd harmonics.
  double plane_angle = 0.0;
  UniformAxis y_axis{-4.0, 4.0, 16, "flow rapidity axis"};  // v1(y)
  UniformAxis pt_axis{0.0, 3.0, 15, "flow pT axis"};        // v2(pT), v3(pT), v2'{2}, v2'{4}
  // v2(pT), v3(pT) and the cumulants take particles with eta_min <= eta < eta_max.
  double eta_min = -1.0;
  double eta_max = 1.0;
  // Reference particles of the cumulants: charged, in the window, and
  // ref_pt_min <= pT < ref_pt_max.
  double ref_pt_min = 0.2;
  double ref_pt_max = 3.0;
  // Events go to subsamples by a hash of their contents (analyses/replica.hpp);
  // the cumulants without each subsample in turn give their uncertainty.
  std::uint32_t subsamples = 20;
  // Spectator nucleons (2212 and 2112 with ncoll 0) count as charged particles
  // only when asked for: they sit at beam rapidity and carry no collective flow.
  bool include_spectators = false;
  // Flow as measured (analyses/measured_flow.hpp): the subevents are
  // -subevent_eta_max <= eta <= -gap / 2 and gap / 2 <= eta < subevent_eta_max.
  double gap = 1.0;
  double subevent_eta_max = 2.0;
  // Four-particle cumulants from three subevents (analyses/subevent_cumulants.hpp):
  // A is -subevent_eta_max <= eta <= -(middle_eta + middle_gap), B |eta| < middle_eta,
  // C middle_eta + middle_gap <= eta < subevent_eta_max; by default three windows
  // 1.2 wide with gaps of 0.2 between them.
  double middle_eta = 0.6;
  double middle_gap = 0.2;

  void validate() const;
};

// Anisotropic flow per species and for all charged particles. Each particle
// block is one event (the event-class wrapper hands over whole events).
//
// Relative to the reaction plane: per bin and event, the count n and the sum s
// of cos(n (phi - plane_angle)); the state keeps sums over events of n, s, n^2,
// s^2 and n s (and the number of events), from which v = sum s / sum n and its standard error from
// the event-by-event spread follow, and which add exactly across partial runs.
//
// Q-cumulants: per event the Q-vectors Q2, Q4 of the reference particles and
// the p-, q-vectors of each pT bin give the event's two- and four-particle
// correlations <2>, <4>, <2'>, <4'>; the state keeps, per subsample, their sums
// weighted with the numbers of pairs and quadruplets (M(M-1), M(M-1)(M-2)(M-3),
// m_p M - m_q, (m_p M - 3 m_q)(M-1)(M-2)) and the weight sums.
class FlowObservables final : public NativeAnalysis {
 public:
  static constexpr std::array<const char*, 7> kFields{
      {"p0", "px", "py", "pz", "pdg", "charge", "ncoll"}};

  // Per bin: sums over events of n, s, n^2, s^2, n s, and the number of events
  // with particles in the bin.
  static constexpr std::size_t kMoments = 6;

  explicit FlowObservables(FlowSettings settings = {});

  void on_particle_block(const ParticleBlock& block, const Accessor& accessor) override;
  State to_state() const override;

 private:
  // Count and Q-vectors of harmonics 2 and 4 of a set of particles in one event.
  struct QVectors {
    double m = 0.0, q2_re = 0.0, q2_im = 0.0, q4_re = 0.0, q4_im = 0.0;
    void add(double cos2, double sin2, double cos4, double sin4) noexcept {
      m += 1.0;
      q2_re += cos2;
      q2_im += sin2;
      q4_re += cos4;
      q4_im += sin4;
    }
  };
  using Reference = QVectors;

  struct Species {
    Species(std::uint64_t y_bins, std::uint64_t pt_bins, std::uint32_t subsamples,
            bool all_methods);
    // Empties this event's sums without adding them anywhere (the sink's).
    void clear_event();
    // This event's sums, bin by bin, each bin's together in memory.
    struct RapidityBin {
      double n = 0.0, c1 = 0.0;  // count, sum of cos(phi)
    };
    struct MomentumBin {
      double n = 0.0, c2 = 0.0, s2 = 0.0, c3 = 0.0;  // particles (the p-vector of 2 phi)
      QVectors reference;                            // those that are reference particles
    };
    std::vector<RapidityBin> event_y;
    std::vector<MomentumBin> event_pt;
    bool touched = false;
    // Over all events.
    std::vector<double> v1, v2, v3;            // kMoments per bin
    std::vector<double> w2, w2_d2, w4, w4_d4;  // per subsample and pT bin
    MeasuredFlow::Poi measured;                // particles of interest of flow as measured
  };

  Species& species(std::int32_t pdg);
  // Lists s for the close of the event, once: called for every particle, so inline.
  void touch(Species& s) {
    if (s.touched) return;
    s.touched = true;
    touched_.push_back(&s);
  }
  FlowCuts cuts() const noexcept;
  void fill_particles(const ParticleBlock& block);
  void close_event(std::size_t subsample);
  void close_species(Species& s, const Reference& q, std::size_t subsample);

  FlowSettings settings_;
  HalfLogBins y_bins_;  // settings_.y_axis's bins of v1
  double cos_plane_;
  double sin_plane_;
  Species charged_;
  // Where the sums of the particles that are not charged go: never read.
  Species sink_;
  std::unordered_map<std::int32_t, Species> species_;
  std::vector<Species*> touched_;
  // Direct-mapped cache in front of the species map: species come in no order,
  // and a few of them make most of the particles. Map nodes never move.
  struct CacheSlot {
    std::int32_t pdg = 0;
    Species* species = nullptr;
  };
  std::array<CacheSlot, 64> cache_{};
  Reference event_q_;
  MeasuredFlow measured_;
  SubeventCumulants subevents_;
  // Reference flow per subsample.
  std::vector<double> ref_w2_, ref_w2_c2_, ref_w4_, ref_w4_c4_;
  std::int64_t n_events_ = 0;

  enum Field : std::size_t { kP0, kPx, kPy, kPz, kPdg, kCharge, kNcoll };
  FieldSet<7> fields_{kFields};
};

}  // namespace vetch
