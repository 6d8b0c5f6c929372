#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "analyses/measured_flow.hpp"
#include "analysis/state.hpp"

namespace vetch {

// Four-particle cumulants from subevents, for harmonics n = 2, 3: particles of
// one quadruplet come from different pseudorapidity windows, so that pairs that
// are close in pseudorapidity (decays, jets) add nothing to the correlation.
//
// Two subevents (those of flow with a gap, A and B): two particles from A, two
// from B, <4> = Re[(Q_A^2 - Q_2n,A) (Q_B^2 - Q_2n,B)^*] / (M_A (M_A-1) M_B (M_B-1))
// and <2> = Re[Q_A Q_B^*] / (M_A M_B); c_n{4} = <<4>> - 2 <<2>>^2.
// Three subevents (A, B in the middle, C): two particles from B, one each from
// A and C, <4> = Re[(Q_B^2 - Q_2n,B) Q_A^* Q_C^*] / (M_B (M_B-1) M_A M_C) and
// c_n{4} = <<4>> - 2 <<2>>_B|A <<2>>_B|C.
// An event counts in the sums of a method only when it has every particle that
// method needs, in all of its averages alike. Sums are kept per replica.
// Threads: part of its analysis, fed by one read at a time.
class SubeventCumulants {
 public:
  static constexpr std::size_t kHarmonics = 2;  // n = 2, 3
  // Indices of the sums of one method per replica and harmonic.
  static constexpr std::size_t kTwoSubSums = 4;    // w4, four, w2, two
  static constexpr std::size_t kThreeSubSums = 6;  // w4, four, w_ba, two_ba, w_bc, two_bc

  explicit SubeventCumulants(std::uint32_t replicas);

  // A reference particle in subevent `side` (0: A, 1: B) of the two-subevent method.
  void add_two(const MeasuredFlow::Harmonics& h, std::size_t side) noexcept { two_[side].add(h); }
  // A reference particle in window `window` (0: A, 1: B, 2: C) of the three-subevent method.
  void add_three(const MeasuredFlow::Harmonics& h, std::size_t window) noexcept {
    three_[window].add(h);
  }

  // Folds the event into replica `replica` and starts the next one.
  void close(std::uint32_t replica) noexcept;

  // {"two": {"w4", "four", "w2", "two"}, "three": {"w4", "four", "w_ba", "two_ba",
  // "w_bc", "two_bc"}}, each [replica][harmonic].
  State state() const;

 private:
  // The count of a window's particles and their Q_n, Q_2n for n = 2, 3.
  struct Window {
    double m = 0.0;
    std::array<std::complex<double>, 4> q{};  // Q_2, Q_3, Q_4, Q_6
    void add(const MeasuredFlow::Harmonics& h) noexcept {
      m += 1.0;
      q[0] += h.u[2];
      q[1] += h.u[3];
      q[2] += h.u[4];
      q[3] += h.u[6];
    }
  };
  std::array<Window, 2> two_{};
  std::array<Window, 3> three_{};
  std::vector<double> two_sums_;    // [replica][harmonic][kTwoSubSums]
  std::vector<double> three_sums_;  // [replica][harmonic][kThreeSubSums]
};

}  // namespace vetch
