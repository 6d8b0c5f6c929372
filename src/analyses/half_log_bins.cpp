#include "analyses/half_log_bins.hpp"

#include <limits>

namespace vetch {

namespace {

// The relative half width of a threshold's band in r, per unit of
// 1 + |lower| + |upper| (the header says why this much).
constexpr double kBand = 1e-9;

// The narrowest bins (in 0.5 * log(r)) for which the guess from the bits of r
// is good to a bin: its error is under 0.03.
constexpr double kGuessWidth = 0.0625;

}  // namespace

HalfLogBins::HalfLogBins(const UniformAxis& axis) : axis_(axis) {
  const double band = kBand * (1.0 + std::fabs(axis.lower()) + std::fabs(axis.upper()));
  const std::vector<double> edges = axis.edges();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  upper_band_.push_back(-kInfinity);
  bool searchable = band < 1e-3;
  for (const double edge : edges) {
    const double threshold = std::exp(2.0 * edge);
    // Normal doubles with room for their bands, and each band clear of the last.
    searchable = searchable && std::isnormal(threshold) &&
                 threshold < std::numeric_limits<double>::max() / 2 &&
                 threshold > 4 * std::numeric_limits<double>::min();
    const double below = threshold * (1.0 - band), above = threshold * (1.0 + band);
    if (!thresholds_.empty()) searchable = searchable && below > upper_band_.back();
    thresholds_.push_back(threshold);
    lower_band_.push_back(below);
    upper_band_.push_back(above);
  }
  lower_band_.push_back(kInfinity);
  searchable_ = searchable;
  // bits / 2^52 - 1023 is about log2(r); 0.5 * log(r) = 0.5 * ln 2 * log2(r).
  guessed_ = axis.width() >= kGuessWidth;
  const double half_ln2 = 0.5 * std::log(2.0);
  guess_scale_ = half_ln2 / 0x1p52 / axis.width();
  guess_offset_ = (1023.0 * half_ln2 + axis.lower()) / axis.width() - 1.0;
  padded_.push_back(-kInfinity);
  padded_.insert(padded_.end(), thresholds_.begin(), thresholds_.end());
  // NaN rather than +inf above the last threshold: r = +inf must not pass it.
  padded_.push_back(std::numeric_limits<double>::quiet_NaN());
}

}  // namespace vetch
