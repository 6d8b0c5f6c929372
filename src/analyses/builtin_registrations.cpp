// Load-time initialisation, kept in one translation unit so that its order is
// fixed: the quantity table first, then "bulk", then "centrality".
#include <memory>

#include "analyses/bulk_observables.hpp"
#include "analyses/centrality_observables.hpp"
#include "analysis/registry.hpp"
#include "io/quantities.hpp"

namespace vetch {
namespace {

const bool kQuantityTableBuilt = (quantity_table(), true);

const StaticAnalysisRegistration kRegisterBulk{
    "bulk", [] { return std::make_shared<BulkObservables>(); }};

const StaticAnalysisRegistration kRegisterCentrality{
    "centrality", [] { return std::make_shared<CentralityObservables>(); }};

}  // namespace
}  // namespace vetch
