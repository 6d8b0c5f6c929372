/*
 * Sets up uniform histograms in one and two dimensions: the constructors check the ranges, derive
 * the bin widths and zero the counts, while bin edges are computed on request from the lower bound
 * and width.
 */
#include "analyses/histogram.hpp"

#include <cmath>
#include <stdexcept>

namespace vetch {

namespace {

void check_axis(double lower, double upper, std::uint64_t bins) {
  // The negated comparison also refuses NaN bounds.
  if (bins == 0 || !(upper > lower)) {
    throw std::invalid_argument("Invalid histogram range or bin count.");
  }
}

std::vector<double> edges(double lower, double width, std::uint64_t bins) {
  std::vector<double> result(bins + 1);
  for (std::uint64_t i = 0; i <= bins; ++i) {
    // Working from the index with a single rounding keeps errors from piling up: lower -1, width
    // 0.5 and 4 bins give -1, -0.5, 0, 0.5, 1.
    result[i] = std::fma(static_cast<double>(i), width, lower);
  }
  return result;
}

}  // namespace

Histogram1D::Histogram1D(double x_min, double x_max, std::uint64_t bins)
    : x_min_(x_min), x_max_(x_max), dx_(0.0), bins_(bins) {
  // Checked like the 2-D case: a zero bin count would make bin_of wrap.
  check_axis(x_min, x_max, bins);
  dx_ = (x_max - x_min) / static_cast<double>(bins);
  counts_.assign(bins, 0.0);
}

double Histogram1D::edge(std::uint64_t i) const {
  // An index equal to bins_ is valid: it is the upper edge of the last bin.
  if (i > bins_) throw std::out_of_range("Invalid bin edge index");
  return std::fma(static_cast<double>(i), dx_, x_min_);
}

Histogram2D::Histogram2D(double x_min, double x_max, std::uint64_t x_bins, double y_min,
                         double y_max, std::uint64_t y_bins)
    : x_min_(x_min),
      x_max_(x_max),
      dx_(0.0),
      y_min_(y_min),
      y_max_(y_max),
      dy_(0.0),
      x_bins_(x_bins),
      y_bins_(y_bins) {
  // Both axes are checked before their bin counts are multiplied, and the
  // product must fit a vector of counts.
  check_axis(x_min, x_max, x_bins);
  check_axis(y_min, y_max, y_bins);
  // Dividing avoids a product that could wrap, and y_bins is nonzero by now. With room for 100
  // counts and 30 y bins the quotient is 3, so 4 x bins are refused.
  if (x_bins > counts_.max_size() / y_bins) {
    throw std::invalid_argument("Invalid histogram bin counts: x_bins * y_bins is too large.");
  }
  counts_.assign(x_bins * y_bins, 0.0);
  dx_ = (x_max - x_min) / static_cast<double>(x_bins);
  dy_ = (y_max - y_min) / static_cast<double>(y_bins);
}

std::vector<double> Histogram2D::x_edges() const { return edges(x_min_, dx_, x_bins_); }
std::vector<double> Histogram2D::y_edges() const { return edges(y_min_, dy_, y_bins_); }

}  // namespace vetch
