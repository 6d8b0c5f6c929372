#pragma once

#include <cstdint>
#include <vector>

namespace vetch {

// Fixed-width bins over [x_min, x_max), unit weights, no under- or overflow bins.
//
// Threads (both histogram classes): plain values without a lock; filling must
// not overlap any other use of the same histogram. Copies are independent.
class Histogram1D {
 public:
  Histogram1D(double x_min, double x_max, std::uint64_t bins);

  void fill(double x) noexcept {
    if (!(x >= x_min_ && x < x_max_)) return;
    ++counts_[bin_of(x, x_min_, dx_, bins_)];
  }
  // Adds 1.0 to a bin that the caller has found with the arithmetic of fill.
  void count_in(std::uint64_t bin) noexcept { ++counts_[bin]; }
  double edge(std::uint64_t i) const;

  std::uint64_t bins() const noexcept { return bins_; }
  double width() const noexcept { return dx_; }
  const std::vector<double>& counts() const noexcept { return counts_; }

  // trunc((v - lower) / width); a value just below the upper edge can round up
  // to the bin count, and is kept in the last bin rather than written past it.
  static std::uint64_t bin_of(double v, double lower, double width, std::uint64_t bins) noexcept {
    const auto i = static_cast<std::uint64_t>((v - lower) / width);
    return i < bins ? i : bins - 1;
  }

 private:
  double x_min_;
  double x_max_;
  double dx_;
  std::uint64_t bins_;
  std::vector<double> counts_;
};

// x_bins x y_bins fixed-width bins, row-major with x as the row.
class Histogram2D {
 public:
  Histogram2D(double x_min, double x_max, std::uint64_t x_bins, double y_min, double y_max,
              std::uint64_t y_bins);

  void fill(double x, double y) noexcept {
    if (!(x >= x_min_ && x < x_max_ && y >= y_min_ && y < y_max_)) return;
    const std::uint64_t ix = Histogram1D::bin_of(x, x_min_, dx_, x_bins_);
    const std::uint64_t iy = Histogram1D::bin_of(y, y_min_, dy_, y_bins_);
    ++counts_[ix * y_bins_ + iy];
  }
  // Adds 1.0 to element ix * y_bins + iy, found by the caller with the arithmetic of fill.
  void count_in(std::uint64_t element) noexcept { ++counts_[element]; }
  // The element that fill(x, y) counts in, or kOutside.
  static constexpr std::uint64_t kOutside = ~std::uint64_t{0};
  std::uint64_t element_of(double x, double y) const noexcept {
    if (!(x >= x_min_ && x < x_max_ && y >= y_min_ && y < y_max_)) return kOutside;
    return Histogram1D::bin_of(x, x_min_, dx_, x_bins_) * y_bins_ +
           Histogram1D::bin_of(y, y_min_, dy_, y_bins_);
  }
  std::vector<double> x_edges() const;
  std::vector<double> y_edges() const;

  std::uint64_t x_bins() const noexcept { return x_bins_; }
  std::uint64_t y_bins() const noexcept { return y_bins_; }
  const std::vector<double>& counts() const noexcept { return counts_; }

 private:
  double x_min_;
  double x_max_;
  double dx_;
  double y_min_;
  double y_max_;
  double dy_;
  std::uint64_t x_bins_;
  std::uint64_t y_bins_;
  std::vector<double> counts_;
};

}  // namespace vetch
