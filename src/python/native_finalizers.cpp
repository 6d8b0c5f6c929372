#include "python/native_finalizers.hpp"

#include <cstdint>
#include <cstring>
#include <typeindex>
#include <unordered_map>

#include <pybind11/numpy.h>

#include "analyses/bulk_observables.hpp"
#include "analyses/centrality_observables.hpp"
#include "io/bytes.hpp"
#include "python/state_to_python.hpp"

namespace vetch {

namespace {

// Each "counts" list of each species divided by the yield divisor.
void finalize_bulk(const NativeAnalysis& analysis, const py::dict& results) {
  const auto& bulk = static_cast<const BulkObservables&>(analysis);
  const py::str key(bulk.name());
  for (const auto item : results) {
    py::dict group = as_dict(item.second);
    if (!group.contains(key)) continue;
    py::dict sub = as_dict(group[key]);
    if (!sub.contains("n_events")) continue;
    const double n = sub["n_events"].cast<double>();
    if (n == 0.0) continue;
    py::dict spectra = as_dict(sub["spectra"]);
    const double factor = bulk.yield_divisor(n);
    for (const auto species_item : spectra) {
      py::object entry = py::reinterpret_borrow<py::object>(species_item.second);
      py::object counts = entry["counts"];
      if (py::isinstance<py::list>(counts)) {
        py::list list = py::reinterpret_borrow<py::list>(counts);
        for (std::size_t j = 0; j < list.size(); ++j) {
          list[j] = py::float_(list[j].cast<double>() / factor);
        }
      } else {
        // Any other sequence is normalised into a new list that replaces it,
        // so the results never keep raw counts beside normalised ones.
        py::list list(counts);
        for (std::size_t j = 0; j < list.size(); ++j) {
          list[j] = py::float_(list[j].cast<double>() / factor);
        }
        entry["counts"] = list;
      }
    }
    group[key] = sub;
  }
}

// Divides along the array's one dimension with its stride. A float64 array may
// still be unaligned (a view into a packed buffer), so elements are moved by
// byte copies rather than through double references.
void divide_in_place(py::array_t<double>& array, double divisor) {
  const auto view = array.mutable_unchecked<1>();  // one dimension, writeable
  auto* bytes = static_cast<std::uint8_t*>(static_cast<py::array&>(array).mutable_data());
  const py::ssize_t stride = array.strides(0);
  for (py::ssize_t j = 0; j < view.shape(0); ++j) {
    std::uint8_t* element = bytes + j * stride;
    const double value = load_f64(element) / divisor;
    std::memcpy(element, &value, sizeof value);
  }
}

// The pseudorapidity counts divided by the density divisor, and the mean
// charged multiplicity added.
void finalize_centrality(const NativeAnalysis& analysis, const py::dict& results) {
  const auto& centrality = static_cast<const CentralityObservables&>(analysis);
  const py::str key(centrality.name());
  for (const auto item : results) {
    py::dict group = as_dict(item.second);
    if (!group.contains(key)) continue;
    py::dict sub = as_dict(group[key]);
    const double n = sub["n_events"].cast<double>();
    if (n == 0.0) continue;
    py::dict distribution = as_dict(sub["dNch_deta"]);
    const double divisor = centrality.density_divisor(n);
    py::object counts = distribution["counts"];
    if (py::isinstance<py::array_t<double>>(counts)) {
      auto array = py::reinterpret_borrow<py::array_t<double>>(counts);
      divide_in_place(array, divisor);
    } else {
      // Anything else (a list, an array of another dtype) is converted to a new
      // float64 array that replaces it; other data is never read as float64. The
      // converting constructor raises NumPy's own error for what it cannot convert.
      py::array_t<double> converted(counts);
      divide_in_place(converted, divisor);
      distribution["counts"] = converted;
    }
    sub["mean_n_charged"] = py::float_(sub["n_charged_total"].cast<double>() / n);
    group[key] = sub;
  }
}

using Finalizer = void (*)(const NativeAnalysis&, const py::dict&);

}  // namespace

void finalize_native(const NativeAnalysis& analysis, const py::dict& results) {
  // One entry per native analysis class that has a finalize step.
  static const std::unordered_map<std::type_index, Finalizer> finalizers{
      {typeid(BulkObservables), &finalize_bulk},
      {typeid(CentralityObservables), &finalize_centrality},
  };
  const auto it = finalizers.find(typeid(analysis));
  if (it != finalizers.end()) it->second(analysis, results);
}

}  // namespace vetch
