// Four-particle cumulants from subevents against sums over every quadruplet of
// distinct particles, written out loop by loop: the Q-vector forms must drop
// exactly the self-correlations and nothing else.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "analyses/measured_flow.hpp"
#include "analyses/subevent_cumulants.hpp"

namespace vetch {
namespace {

MeasuredFlow::Harmonics at(double phi) { return {std::cos(phi), std::sin(phi)}; }

// Azimuths that share no symmetry, so that no sum vanishes by accident.
std::vector<double> azimuths(std::size_t n, double offset) {
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(offset + 0.7 * static_cast<double>(i * i) + 0.3);
  return out;
}

// Sum of cos n (a1 + a2 - b1 - b2) over ordered pairs of different particles of
// `a` and of `b`.
double pairs_against_pairs(const std::vector<double>& a, const std::vector<double>& b, int n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a.size(); ++j)
      for (std::size_t k = 0; k < b.size(); ++k)
        for (std::size_t l = 0; l < b.size(); ++l)
          if (i != j && k != l) sum += std::cos(n * (a[i] + a[j] - b[k] - b[l]));
  return sum;
}

double pair_against_two(const std::vector<double>& b, const std::vector<double>& a,
                        const std::vector<double>& c, int n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < b.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j)
      for (const double x : a)
        for (const double y : c)
          if (i != j) sum += std::cos(n * (b[i] + b[j] - x - y));
  return sum;
}

double two(const std::vector<double>& a, const std::vector<double>& b, int n) {
  double sum = 0.0;
  for (const double x : a)
    for (const double y : b) sum += std::cos(n * (x - y));
  return sum;
}

TEST(SubeventCumulants, SumsEqualThoseOverEveryQuadrupletOfDistinctParticles) {
  const auto a = azimuths(4, 0.1), b = azimuths(5, 1.9), c = azimuths(3, -0.8);
  SubeventCumulants cumulants(2);
  for (const double phi : a) cumulants.add_two(at(phi), 0);
  for (const double phi : b) cumulants.add_two(at(phi), 1);
  for (const double phi : a) cumulants.add_three(at(phi), 0);
  for (const double phi : b) cumulants.add_three(at(phi), 1);
  for (const double phi : c) cumulants.add_three(at(phi), 2);
  cumulants.close(1);
  const State state = cumulants.state();
  const State& two_sub = state.at("two");
  const State& three_sub = state.at("three");
  for (int harmonic = 0; harmonic < 2; ++harmonic) {
    const int n = harmonic + 2;
    // Replica 1, harmonic n: [replica][harmonic]; replica 0 stays empty.
    const std::size_t at_1 = 2 + static_cast<std::size_t>(harmonic);
    const std::size_t at_0 = static_cast<std::size_t>(harmonic);
    EXPECT_NEAR(two_sub.at("four").as_floats()[at_1], pairs_against_pairs(a, b, n), 1e-9) << n;
    EXPECT_DOUBLE_EQ(two_sub.at("w4").as_floats()[at_1], 4.0 * 3.0 * 5.0 * 4.0);
    EXPECT_NEAR(two_sub.at("two").as_floats()[at_1], two(a, b, n), 1e-9);
    EXPECT_DOUBLE_EQ(two_sub.at("w2").as_floats()[at_1], 20.0);
    EXPECT_NEAR(three_sub.at("four").as_floats()[at_1], pair_against_two(b, a, c, n), 1e-9) << n;
    EXPECT_DOUBLE_EQ(three_sub.at("w4").as_floats()[at_1], 5.0 * 4.0 * 4.0 * 3.0);
    EXPECT_NEAR(three_sub.at("two_ba").as_floats()[at_1], two(b, a, n), 1e-9);
    EXPECT_NEAR(three_sub.at("two_bc").as_floats()[at_1], two(b, c, n), 1e-9);
    EXPECT_EQ(two_sub.at("w4").as_floats()[at_0], 0.0);
    EXPECT_EQ(three_sub.at("w4").as_floats()[at_0], 0.0);
  }
}

TEST(SubeventCumulants, AnEventWithoutEveryNeededParticleAddsNothingAndIsForgotten) {
  SubeventCumulants cumulants(1);
  // One particle in A: no pair there, so the two-subevent sums stay empty; the
  // middle window of three holds one: no pair either.
  cumulants.add_two(at(0.2), 0);
  cumulants.add_two(at(0.5), 1);
  cumulants.add_two(at(0.9), 1);
  cumulants.add_three(at(0.2), 0);
  cumulants.add_three(at(0.4), 1);
  cumulants.add_three(at(0.6), 2);
  cumulants.close(0);
  // The next event must not see the particles of the last.
  cumulants.add_two(at(1.0), 0);
  cumulants.add_two(at(2.0), 0);
  cumulants.add_two(at(3.0), 1);
  cumulants.add_two(at(4.0), 1);
  cumulants.close(0);
  const State state = cumulants.state();
  EXPECT_DOUBLE_EQ(state.at("two").at("w4").as_floats()[0], 2.0 * 1.0 * 2.0 * 1.0);
  EXPECT_NEAR(state.at("two").at("four").as_floats()[0],
              pairs_against_pairs({1.0, 2.0}, {3.0, 4.0}, 2), 1e-12);
  EXPECT_EQ(state.at("three").at("w4").as_floats()[0], 0.0);
  EXPECT_EQ(state.at("three").at("w_ba").as_floats()[0], 0.0);
}

}  // namespace
}  // namespace vetch
