/*
 * Checks a user-chosen binning once, at construction, so that the edges can later be computed
 * without further tests.
 */
#include "analyses/uniform_axis.hpp"

#include <cmath>
#include <stdexcept>

namespace vetch {

UniformAxis::UniformAxis(double lower, double upper, std::uint64_t bins, const std::string& what)
    : lower_(lower), upper_(upper), bins_(bins), width_(0.0) {
  if (!std::isfinite(lower) || !std::isfinite(upper) || !(upper > lower)) {
    throw std::invalid_argument(what + ": the range must rise, from a finite lower to a finite " +
                                "upper edge");
  }
  // A cap far above any useful binning keeps a typo from allocating gigabytes.
  constexpr std::uint64_t kMaxBins = 100000;
  if (bins == 0 || bins > kMaxBins) {
    throw std::invalid_argument(what + ": the number of bins must be between 1 and " +
                                std::to_string(kMaxBins));
  }
  // Divided only after the checks, which rule out zero bins.
  width_ = (upper - lower) / static_cast<double>(bins);
}

std::vector<double> UniformAxis::edges() const {
  std::vector<double> result(bins_ + 1);
  for (std::uint64_t i = 0; i <= bins_; ++i) {
    // Each edge comes from its index, not from adding width_ repeatedly, so rounding errors do not
    // build up: 0 to 2 in 4 bins gives 0, 0.5, 1, 1.5, 2.
    result[i] = lower_ + ((upper_ - lower_) * static_cast<double>(i)) / static_cast<double>(bins_);
  }
  return result;
}

}  // namespace vetch
