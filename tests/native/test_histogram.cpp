// Fixed-width histograms: bin placement at the range edges, the fused
// multiply-add edges and the two misuse errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "analyses/histogram.hpp"

namespace {

using vetch::Histogram1D;
using vetch::Histogram2D;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A sum of 0 proves that nothing was counted, since fills only ever add positive unit weights.
double total(const std::vector<double>& counts) {
  return std::accumulate(counts.begin(), counts.end(), 0.0);
}

// The index of the only nonzero bin, or -1 if there is none or more than one.
long only_filled_bin(const std::vector<double>& counts) {
  long found = -1;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0.0) continue;
    if (found >= 0) return -1;
    found = static_cast<long>(i);
  }
  return found;
}

// The placeholder makes a call that did not throw show up as a readable mismatch in EXPECT_EQ.
template <class Call>
std::string message_of(Call call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no exception>";
}

// 120 bins over a range of 12 give the width 0.1 that the expected bins below are worked out with.
Histogram1D eta_histogram() { return Histogram1D(-6.0, 6.0, 120); }

// x has 30 bins of width 0.1, y has 30 of width 8/30, about 0.267. The pair (ix, iy) is stored at
// element ix * 30 + iy.
Histogram2D spectrum() { return Histogram2D(0.0, 3.0, 30, -4.0, 4.0, 30); }

// ---------------------------------------------------------------- Histogram1D

TEST(Histogram1D, StartsEmptyWithTheStoredWidth) {
  // The width is compared exactly: 12.0 / 120 must give the same double as the literal 0.1,
  // because the edge tests rebuild edges from that literal.
  const Histogram1D h = eta_histogram();
  EXPECT_EQ(h.bins(), 120u);
  EXPECT_EQ(h.width(), 0.1);
  ASSERT_EQ(h.counts().size(), 120u);
  EXPECT_EQ(total(h.counts()), 0.0);
}

struct Placement {
  double value;
  long bin;  // -1: not counted
};

class Histogram1DPlacement : public ::testing::TestWithParam<Placement> {};

// A value outside the range must leave every bin at zero, so it is neither clamped into an end bin
// nor kept elsewhere in counts().
TEST_P(Histogram1DPlacement, CountsInRangeValuesOnceInTheirBin) {
  Histogram1D h = eta_histogram();
  h.fill(GetParam().value);
  ASSERT_EQ(h.counts().size(), 120u);
  if (GetParam().bin < 0) {
    EXPECT_EQ(total(h.counts()), 0.0);
  } else {
    EXPECT_EQ(only_filled_bin(h.counts()), GetParam().bin);
    EXPECT_EQ(h.counts()[static_cast<std::size_t>(GetParam().bin)], 1.0);
  }
}

// The bin is the whole part of (value + 6) / 0.1: 0.8813... gives 68.8 and so bin 68, -5.95 gives
// 0.5 and so bin 0. The range includes -6.0 but not 6.0, so the last double below 6.0 counts and
// 6.0 itself does not.
INSTANTIATE_TEST_SUITE_P(
    EdgesAndOutliers, Histogram1DPlacement,
    ::testing::Values(Placement{-6.0, 0}, Placement{0.0, 60}, Placement{-5.95, 0},
                      Placement{0.8813735870195428, 68}, Placement{5.95, 119},
                      // (v + 6) / 0.1 rounds up to exactly 120: kept in the last bin.
                      Placement{5.999999999999999, 119}, Placement{std::nextafter(6.0, 0.0), 119},
                      Placement{6.0, -1}, Placement{6.5, -1},
                      Placement{std::nextafter(-6.0, -7.0), -1}, Placement{-7.0, -1},
                      Placement{kNaN, -1}, Placement{kInf, -1}, Placement{-kInf, -1}));

// 0.05 lies at 60.5 bin widths from the lower end and -0.05 at 59.5, so the two fall on either
// side of the edge near zero.
TEST(Histogram1D, RepeatedFillsAccumulateUnitWeights) {
  Histogram1D h = eta_histogram();
  for (int i = 0; i < 3; ++i) h.fill(0.05);
  h.fill(-0.05);
  EXPECT_EQ(h.counts()[60], 3.0);
  EXPECT_EQ(h.counts()[59], 1.0);
  EXPECT_EQ(total(h.counts()), 4.0);
}

