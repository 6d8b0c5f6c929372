#pragma once

#include <memory>

#include "analysis/analysis.hpp"

namespace vetch {

// Attaches a "bulk_spread" to a "bulk" or a "centrality_spread" to a
// "centrality" analysis (see their attach_spread). Throws std::invalid_argument
// for any other pair.
void attach_spread(const std::shared_ptr<Analysis>& owner, const std::shared_ptr<Analysis>& spread);

}  // namespace vetch
