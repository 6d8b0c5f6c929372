// The bins of 0.5 * log(r) found by searching thresholds in r, against the
// logarithm and UniformAxis::find they stand in for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "analyses/half_log_bins.hpp"
#include "analyses/uniform_axis.hpp"

namespace vetch {
namespace {

struct AxisCase {
  double lower, upper;
  std::uint64_t bins;
};

class HalfLogBinsOf : public ::testing::TestWithParam<AxisCase> {};

// Values of r at and around every edge (the doubles next to exp(2 edge) and a
// few hundred ulps away), across the range, and the ones no rapidity has.
std::vector<double> probes(const UniformAxis& axis) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  std::vector<double> r{0.0,
                        std::numeric_limits<double>::denorm_min(),
                        std::numeric_limits<double>::min(),
                        std::numeric_limits<double>::max(),
                        kInfinity,
                        std::numeric_limits<double>::quiet_NaN(),
                        1.0};
  const int steps = axis.bins() > 1000 ? 3 : 300;  // fine axes: only the nearest doubles
  for (const double edge : axis.edges()) {
    double up = std::exp(2.0 * edge), down = up;
    for (int step = 0; step < steps; ++step) {
      r.push_back(up);
      r.push_back(down);
      up = std::nextafter(up, kInfinity);
      down = std::nextafter(down, 0.0);
    }
  }
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> y(axis.lower() - 1.0, axis.upper() + 1.0);
  for (int i = 0; i < 200000; ++i) r.push_back(std::exp(2.0 * y(random)));
  return r;
}

TEST_P(HalfLogBinsOf, FindTheBinOfTheLogarithm) {
  const AxisCase c = GetParam();
  const UniformAxis axis(c.lower, c.upper, c.bins, "test axis");
  const HalfLogBins bins(axis);
  std::uint64_t inside = 0;
  for (const double r : probes(axis)) {
    const std::uint64_t want = axis.find(0.5 * std::log(r));
    ASSERT_EQ(bins.find(r), want) << "r = " << r;
    inside += want < axis.bins() ? 1U : 0U;
  }
  EXPECT_GT(inside, 1000U);  // the probes reach the bins, not only the outside
}

INSTANTIATE_TEST_SUITE_P(Axes, HalfLogBinsOf,
                         ::testing::Values(AxisCase{-4.0, 4.0, 16}, AxisCase{-4.0, 4.0, 30},
                                           AxisCase{-0.5, 0.5, 1}, AxisCase{-6.0, 6.0, 120},
                                           AxisCase{0.1, 0.7, 7}, AxisCase{-300.0, 300.0, 3},
                                           AxisCase{-1.0, 1.0, 100000}, AxisCase{-400.0, 2.0, 4},
                                           AxisCase{-1.0, 1.0, 32}, AxisCase{-1.0, 2.0, 3}));

}  // namespace
}  // namespace vetch
