#include "analyses/bulk_observables.hpp"

#include <cmath>

#include "analyses/py_dicts.hpp"
#include "io/bytes.hpp"

namespace vetch {

BulkObservables::BulkObservables() : Analysis("bulk") {}

Histogram2D& BulkObservables::species(std::int32_t pdg) {
  CacheSlot& slot = cache_[static_cast<std::uint32_t>(pdg) & (cache_.size() - 1)];
  if (slot.histogram != nullptr && slot.pdg == pdg) return *slot.histogram;
  auto it = spectra_.find(pdg);
  if (it == spectra_.end()) {
    it = spectra_.emplace(pdg, Histogram2D(pt_min_, pt_max_, pt_bins_, y_min_, y_max_, y_bins_))
             .first;
  }
  // Map nodes never move, so the cached address stays valid as species are added.
  slot = CacheSlot{pdg, &it->second};
  return it->second;
}

void BulkObservables::on_particle_block(const ParticleBlock& block, const Accessor& accessor) {
  ++n_events_;
  if (fields_.ensure(accessor)) {
    inv_dy_ = 1.0 / ((y_max_ - y_min_) / static_cast<double>(y_bins_));
    inv_dpt_ = 1.0 / ((pt_max_ - pt_min_) / static_cast<double>(pt_bins_));
  }
  fields_.check_block(block, name());
  fill_particles(block);
}

VETCH_FMA_CLONES
void BulkObservables::fill_particles(const ParticleBlock& block) {
  const std::uint64_t off_p0 = fields_[kP0], off_pz = fields_[kPz], off_px = fields_[kPx],
                      off_py = fields_[kPy], off_pdg = fields_[kPdg];
  // Held in locals: the stores into the histograms could alias the members, so
  // the compiler would reload each of them for every particle.
  const double y_min = y_min_, inv_dy = inv_dy_, pt_min = pt_min_, inv_dpt = inv_dpt_;
  const double y_limit = static_cast<double>(y_bins_);
  const double pt_limit = static_cast<double>(pt_bins_);
  const std::uint64_t stride = block.record_size;
  const std::uint8_t* record = block.particle_data.data();
  for (std::uint32_t i = 0; i < block.n_particles; ++i, record += stride) {
    const double e = load_f64(record + off_p0);
    const double pz = load_f64(record + off_pz);
    if (e <= std::fabs(pz)) continue;
    const double y = 0.5 * std::log((e + pz) / (e - pz));
    // Quick tests with the inverse widths: trunc(s) must land in [0, bins).
    const double sy = (y - y_min) * inv_dy;
    if (!(sy > -1.0 && sy < y_limit)) continue;
    const double px = load_f64(record + off_px);
    const double py = load_f64(record + off_py);
    const double pt = std::sqrt(std::fma(px, px, py * py));
    const double spt = (pt - pt_min) * inv_dpt;
    if (!(spt > -1.0 && spt < pt_limit)) continue;
    // The cache is probed here as well, so that the usual hit costs no call.
    const std::int32_t pdg = load_i32(record + off_pdg);
    const CacheSlot& slot = cache_[static_cast<std::uint32_t>(pdg) & (cache_.size() - 1)];
    Histogram2D& histogram =
        slot.histogram != nullptr && slot.pdg == pdg ? *slot.histogram : species(pdg);
    histogram.fill(pt, y);
  }
}

py::dict BulkObservables::to_state_dict() {
  const auto linear_edges = [](double lower, double upper, std::uint64_t bins) {
    std::vector<double> edges(bins + 1);
    for (std::uint64_t i = 0; i <= bins; ++i) {
      edges[i] = lower + ((upper - lower) * static_cast<double>(i)) / static_cast<double>(bins);
    }
    return edges;
  };
  py::dict state;
  state["n_events"] = n_events_;
  py::dict meta;
  meta["pt_edges"] = float_list(linear_edges(pt_min_, pt_max_, pt_bins_));
  meta["y_edges"] = float_list(linear_edges(y_min_, y_max_, y_bins_));
  state["meta"] = meta;
  py::dict spectra;
  for (const auto& [pdg, histogram] : spectra_) {
    py::dict entry;
    entry["x_edges"] = float_list(histogram.x_edges());
    entry["y_edges"] = float_list(histogram.y_edges());
    entry["counts"] = float_list(histogram.counts());
    entry["x_bins"] = histogram.x_bins();
    entry["y_bins"] = histogram.y_bins();
    spectra[py::int_(pdg)] = entry;
  }
  state["spectra"] = spectra;
  return state;
}

py::dict BulkObservables::finalize(py::dict results) {
  const py::str key(name());
  for (const auto item : results) {
    py::dict group = as_dict(item.second);
    if (!group.contains(key)) continue;
    py::dict sub = as_dict(group[key]);
    if (!sub.contains("n_events")) continue;
    const double n = sub["n_events"].cast<double>();
    if (n == 0.0) continue;
    py::dict spectra = as_dict(sub["spectra"]);
    const double factor = (n * ((y_max_ - y_min_) / static_cast<double>(y_bins_))) *
                          ((pt_max_ - pt_min_) / static_cast<double>(pt_bins_));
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
  return results;
}

}  // namespace vetch
