/*
 * Fills the analysis registry with factories rather than instances, so each creation builds a
 * fresh analysis; the once-flag lets later callers skip the work and makes concurrent ones wait
 * until it is done.
 */
#include "analyses/builtin_analyses.hpp"

#include <memory>
#include <mutex>

#include "analyses/bulk_observables.hpp"
#include "analyses/centrality_observables.hpp"
#include "analysis/registry.hpp"
#include "io/quantities.hpp"

namespace vetch {

void register_builtin_analyses() {
  static std::once_flag once;
  std::call_once(once, [] {
    quantity_table();
    AnalysisRegistry& registry = AnalysisRegistry::instance();
    registry.register_factory("bulk", [] { return std::make_shared<BulkObservables>(); });
    registry.register_factory("centrality",
                              [] { return std::make_shared<CentralityObservables>(); });
  });
}

}  // namespace vetch
