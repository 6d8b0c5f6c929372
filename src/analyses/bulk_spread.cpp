/*
 * Accumulates per-event sums and products of particle counts for each species. Bins arrive through
 * count, either from this class's own particle loop or from the owner it is attached to, and each
 * species touched is listed once. Closing the event projects those bins onto the coarser
 * quantities, folds them into the running sums and clears the per-event state, so it must follow
 * the last particle of every event. The exported state holds only the accumulated sums.
 */
#include "analyses/bulk_spread.hpp"

#include <cmath>

#include "analysis/sorted_entries.hpp"
#include "io/bytes.hpp"

namespace vetch {

BulkSpread::Species::Species(std::size_t pt_bins, std::size_t y_bins)
    : counts(pt_bins * y_bins), y(y_bins), pt_mid(pt_bins) {}

BulkSpread::BulkSpread() : NativeAnalysis("bulk_spread"), window_(y_axis_, kMidrapidity) {}

BulkSpread::Species& BulkSpread::species_for(std::int32_t pdg) {
  auto it = species_.find(pdg);
  if (it == species_.end()) {
    // The ratio index is searched only when a species is created: 2212 gets 4, and a code outside
    // the list keeps -1.
    it = species_.try_emplace(pdg, pt_axis_.bins(), y_axis_.bins()).first;
    for (std::size_t i = 0; i < kRatioSpecies.size(); ++i) {
      if (kRatioSpecies[i] == pdg) it->second.ratio_slot = static_cast<int>(i);
    }
  }
  return it->second;
}

void BulkSpread::on_particle_block(const ParticleBlock& block, const Accessor& accessor) {
  if (attached_) return;  // its owner feeds it and closes its events
  fields_.ensure(accessor);
  fields_.check_block(block, name());
  const std::uint64_t off_e = fields_[kP0], off_pz = fields_[kPz], off_px = fields_[kPx],
                      off_py = fields_[kPy], off_pdg = fields_[kPdg];
  const std::uint64_t y_bins = y_axis_.bins();
  const std::uint64_t stride = block.record_size;
  const std::uint8_t* record = block.particle_data.data();
  Species* last = nullptr;
  std::int32_t last_pdg = 0;
  for (std::uint32_t i = 0; i < block.n_particles; ++i, record += stride) {
    // The arithmetic of "bulk", so that the same particles land in the same bins.
    const double e = load_f64(record + off_e);
    const double pz = load_f64(record + off_pz);
    // Beyond this test the logarithm's argument is positive and finite for finite input.
    if (e <= std::fabs(pz)) continue;
    const std::uint64_t iy = y_axis_.find(0.5 * std::log((e + pz) / (e - pz)));
    if (iy == y_bins) continue;
    const double px = load_f64(record + off_px);
    const double py = load_f64(record + off_py);
    const std::uint64_t ipt = pt_axis_.find(std::sqrt(std::fma(px, px, py * py)));
    if (ipt == pt_axis_.bins()) continue;
    const std::int32_t pdg = load_i32(record + off_pdg);
    // A run of one species costs a single map lookup. The null test makes the first particle look
    // its species up even if its code equals the initial 0.
    if (last == nullptr || pdg != last_pdg) last = &species_for(pdg), last_pdg = pdg;
    count(*last, ipt * y_bins + iy);
  }
  close_event();
}

// Species are closed first, since that fills the midrapidity yields whose products are summed
// here. An event without particles still counts in n_events_.
void BulkSpread::close_event() {
  ++n_events_;
  // Species without particles in this event add zeros, which change no sum.
  for (Species* s : touched_) close_species(*s);
  touched_.clear();
  const std::size_t n = kRatioSpecies.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (event_mid_[i] == 0.0) continue;
    // Both orders of a pair are stored: with 13 species, entries 0 and 2 meet at 0 * 13 + 2 = 2
    // and at 2 * 13 + 0 = 26.
    for (std::size_t j = 0; j < n; ++j) mid_products_[i * n + j] += event_mid_[i] * event_mid_[j];
  }
  // Without this reset, a species absent from the next event would carry its old yield into that
  // event's products.
  event_mid_ = {};
}

void BulkSpread::close_species(Species& s) {
  const std::uint64_t y_bins = y_axis_.bins();
  // The projections of this event's (pT, y) counts, from the bins it touched.
  s.counts.visit_event([&](std::size_t element, double n) {
    // Undoes ipt * y_bins + iy: with 30 rapidity bins, element 75 gives iy 15 and ipt 2. That pT
    // bin weighs 2 * 2 + 1 = 5 half widths of 0.05, its centre at 0.25.
    const std::size_t iy = element % y_bins, ipt = element / y_bins;
    s.y.add(iy, n);
    s.total.event += n;
    if (window_.inside[iy]) {
      s.pt_mid.add(ipt, n);
      s.mid.event += n;
      // In half bin widths above the lower edge, 2 i + 1: whole numbers, so that the
      // sums are exact and add up to the same bits in any order.
      s.mid_pt.event += static_cast<double>(2 * ipt + 1) * n;
    }
  });
  s.counts.close_event();
  s.y.close_event();
  s.pt_mid.close_event();
  // Needs both values of the same event, so it comes before their moments are closed below.
  s.mid_cross += s.mid.event * s.mid_pt.event;
  if (s.ratio_slot >= 0) event_mid_[static_cast<std::size_t>(s.ratio_slot)] = s.mid.event;
  s.total.close_event();
  s.mid.close_event();
  s.mid_pt.close_event();
  // Lets count list the species again in the next event.
  s.touched = false;
}

State BulkSpread::to_state() const {
  State state = State::map();
  state.insert("n_events", n_events_);
  State& meta = state.insert("meta", State::map());
  meta.insert("pt_edges", State::FloatList{pt_axis_.edges()});
  meta.insert("y_edges", State::FloatList{y_axis_.edges()});
  meta.insert("mid_y_bins", State::FloatList{{static_cast<double>(window_.first),
                                              static_cast<double>(window_.end)}});
  meta.insert("ratio_codes",
              State::FloatList{std::vector<double>(kRatioSpecies.begin(), kRatioSpecies.end())});
  State& species = state.insert("species", State::map());
  // The hash map's own order is unspecified, so the entries are written through a sorted view.
  for (const auto* item : sorted_entries(species_)) {
    const auto& [pdg, s] = *item;
    State entry = State::map();
    entry.insert("counts", s.counts.to_state());
    entry.insert("y", s.y.to_state());
    entry.insert("pt_mid", s.pt_mid.to_state());
    entry.insert("total", s.total.to_state());
    entry.insert("mid", s.mid.to_state());
    entry.insert("mid_pt", State::FloatList{{s.mid_pt.sum, s.mid_pt.sum2, s.mid_cross}});
    species.insert(std::int64_t{pdg}, std::move(entry));
  }
  state.insert("mid_products", State::FloatList{mid_products_});
  return state;
}

}  // namespace vetch