TEST(Histogram1D, ValueRoundingUpToTheBinCountNeverWritesPastTheLastBin) {
  // A one-bin histogram makes any write past the end land outside counts();
  // run this under the sanitizers to catch it.
  Histogram1D one(0.0, 0.1, 1);
  one.fill(std::nextafter(0.1, 0.0));
  EXPECT_EQ(one.counts(), std::vector<double>{1.0});

  Histogram1D h = eta_histogram();
  // Walks down through neighbouring doubles from just below 6.0 to about 1e-13 below it, a little
  // over a hundred values. Some may round up to 120 in the division and others not, but all belong
  // in bin 119.
  for (double v = std::nextafter(6.0, 0.0); v > 5.9999999999999; v = std::nextafter(v, 0.0)) {
    h.fill(v);
  }
  EXPECT_EQ(h.counts().size(), 120u);
  EXPECT_EQ(only_filled_bin(h.counts()), 119);
}

TEST(Histogram1D, EdgesAreFusedMultiplyAdds) {
  const Histogram1D h = eta_histogram();
  EXPECT_EQ(h.edge(0), -6.0);
  // The stored width 0.1 is not exact, so these differ from 0.0 and 6.0.
  EXPECT_EQ(h.edge(60), 3.3306690738754696e-16);
  EXPECT_EQ(h.edge(120), 6.000000000000001);
  // Runs to 120 inclusive, since 120 bins have 121 edges.
  for (std::uint64_t i = 0; i <= 120; ++i) {
    EXPECT_EQ(h.edge(i), std::fma(static_cast<double>(i), 0.1, -6.0)) << "edge " << i;
  }
}

// 120 is the last valid index. The largest 64-bit index is tried as well because a check that adds
// 1 to it would wrap to 0 and let it through.
TEST(Histogram1D, EdgeIndexPastTheBinCountIsOutOfRange) {
  const Histogram1D h = eta_histogram();
  EXPECT_THROW(h.edge(121), std::out_of_range);
  EXPECT_EQ(message_of([&] { h.edge(121); }), "Invalid bin edge index");
  EXPECT_EQ(message_of([&] { h.edge(std::numeric_limits<std::uint64_t>::max()); }),
            "Invalid bin edge index");
}

struct BadAxis {
  double lower;
  double upper;
  std::uint64_t bins;
};

// Equal limits, reversed limits, no bins, and NaN at either end. NaN needs its own cases because
// lower >= upper is false for it, so a check written that way would accept the axis. The
// two-dimensional tests use the same table.
const BadAxis kBadAxes[] = {
    {1.0, 1.0, 10}, {2.0, 1.0, 10}, {0.0, 1.0, 0}, {kNaN, 1.0, 10}, {0.0, kNaN, 10},
};

TEST(Histogram1D, RejectsAnEmptyRangeOrNoBins) {
  for (const BadAxis& axis : kBadAxes) {
    EXPECT_THROW(Histogram1D(axis.lower, axis.upper, axis.bins), std::invalid_argument);
    EXPECT_EQ(message_of([&] { Histogram1D(axis.lower, axis.upper, axis.bins); }),
              "Invalid histogram range or bin count.");
  }
}

// ---------------------------------------------------------------- Histogram2D

TEST(Histogram2D, StartsEmptyWithRowMajorCounts) {
  const Histogram2D h = spectrum();
  EXPECT_EQ(h.x_bins(), 30u);
  EXPECT_EQ(h.y_bins(), 30u);
  ASSERT_EQ(h.counts().size(), 900u);
  EXPECT_EQ(total(h.counts()), 0.0);
}

// The element is the flat index into counts(), row times 30 plus column.
struct Placement2D {
  double x;
  double y;
  long element;  // -1: not counted
};

class Histogram2DPlacement : public ::testing::TestWithParam<Placement2D> {};

TEST_P(Histogram2DPlacement, CountsInRangePairsOnceAtRowXColumnY) {
  Histogram2D h = spectrum();
  h.fill(GetParam().x, GetParam().y);
  ASSERT_EQ(h.counts().size(), 900u);
  if (GetParam().element < 0) {
    EXPECT_EQ(total(h.counts()), 0.0);
  } else {
    EXPECT_EQ(only_filled_bin(h.counts()), GetParam().element);
    EXPECT_EQ(total(h.counts()), 1.0);
  }
}

// x = 0.25 is 2.5 widths in and gives row 2; y = 0.0 is 4 / (8/30) = 15 widths in and gives column
// 15, so the element is 2 * 30 + 15 = 75. A pair counts only if both values are in range: one
// upper limit, NaN or infinity is enough to drop it.
INSTANTIATE_TEST_SUITE_P(
    EdgesAndOutliers, Histogram2DPlacement,
    ::testing::Values(Placement2D{0.25, 0.0, 2 * 30 + 15}, Placement2D{0.0, -4.0, 0},
                      // Row 1, column 0 versus row 0, column 1: x is the row.
                      Placement2D{0.15, -3.9, 30}, Placement2D{0.05, -3.7, 1},
                      Placement2D{std::nextafter(3.0, 0.0), 0.0, 29 * 30 + 15},
                      // (y + 4) / (8/30) rounds up to exactly 30: kept in the last column.
                      Placement2D{0.0, std::nextafter(4.0, 0.0), 29},
                      Placement2D{std::nextafter(3.0, 0.0), std::nextafter(4.0, 0.0), 899},
                      Placement2D{3.0, 0.0, -1}, Placement2D{0.5, 4.0, -1},
                      Placement2D{0.5, -4.1, -1}, Placement2D{-0.05, 0.0, -1},
                      Placement2D{kNaN, 0.0, -1}, Placement2D{0.5, kNaN, -1},
                      Placement2D{kInf, 0.0, -1}, Placement2D{0.5, -kInf, -1}));

