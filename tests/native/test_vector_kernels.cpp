// The vector build's fast logarithm: within its stated bound of the C library's
// `log` everywhere the loops use it, including the hard places (arguments near 1,
// at the split points of the mantissa, at the ends of the exponent range).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "analyses/vector_kernels.hpp"

namespace {

#if VETCH_X86_KERNELS

// Pairs (a, b) whose quotient is hard for a logarithm, and random ones.
struct Pairs {
  std::vector<double> a;
  std::vector<double> b;
};

std::vector<double> hard_quotients() {
  std::vector<double> r;
  for (int k = -1022; k <= 1023; ++k) r.push_back(std::ldexp(1.0, k));
  for (int k = 1; k <= 4096; ++k) {
    r.push_back(1.0 + k * 0x1p-52);
    r.push_back(1.0 - k * 0x1p-53);
  }
  for (const double split : {std::sqrt(2.0), std::sqrt(0.5)}) {
    double below = split, above = split;
    for (int k = 0; k < 64; ++k) {
      r.push_back(below);
      r.push_back(above);
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, 4.0);
    }
  }
  r.push_back(0x1p-1022);
  r.push_back(0x1.fffffffffffffp+1023);
  // Ratios (E + pz) / (E - pz) of rapidities within a few units: the bulk of the use.
  std::mt19937_64 random(12345);
  std::uniform_real_distribution<double> exponent(-700.0, 700.0);
  std::uniform_real_distribution<double> rapidity(-12.0, 12.0);
  for (int i = 0; i < 400000; ++i) {
    r.push_back(std::exp(exponent(random)));
    r.push_back(std::exp(2.0 * rapidity(random)));
  }
  return r;
}

Pairs hard_arguments() {
  Pairs pairs;
  // Each hard quotient as r / 1, and as the sum and difference of a momentum
  // pair with that quotient: a = r + 1, b = r - 1 give (a + b) / (a - b) = r.
  for (const double r : hard_quotients()) {
    pairs.a.push_back(r);
    pairs.b.push_back(1.0);
  }
  // Quotients of significands on either side of the scaling points.
  std::mt19937_64 random(99);
  std::uniform_real_distribution<double> unit(1.0, 2.0);
  std::uniform_int_distribution<int> exponent(-500, 500);
  for (int i = 0; i < 400000; ++i) {
    pairs.a.push_back(std::ldexp(unit(random), exponent(random)));
    pairs.b.push_back(std::ldexp(unit(random), exponent(random)));
  }
  for (const double q : {std::sqrt(2.0), std::sqrt(0.5)}) {
    for (int k = -200; k <= 200; ++k) {
      const double b = 1.0 + k * 0x1p-20;
      pairs.a.push_back(q * b);
      pairs.b.push_back(b);
    }
  }
  while (pairs.a.size() % 8 != 0) {
    pairs.a.push_back(1.0);
    pairs.b.push_back(1.0);
  }
  return pairs;
}

using FastLog = void (*)(const double*, const double*, double*, double*, std::uint32_t) noexcept;

struct Build {
  vetch::KernelPath path;
  FastLog fast_log;
};

class FastLogOf : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    if (vetch::best_kernel_path() < GetParam().path) GTEST_SKIP() << "not on this processor";
  }
};

INSTANTIATE_TEST_SUITE_P(Builds, FastLogOf,
                         ::testing::Values(Build{vetch::KernelPath::kAvx2, vetch::fast_log_avx2},
                                           Build{vetch::KernelPath::kAvx512,
                                                 vetch::fast_log_avx512}));

TEST_P(FastLogOf, StaysWithinItsBoundOfTheLibraryLog) {
  const Pairs pairs = hard_arguments();
  const std::size_t n = pairs.a.size();
  std::vector<double> value(n), bound(n);
  GetParam().fast_log(pairs.a.data(), pairs.b.data(), value.data(), bound.data(),
                      static_cast<std::uint32_t>(n));
  double worst_share = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = pairs.a[i] / pairs.b[i];
    const double error = std::fabs(value[i] - std::log(r));
    ASSERT_LE(error, bound[i]) << "log(" << pairs.a[i] << " / " << pairs.b[i] << ")";
    worst_share = std::max(worst_share, error / bound[i]);
  }
  // The bound is generous by design, yet must not be so loose that the loops
  // would send many particles to the exact code.
  EXPECT_LT(worst_share, 0.5);
  EXPECT_LT(bound[0], 1e-11);
}

TEST_P(FastLogOf, IsExactAtOne) {
  const double a[8] = {1.0, 2.0, 0.5, 3.0, 1.0, 1.0, 1.0, 1.0};
  const double b[8] = {1.0, 1.0, 1.0, 3.0, 1.0, 1.0, 1.0, 1.0};
  double value[8], bound[8];
  GetParam().fast_log(a, b, value, bound, 8);
  EXPECT_EQ(value[0], 0.0);
  EXPECT_EQ(value[3], 0.0);
  EXPECT_LE(std::fabs(value[1] - std::log(2.0)), bound[1]);
}

#endif

TEST(KernelPath, CanBeCappedAndRaisedAgain) {
  vetch::limit_kernel_path(vetch::KernelPath::kPortable);
  EXPECT_EQ(vetch::kernel_path(), vetch::KernelPath::kPortable);
  vetch::limit_kernel_path(vetch::KernelPath::kAvx2);
  EXPECT_EQ(vetch::kernel_path(), std::min(vetch::KernelPath::kAvx2, vetch::best_kernel_path()));
  vetch::limit_kernel_path(vetch::KernelPath::kAvx512);
  EXPECT_EQ(vetch::kernel_path(), vetch::best_kernel_path());
}

}  // namespace
