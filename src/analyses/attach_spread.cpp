/*
 * Pairs a spread with its owner by run-time type, trying bulk first and then centrality, and hands
 * a matching spread over to the owner's own method. A null pointer on either side fails its cast,
 * so it ends in the same exception as a mismatched pair.
 */
#include "analyses/attach_spread.hpp"

#include <stdexcept>

#include "analyses/bulk_observables.hpp"
#include "analyses/centrality_observables.hpp"

namespace vetch {

void attach_spread(const std::shared_ptr<Analysis>& owner,
                   const std::shared_ptr<Analysis>& spread) {
  if (auto* bulk = dynamic_cast<BulkObservables*>(owner.get())) {
    if (auto moments = std::dynamic_pointer_cast<BulkSpread>(spread)) {
      bulk->attach_spread(std::move(moments));
      return;
    }
  }
  if (auto* centrality = dynamic_cast<CentralityObservables*>(owner.get())) {
    if (auto moments = std::dynamic_pointer_cast<CentralitySpread>(spread)) {
      centrality->attach_spread(std::move(moments));
      return;
    }
  }
  throw std::invalid_argument("a spread attaches to its own analysis only: bulk_spread to bulk, " +
                              std::string("centrality_spread to centrality"));
}

}  // namespace vetch
