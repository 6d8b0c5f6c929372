#include "analyses/bulk_observables.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "analysis/sorted_entries.hpp"
#include "io/bytes.hpp"

namespace vetch {

BulkObservables::BulkObservables() : NativeAnalysis("bulk") {}

const BulkObservables::CacheSlot& BulkObservables::species(std::int32_t pdg) {
  CacheSlot& slot = cache_[static_cast<std::uint32_t>(pdg) & (cache_.size() - 1)];
  if (slot.histogram != nullptr && slot.pdg == pdg) return slot;
  auto it = spectra_.find(pdg);
  if (it == spectra_.end()) {
    it = spectra_.emplace(pdg, Histogram2D(pt_min_, pt_max_, pt_bins_, y_min_, y_max_, y_bins_))
             .first;
  }
  // Map nodes never move, so the cached addresses stay valid as species are added.
  slot = CacheSlot{pdg, &it->second, spread_ ? &spread_->species_for(pdg) : nullptr};
  return slot;
}

void BulkObservables::attach_spread(std::shared_ptr<BulkSpread> spread) {
  const UniformAxis& pt = spread->pt_axis();
  const UniformAxis& y = spread->y_axis();
  if (pt.lower() != pt_min_ || pt.upper() != pt_max_ || pt.bins() != pt_bins_ ||
      y.lower() != y_min_ || y.upper() != y_max_ || y.bins() != y_bins_) {
    throw std::invalid_argument("bulk: the spread to attach has another binning");
  }
  spread->attach();
  spread_ = std::move(spread);
  cache_ = {};  // cached species get their spread entries on their next lookup
}

void BulkObservables::on_particle_block(const ParticleBlock& block, const Accessor& accessor) {
  ++n_events_;
  if (fields_.ensure(accessor)) {
    inv_dy_ = 1.0 / ((y_max_ - y_min_) / static_cast<double>(y_bins_));
    inv_dpt_ = 1.0 / ((pt_max_ - pt_min_) / static_cast<double>(pt_bins_));
  }
  fields_.check_block(block, name());
  fill_particles(block);
  if (spread_) spread_->close_event();
}

// The arithmetic of one particle, the reference for both builds of the loop. The
// constants come in a copy held by the caller: the stores into the histograms
// could alias the members, so the compiler would reload each of them for every
// particle.
inline void BulkObservables::fill_exact(const std::uint8_t* record, const Constants& c) {
  const double e = load_f64(record + c.fields.momenta.e);
  const double pz = load_f64(record + c.fields.momenta.pz);
  if (e <= std::fabs(pz)) return;
  const double y = 0.5 * std::log((e + pz) / (e - pz));
  // Quick tests with the inverse widths: trunc(s) must land in [0, bins).
  const double sy = (y - c.y.lower) * c.y.inverse_width;
  if (!(sy > -1.0 && sy < c.y.bins)) return;
  const double px = load_f64(record + c.fields.momenta.px);
  const double py = load_f64(record + c.fields.momenta.py);
  const double pt = std::sqrt(std::fma(px, px, py * py));
  const double spt = (pt - c.pt.lower) * c.pt.inverse_width;
  if (!(spt > -1.0 && spt < c.pt.bins)) return;
  const CacheSlot& slot = slot_of(load_i32(record + c.fields.pdg));
  const std::uint64_t element = slot.histogram->element_of(pt, y);
  if (element == Histogram2D::kOutside) return;
  slot.histogram->count_in(element);
  if (slot.spread != nullptr) spread_->count(*slot.spread, element);
}

inline const BulkObservables::CacheSlot& BulkObservables::slot_of(std::int32_t pdg) {
  // The cache is probed here as well, so that the usual hit costs no call.
  const CacheSlot& slot = cache_[static_cast<std::uint32_t>(pdg) & (cache_.size() - 1)];
  return slot.histogram != nullptr && slot.pdg == pdg ? slot : species(pdg);
}

BulkObservables::Constants BulkObservables::constants() const noexcept {
  return Constants{
      {{fields_[kP0], fields_[kPx], fields_[kPy], fields_[kPz]}, fields_[kPdg]},
      {y_min_, inv_dy_, static_cast<double>(y_bins_), -1.0},
      {pt_min_, inv_dpt_, static_cast<double>(pt_bins_), -1.0},
  };
}

void BulkObservables::fill_particles(const ParticleBlock& block) {
  if (const ClassifyBulk classify = active_kernels().bulk) {
    fill_particles_vector(block, classify);
  } else {
    fill_particles_portable(block);
  }
}

VETCH_FMA_CLONES
void BulkObservables::fill_particles_portable(const ParticleBlock& block) {
  const Constants c = constants();
  const std::uint64_t stride = block.record_size;
  const std::uint8_t* record = block.particle_data.data();
  for (std::uint32_t i = 0; i < block.n_particles; ++i, record += stride) fill_exact(record, c);
}

void BulkObservables::fill_particles_vector(const ParticleBlock& block, ClassifyBulk classify) {
  const Constants c = constants();
  const std::uint64_t stride = block.record_size;
  const std::uint8_t* const records = block.particle_data.data();
  // Chunks small enough for their records to stay in the first-level cache
  // between the vector pass and the pass in order below.
  constexpr std::uint32_t kChunk = 256;
  std::int32_t codes[kChunk + kListSlack];
  std::uint32_t kept_at[kChunk + kListSlack];
  std::int32_t pdgs[kChunk + kListSlack];
  for (std::uint32_t first = 0; first < block.n_particles; first += kChunk) {
    const std::uint32_t count = std::min(kChunk, block.n_particles - first);
    const std::uint8_t* const chunk = records + first * stride;
    // The kernel lists the particles it does not drop, in file order, so that
    // species are created in the same order as by the portable loop.
    const std::uint32_t kept =
        classify(chunk, stride, count, c.fields, c.y, c.pt, BulkLists{kept_at, codes, pdgs});
    for (std::uint32_t k = 0; k < kept; ++k) {
      const std::int32_t code = codes[k];
      if (code == particle_code::kExact) {
        fill_exact(chunk + kept_at[k] * stride, c);
        continue;
      }
      // Looked up even for a code outside the histogram: species are created in
      // the order of the portable loop.
      const CacheSlot& slot = slot_of(pdgs[kept_at[k]]);
      if (code < 0) continue;
      slot.histogram->count_in(static_cast<std::uint64_t>(code));
      if (slot.spread != nullptr) spread_->count(*slot.spread, static_cast<std::uint64_t>(code));
    }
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
  for (const auto* item : sorted_entries(spectra_)) {
    const auto& [pdg, histogram] = *item;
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
