#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "analyses/uniform_axis.hpp"

namespace vetch {

// The bins of an axis whose centres lie within |x| < half_width, as the
// summaries pick their midrapidity window: a mask per bin and the range
// [first, end) they span (the centres taken from the edges the states report).
struct WindowBins {
  std::vector<std::uint8_t> inside;
  std::uint64_t first = 0;
  std::uint64_t end = 0;

  WindowBins(const UniformAxis& axis, double half_width) : inside(axis.bins()) {
    const std::vector<double> edges = axis.edges();
    bool seen = false;
    for (std::uint64_t i = 0; i < axis.bins(); ++i) {
      const double centre = 0.5 * (edges[i] + edges[i + 1]);
      inside[i] = std::fabs(centre) < half_width ? 1 : 0;
      if (inside[i] && !seen) first = i, seen = true;
      if (inside[i]) end = i + 1;
    }
  }
};

}  // namespace vetch
