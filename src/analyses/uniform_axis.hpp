#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vetch {

// Equal bins over [lower, upper) for the analyses whose binning the user
// chooses: checked when made, and a lookup that says "outside" instead of
// clamping.
class UniformAxis {
 public:
  // Throws std::invalid_argument naming `what` when the range is empty or not
  // finite, or there are no bins.
  UniformAxis(double lower, double upper, std::uint64_t bins, const std::string& what);

  double lower() const noexcept { return lower_; }
  double upper() const noexcept { return upper_; }
  std::uint64_t bins() const noexcept { return bins_; }
  double width() const noexcept { return width_; }

  // The bin of v, or bins() when v lies outside (NaN included). A value that
  // rounds up to the bin count just below the upper edge stays in the last bin.
  std::uint64_t find(double v) const noexcept {
    if (!(v >= lower_ && v < upper_)) return bins_;
    const auto i = static_cast<std::uint64_t>((v - lower_) / width_);
    return i < bins_ ? i : bins_ - 1;
  }

  // lower + ((upper - lower) * i) / bins for i = 0 ... bins.
  std::vector<double> edges() const;

 private:
  double lower_;
  double upper_;
  std::uint64_t bins_;
  double width_;
};

}  // namespace vetch
