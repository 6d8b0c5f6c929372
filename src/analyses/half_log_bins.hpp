#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "analyses/uniform_axis.hpp"

namespace vetch {

// The bin of 0.5 * log(r) on a uniform axis (rapidity from r = (E + pz) / (E - pz),
// pseudorapidity from (p + pz) / (p - pz)) found from r itself: the bin edges,
// mapped to r, are thresholds exp(2 edge), and a branch-free search among them
// costs a few comparisons where the logarithm and the division by the bin width
// cost a long wait.
//
// Why it gives axis.find(0.5 * std::log(r)) exactly: a threshold lies within a
// few units in the last place of where that computation changes bins (log and
// exp within an ulp or two in any C library, the subtraction and division of
// find within one rounding each: in all, a relative distance in r below 1e-14
// times (1 + |lower| + |upper|)). Every r within kBand times that of a
// threshold, a band 10^5 times wider, takes the computation itself; outside the
// bands both agree. About one particle in 10^8 per edge falls into a band.
// Thresholds that are no normal doubles, or bins narrower than the bands, turn
// the search off.
class HalfLogBins {
 public:
  explicit HalfLogBins(const UniformAxis& axis);

  // axis.find(0.5 * std::log(r)), for any r (NaN, zero and infinities included).
  std::uint64_t find(double r) const noexcept {
    if (!searchable_) return exact(r);
    // Upper bound: how many thresholds are <= r (none for NaN), with no branch
    // on r, in steps fixed by the threshold count alone.
    const double* base = thresholds_.data();
    std::size_t length = thresholds_.size();
    while (length > 1) {
      const std::size_t half = length / 2;
      base = base[half - 1] <= r ? base + half : base;
      length -= half;
    }
    const std::size_t count =
        static_cast<std::size_t>(base - thresholds_.data()) + (base[0] <= r ? 1 : 0);
    // The band of the threshold below r (none below the first) and above it.
    if (r < upper_band_[count] || r > lower_band_[count]) return exact(r);
    return count == 0 || count == thresholds_.size() ? axis_.bins() : count - 1;
  }

 private:
  std::uint64_t exact(double r) const noexcept { return axis_.find(0.5 * std::log(r)); }

  UniformAxis axis_;
  bool searchable_ = false;
  std::vector<double> thresholds_;  // exp(2 edge) for the bins + 1 edges, rising
  // upper_band_[k]: the top of threshold k - 1's band (-inf for k = 0);
  // lower_band_[k]: the bottom of threshold k's band (+inf past the last).
  std::vector<double> upper_band_, lower_band_;
};

}  // namespace vetch
