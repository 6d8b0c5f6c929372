#include "analyses/bulk_observables.hpp"

#include <cmath>

#include "io/bytes.hpp"

namespace vetch {

BulkObservables::BulkObservables() : NativeAnalysis("bulk") {}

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

State BulkObservables::to_state() const {
  const auto linear_edges = [](double lower, double upper, std::uint64_t bins) {
    std::vector<double> edges(bins + 1);
    for (std::uint64_t i = 0; i <= bins; ++i) {
      edges[i] = lower + ((upper - lower) * static_cast<double>(i)) / static_cast<double>(bins);
    }
    return State::FloatList{std::move(edges)};
  };
  State state = State::map();
  state.insert("n_events", n_events_);
  State& meta = state.insert("meta", State::map());
  meta.insert("pt_edges", linear_edges(pt_min_, pt_max_, pt_bins_));
  meta.insert("y_edges", linear_edges(y_min_, y_max_, y_bins_));
  // Keys are unique by construction: built straight, without the lookup of insert.
  State::Map spectra;
  spectra.reserve(spectra_.size());
  for (const auto& [pdg, histogram] : spectra_) {
    State entry = State::map();
    entry.insert("x_edges", State::FloatList{histogram.x_edges()});
    entry.insert("y_edges", State::FloatList{histogram.y_edges()});
    entry.insert("counts", State::FloatList{histogram.counts()});
    entry.insert("x_bins", static_cast<std::int64_t>(histogram.x_bins()));
    entry.insert("y_bins", static_cast<std::int64_t>(histogram.y_bins()));
    spectra.emplace_back(std::int64_t{pdg}, std::move(entry));
  }
  state.insert("spectra", std::move(spectra));
  return state;
}

double BulkObservables::yield_divisor(double n_events) const noexcept {
  return (n_events * ((y_max_ - y_min_) / static_cast<double>(y_bins_))) *
         ((pt_max_ - pt_min_) / static_cast<double>(pt_bins_));
}

}  // namespace vetch