TEST(Histogram2D, RepeatedFillsAccumulate) {
  Histogram2D h = spectrum();
  h.fill(0.25, 0.0);
  h.fill(0.25, 0.1);
  h.fill(0.26, 0.0);
  EXPECT_EQ(h.counts()[75], 3.0);
  EXPECT_EQ(total(h.counts()), 3.0);
}

// With rows of length 3 the fills go to 1 * 3 + 0 = 3 and 0 * 3 + 2 = 2. If x_bins were the row
// length, both would land in element 2, which a square histogram could not reveal.
TEST(Histogram2D, NonSquareBinningUsesYBinsAsTheRowLength) {
  Histogram2D h(0.0, 2.0, 2, 0.0, 3.0, 3);
  ASSERT_EQ(h.counts().size(), 6u);
  h.fill(1.5, 0.5);  // ix 1, iy 0
  h.fill(0.5, 2.5);  // ix 0, iy 2
  EXPECT_EQ(h.counts(), (std::vector<double>{0.0, 0.0, 1.0, 1.0, 0.0, 0.0}));
}

TEST(Histogram2D, EdgesAreFusedMultiplyAdds) {
  const Histogram2D h = spectrum();
  const std::vector<double> x = h.x_edges();
  const std::vector<double> y = h.y_edges();
  ASSERT_EQ(x.size(), 31u);
  ASSERT_EQ(y.size(), 31u);
  EXPECT_EQ(x[0], 0.0);
  // Not 0.3 and 0.0, as lower + (range * i) / bins would give.
  EXPECT_EQ(x[3], 0.30000000000000004);
  EXPECT_EQ(y[0], -4.0);
  EXPECT_EQ(y[15], -5.551115123125783e-17);
  // The y width is rounded once here and then used for every edge, as in the histogram. Its
  // rounding error times 15 is what leaves y[15] a little below zero.
  const double dy = 8.0 / 30.0;
  for (std::size_t i = 0; i <= 30; ++i) {
    EXPECT_EQ(x[i], std::fma(static_cast<double>(i), 0.1, 0.0)) << "x edge " << i;
    EXPECT_EQ(y[i], std::fma(static_cast<double>(i), dy, -4.0)) << "y edge " << i;
  }
}

// The bad axis is put first on x and then on y, next to a good one, so each axis has to be checked
// by itself.
TEST(Histogram2D, RejectsAnEmptyRangeOrNoBinsOnEitherAxis) {
  for (const BadAxis& axis : kBadAxes) {
    EXPECT_EQ(message_of([&] { Histogram2D(axis.lower, axis.upper, axis.bins, -4.0, 4.0, 30); }),
              "Invalid histogram range or bin count.");
    EXPECT_EQ(message_of([&] { Histogram2D(0.0, 3.0, 30, axis.lower, axis.upper, axis.bins); }),
              "Invalid histogram range or bin count.");
    EXPECT_THROW(Histogram2D(0.0, 3.0, 30, axis.lower, axis.upper, axis.bins),
                 std::invalid_argument);
  }
}

// Bin counts whose product wraps around 64 bits (2^32 * 2^32) or exceeds what a
// vector can hold must be refused before anything is allocated or indexed.
TEST(Histogram2D, RejectsBinCountsWhoseProductDoesNotFit) {
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 32;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 2^32 * 2^32 wraps to 0 and would pass for an empty histogram. The pairs with kMax also
  // overflow, once from each side. kMax / 4 times 1 does fit in 64 bits, but that many doubles
  // exceed what a vector can hold, so an overflow check alone would not be enough.
  const std::uint64_t cases[][2] = {{kHuge, kHuge}, {kMax, 2}, {2, kMax}, {kMax / 4, 1}};
  for (const auto& bins : cases) {
    EXPECT_EQ(message_of([&] { Histogram2D(0.0, 1.0, bins[0], 0.0, 1.0, bins[1]); }),
              "Invalid histogram bin counts: x_bins * y_bins is too large.")
        << bins[0] << " x " << bins[1];
  }
}

}  // namespace
