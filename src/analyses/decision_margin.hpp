#pragma once

#include <algorithm>
#include <cmath>

#include "analyses/fast_log_constants.hpp"
#include "analyses/vector_kernels.hpp"

namespace vetch {

// What the vector loops compare the positions t on one axis with: a particle is
// decided there only when t lies farther than `margin` from every integer, and
// surely outside the range below `below` = first - margin or from `above` =
// bins + margin on.
//
// The margin bounds, for every position a decision can hang on, how far t may
// lie from the portable loop's t (vector_kernels_generic.hpp): inverse * 1.01 times
// the value's bound, plus kRoundingAllowance * (|t| + 1). Those positions lie
// within a bin of the range, |t| <= T = max(|first|, bins) + 1, and there the
// value v = lower + t / inverse is at most V = |lower| + T / inverse in size; a
// rapidity or pseudorapidity 0.5 * L has the bound 0.5 * B(L) with |L| = 2 |v|.
// So the bound at T and V (V taken 1 % larger for the rounding of t) holds the
// margin of every position that matters, and one margin per axis replaces one
// per particle. Farther out the portable t is outside as well: the distance
// between the two grows with |t| only at a rate near 2^-46, far below the
// distance from the range.
struct AxisLimits {
  double margin;
  double below;
  double above;
};

// `logarithmic`: the values are 0.5 * the fast logarithm; otherwise they are
// computed exactly as in the portable loop.
inline AxisLimits axis_limits(const AxisCuts& axis, bool logarithmic) noexcept {
  using namespace fast_log;
  const double reach = std::max(std::fabs(axis.first), axis.bins) + 1.0;
  const double largest_value = (std::fabs(axis.lower) + reach / axis.inverse_width) * 1.01;
  const double value_bound =
      logarithmic ? 0.5 * (kLogAbsolute + kLogRelative * 2.0 * largest_value) : 0.0;
  const double margin =
      value_bound * (axis.inverse_width * 1.01) + kRoundingAllowance * (reach + 1.0);
  return {margin, axis.first - margin, axis.bins + margin};
}

}  // namespace vetch
