/*
 * Publishes the core library's quantity and analysis field tables as constants of the module,
 * built once when it is imported.
 */
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "analyses/bulk_observables.hpp"
#include "analyses/centrality_observables.hpp"
#include "io/quantities.hpp"
#include "python/native/bindings.hpp"

namespace vetch::native {

namespace {

template <std::size_t N>
std::vector<std::string> names_of(const std::array<const char*, N>& fields) {
  return {fields.begin(), fields.end()};
}

}  // namespace

// The tables the Python package derives its own from, so that each is written once.
void bind_tables(py::module_& m) {
  py::list quantities;
  for (const QuantityEntry& entry : quantity_entries()) {
    // The second item is a NumPy dtype string, a little-endian 8-byte float or 4-byte integer. Any
    // type other than `Double` becomes '<i4', so a new quantity type needs its own case here.
    quantities.append(
        py::make_tuple(entry.name, entry.type == QuantityType::Double ? "<f8" : "<i4"));
  }
  m.attr("QUANTITIES") = py::tuple(quantities);
  m.attr("STANDARD_QUANTITIES") = py::tuple(py::cast(standard_quantities()));
  py::dict fields;
  fields["bulk"] = py::tuple(py::cast(names_of(BulkObservables::kFields)));
  fields["centrality"] = py::tuple(py::cast(names_of(CentralityObservables::kFields)));
  m.attr("ANALYSIS_FIELDS") = fields;
}

}  // namespace vetch::native
