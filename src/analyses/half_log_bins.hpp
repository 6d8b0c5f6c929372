#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "analyses/uniform_axis.hpp"

namespace vetch {

// The bin of 0.5 * log(r) on a uniform axis (rapidity from r = (E + pz) / (E - pz),
// pseudorapidity from (p + pz) / (p - pz)) found from r itself: the bin edges,
// mapped to r, are thresholds exp(2 edge); a guess from the bits of r and a
// comparison with the thresholds on either side of it (for bins too narrow for
// the guess, a branch-free search among them) cost a few instructions where the
// logarithm and the division by the bin width cost a long wait.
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
    const std::size_t count = thresholds_.size() <= kFew ? count_few(r)
                              : guessed_                 ? count_from_guess(r)
                                                         : count_by_search(r);
    // Outside the bands of the thresholds below r (none below the first) and
    // above it; NaN fails the test as well.
    if (!(r >= upper_band_[count] && r <= lower_band_[count])) return exact(r);
    return count == 0 || count == thresholds_.size() ? axis_.bins() : count - 1;
  }

 private:
  std::uint64_t exact(double r) const noexcept { return axis_.find(0.5 * std::log(r)); }

  // Up to this many thresholds (a window is two) are counted one by one: the
  // comparisons do not wait on each other.
  static constexpr std::size_t kFew = 4;

  std::size_t count_few(double r) const noexcept {
    std::size_t count = 0;
    for (std::size_t k = 0; k < thresholds_.size(); ++k) count += thresholds_[k] <= r ? 1U : 0U;
    return count;
  }

  // How many thresholds are <= r, by an upper-bound search with no branch on r,
  // in steps fixed by the threshold count alone.
  std::size_t count_by_search(double r) const noexcept {
    const double* base = thresholds_.data();
    std::size_t length = thresholds_.size();
    while (length > 1) {
      const std::size_t half = length / 2;
      // A mask rather than a conditional, which compilers may make a branch.
      base += half & (std::size_t{0} - static_cast<std::size_t>(base[half - 1] <= r));
      length -= half;
    }
    return static_cast<std::size_t>(base - thresholds_.data()) + (base[0] <= r ? 1U : 0U);
  }

  // The same count from a guess: the bits of a positive double, read as an
  // integer, are 2^52 (log2(r) + 1023) to within 0.09 * 2^52, so they place r
  // within 0.03 of its 0.5 * log(r), less than half a bin when bins are wider
  // than kGuessWidth; one comparison with each neighbour of the guessed
  // threshold then settles the count. (A negative r or NaN makes any guess:
  // the first has count 0 whatever it is, the second fails the band test.)
  std::size_t count_from_guess(double r) const noexcept {
    std::int64_t bits;
    std::memcpy(&bits, &r, sizeof bits);
    const double position = static_cast<double>(bits) * guess_scale_ - guess_offset_;
    // Clamped as a double (never NaN), so that no conversion overflows.
    const double last = static_cast<double>(thresholds_.size());
    const double clamped = position < 0.0 ? 0.0 : position > last ? last : position;
    const auto guess = static_cast<std::size_t>(clamped);
    // padded_[c] <= r < padded_[c + 1] for the count c (padded_[0] = -inf, and
    // nothing passes the NaN past the last threshold).
    return guess + (r >= padded_[guess + 1] ? 1U : 0U) - (r < padded_[guess] ? 1U : 0U);
  }

  UniformAxis axis_;
  bool searchable_ = false;
  std::vector<double> thresholds_;  // exp(2 edge) for the bins + 1 edges, rising
  // upper_band_[k]: the top of threshold k - 1's band (-inf for k = 0);
  // lower_band_[k]: the bottom of threshold k's band (+inf past the last).
  std::vector<double> upper_band_, lower_band_;
  // The guess: position = bits * guess_scale_ - guess_offset_ is 1 + the bin of
  // 0.5 * log(r), give or take a bin.
  bool guessed_ = false;
  double guess_scale_ = 0.0, guess_offset_ = 0.0;
  std::vector<double> padded_;  // -inf, the thresholds, NaN
};

}  // namespace vetch
