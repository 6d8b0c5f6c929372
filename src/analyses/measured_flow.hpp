#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "analysis/state.hpp"

namespace vetch {

// Flow as experiments measure it, without the reaction plane, for harmonics
// n = 2, 3, 4: two-particle cumulants between two subevents separated by a
// pseudorapidity gap (A: -eta_max <= eta <= -gap/2, B: gap/2 <= eta < eta_max),
// the scalar-product method (Q-vectors normalised by their multiplicity) and the
// event-plane method (normalised by their length, with the resolution from the
// two subevents), reference and differential in pT; and, in the reference window
// without a gap, v3{2}, v4{2} and the four-particle symmetric cumulants SC(3,2)
// and SC(4,2). Every figure is a ratio of sums over events, kept per replica, so
// that the states add and jackknife errors follow.
// Threads: part of its analysis, fed by one read at a time.
class MeasuredFlow {
 public:
  static constexpr std::size_t kHarmonics = 3;  // n = 2, 3, 4
  // One particle's cos and sin of k phi for k = 0 ... 6.
  struct Harmonics {
    std::array<std::complex<double>, 7> u;
    Harmonics(double c, double s) noexcept;
  };
  // A particle of interest's side: 0 for subevent A, 1 for B.
  struct Poi {
    Poi(std::size_t pt_bins, std::uint32_t replicas, bool all_methods);
    // This event, per side and pT bin: the count and sum of u_n for n = 2, 3, 4.
    std::vector<double> event_count;            // [side][bin]
    std::vector<std::complex<double>> event_u;  // [side][bin][harmonic]
    std::vector<double> weights, cumulant;      // [replica][harmonic][bin]
    std::vector<double> count, sp, ep;          // [replica][harmonic][bin]; when all_methods
    bool all_methods;
    bool touched = false;
  };

  MeasuredFlow(std::size_t pt_bins, std::uint32_t replicas);

  // A reference particle in the full window (for v3{2}, v4{2} and SC).
  void add_reference(const Harmonics& h) noexcept;
  // A reference particle in subevent `side`.
  void add_subevent(const Harmonics& h, std::size_t side) noexcept;
  // A particle of interest in subevent `side` and pT bin `bin` (the caller lists
  // the Poi of this event to close them with close_poi).
  static void add_poi(Poi& poi, const Harmonics& h, std::size_t side, std::size_t bin) noexcept;

  // Folds the event's reference sums into replica `replica`; then each Poi of
  // the event is closed with close_poi before the next event begins.
  void close_reference(std::uint32_t replica);
  void close_poi(Poi& poi, std::uint32_t replica) const;
  void reset_event() noexcept;

  // {"reference": {...per replica...}} and, per Poi, {"gap": ..., ["sp", "ep"]}.
  State reference_state() const;
  State poi_state(const Poi& poi) const;

 private:
  std::size_t pt_bins_;
  // This event: full-window Q_k (k = 0 ... 6, Q_0 = M) and per side Q_n, M.
  std::array<std::complex<double>, 7> q_{};
  std::array<std::array<std::complex<double>, kHarmonics>, 2> side_q_{};
  std::array<double, 2> side_m_{};
  // Per replica: [replica][harmonic] sums of the two-subevent correlations with
  // their weights (cumulant: M_A M_B; sp, ep: events), of <2> without gap for
  // n = 3, 4 (weight M (M - 1)), and of <4> of SC(3,2), SC(4,2) with <2>_2 of the
  // same events (weight M (M - 1) (M - 2) (M - 3)).
  std::vector<double> gap_w_, gap_, sp_events_, sp_, ep_;
  std::vector<double> two_w_, two2_, two3_, two4_;
  std::vector<double> four_w_, four32_, four42_;
};

// The calls made for every particle are defined here, so that they are inlined
// into the particle loop and the harmonics stay in registers.

inline MeasuredFlow::Harmonics::Harmonics(double c, double s) noexcept {
  // cos and sin of k phi by the angle-addition formulas, in real arithmetic: no
  // trigonometric call, and no library call of a complex product. Harmonics 2, 3
  // and 4 are formed as the reaction-plane and Q-cumulant sums form them, so
  // that all of them see the same numbers.
  using Complex = std::complex<double>;
  const double c2 = c * c - s * s, s2 = 2.0 * c * s;
  const double c3 = c * c2 - s * s2, s3 = s * c2 + c * s2;
  const double c4 = c2 * c2 - s2 * s2, s4 = 2.0 * c2 * s2;
  u[0] = Complex(1.0, 0.0);
  u[1] = Complex(c, s);
  u[2] = Complex(c2, s2);
  u[3] = Complex(c3, s3);
  u[4] = Complex(c4, s4);
  u[5] = Complex(c * c4 - s * s4, s * c4 + c * s4);
  u[6] = Complex(c2 * c4 - s2 * s4, s2 * c4 + c2 * s4);
}

inline void MeasuredFlow::add_reference(const Harmonics& h) noexcept {
  for (std::size_t k = 0; k < q_.size(); ++k) q_[k] += h.u[k];
}

inline void MeasuredFlow::add_subevent(const Harmonics& h, std::size_t side) noexcept {
  side_m_[side] += 1.0;
  for (std::size_t n = 0; n < kHarmonics; ++n) side_q_[side][n] += h.u[n + 2];
}

inline void MeasuredFlow::add_poi(Poi& poi, const Harmonics& h, std::size_t side,
                                  std::size_t bin) noexcept {
  const std::size_t bins = poi.event_count.size() / 2;
  poi.event_count[side * bins + bin] += 1.0;
  std::complex<double>* u = &poi.event_u[(side * bins + bin) * kHarmonics];
  for (std::size_t n = 0; n < kHarmonics; ++n) u[n] += h.u[n + 2];
}

}  // namespace vetch
