#include "analyses/centrality_observables.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <pybind11/numpy.h>

#include "analyses/py_dicts.hpp"
#include "io/bytes.hpp"

namespace vetch {

namespace {
constexpr std::int32_t kProton = 2212;
constexpr std::int32_t kNeutron = 2112;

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

}  // namespace

CentralityObservables::CentralityObservables()
    : Analysis("centrality"), dnch_deta_(-6.0, 6.0, 120) {}

void CentralityObservables::on_particle_block(const ParticleBlock& block,
                                              const Accessor& accessor) {
  ++n_events_;
  fields_.ensure(accessor);
  fields_.check_block(block, name());
  fill_particles(block);
}

VETCH_FMA_CLONES
void CentralityObservables::fill_particles(const ParticleBlock& block) {
  const std::uint64_t off_pdg = fields_[kPdg], off_px = fields_[kPx], off_py = fields_[kPy],
                      off_pz = fields_[kPz], off_ncoll = fields_[kNcoll],
                      off_charge = fields_[kCharge];
  const std::uint64_t stride = block.record_size;
  const std::uint8_t* const records = block.particle_data.data();
  std::int64_t spectators = 0;
  std::int64_t charged = 0;
  // Charged and neutral particles come in no order, so a branch on the charge
  // would be mispredicted half the time. Each chunk is first scanned without
  // branches (spectators counted, charged particles listed), then only the
  // charged ones are visited for their pseudorapidity.
  constexpr std::uint32_t kChunk = 256;
  std::uint32_t charged_at[kChunk];
  for (std::uint32_t first = 0; first < block.n_particles; first += kChunk) {
    const std::uint32_t count = std::min(kChunk, block.n_particles - first);
    const std::uint8_t* const chunk = records + first * stride;
    std::uint32_t listed = 0;
    const std::uint8_t* record = chunk;
    for (std::uint32_t i = 0; i < count; ++i, record += stride) {
      const std::int32_t pdg = load_i32(record + off_pdg);
      const bool nucleon = (pdg == kProton) | (pdg == kNeutron);
      spectators += static_cast<std::int64_t>(nucleon & (load_i32(record + off_ncoll) == 0));
      charged_at[listed] = i;
      listed += static_cast<std::uint32_t>(load_i32(record + off_charge) != 0);
    }
    charged += listed;
    for (std::uint32_t k = 0; k < listed; ++k) {
      const std::uint8_t* const particle = chunk + charged_at[k] * stride;
      const double px = load_f64(particle + off_px);
      const double py = load_f64(particle + off_py);
      const double pz = load_f64(particle + off_pz);
      const double p = std::sqrt(std::fma(pz, pz, std::fma(px, px, py * py)));
      if (p <= std::fabs(pz)) continue;
      dnch_deta_.fill(0.5 * std::log((p + pz) / (p - pz)));
    }
  }
  n_spectators_ += spectators;
  n_charged_total_ += charged;
}

py::dict CentralityObservables::to_state_dict() {
  py::dict state;
  state["n_events"] = n_events_;
  state["n_spectators"] = n_spectators_;
  state["n_charged_total"] = n_charged_total_;
  const std::vector<double>& counts = dnch_deta_.counts();
  py::array_t<double> array(static_cast<py::ssize_t>(counts.size()));
  std::copy(counts.begin(), counts.end(), array.mutable_data());
  py::dict distribution;
  distribution["counts"] = array;
  state["dNch_deta"] = distribution;
  std::vector<double> edges(eta_bins_ + 1);
  for (std::uint64_t j = 0; j <= eta_bins_; ++j) {
    edges[j] = eta_min_ + ((eta_max_ - eta_min_) * static_cast<double>(j)) /
                              static_cast<double>(eta_bins_);
  }
  py::dict meta;
  meta["eta_edges"] = float_list(edges);
  state["meta"] = meta;
  return state;
}

py::dict CentralityObservables::finalize(py::dict results) {
  const py::str key(name());
  for (const auto item : results) {
    py::dict group = as_dict(item.second);
    if (!group.contains(key)) continue;
    py::dict sub = as_dict(group[key]);
    const double n = sub["n_events"].cast<double>();
    if (n == 0.0) continue;
    py::dict distribution = as_dict(sub["dNch_deta"]);
    const double divisor = n * ((eta_max_ - eta_min_) / static_cast<double>(eta_bins_));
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
  return results;
}

}  // namespace vetch
