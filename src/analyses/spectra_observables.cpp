#include "analyses/spectra_observables.hpp"

#include <cmath>
#include <stdexcept>

#include "analysis/sorted_entries.hpp"
#include "io/bytes.hpp"

namespace vetch {

void SpectraSettings::validate() const {
  if (!std::isfinite(y_min) || !std::isfinite(y_max) || !(y_max > y_min)) {
    throw std::invalid_argument("spectra: the rapidity window is empty");
  }
}

SpectraObservables::Species::Species(const SpectraSettings& settings)
    : pt_counts(settings.pt_axis.bins()),
      mt_counts(settings.mt_axis.bins()),
      y_counts(settings.y_axis.bins()) {}

void SpectraObservables::Species::close_event() {
  pt_counts.close_event();
  mt_counts.close_event();
  y_counts.close_event();
  n_sum_pt += n.event * sum_pt.event;
  n.close_event();
  sum_pt.close_event();
  touched = false;
}

SpectraObservables::SpectraObservables(SpectraSettings settings)
    : NativeAnalysis("spectra"), settings_(std::move(settings)) {
  settings_.validate();
}

SpectraObservables::Species& SpectraObservables::species(std::int32_t pdg) {
  auto it = species_.find(pdg);
  if (it == species_.end()) it = species_.emplace(pdg, Species(settings_)).first;
  return it->second;
}

void SpectraObservables::on_particle_block(const ParticleBlock& block, const Accessor& accessor) {
  ++n_events_;
  fields_.ensure(accessor);
  fields_.check_block(block, name());
  const std::uint64_t off_p0 = fields_[kP0], off_px = fields_[kPx], off_py = fields_[kPy],
                      off_pz = fields_[kPz], off_pdg = fields_[kPdg];
  const double y_min = settings_.y_min, y_max = settings_.y_max;
  const UniformAxis& pt_axis = settings_.pt_axis;
  const UniformAxis& mt_axis = settings_.mt_axis;
  const UniformAxis& y_axis = settings_.y_axis;
  const std::uint64_t stride = block.record_size;
  const std::uint8_t* record = block.particle_data.data();
  for (std::uint32_t i = 0; i < block.n_particles; ++i, record += stride) {
    const double e = load_f64(record + off_p0);
    const double pz = load_f64(record + off_pz);
    if (e <= std::fabs(pz)) continue;
    const double y = 0.5 * std::log((e + pz) / (e - pz));
    const std::int32_t pdg = load_i32(record + off_pdg);
    CacheSlot& slot = cache_[static_cast<std::uint32_t>(pdg) & (cache_.size() - 1)];
    if (slot.species == nullptr || slot.pdg != pdg) slot = CacheSlot{pdg, &species(pdg)};
    Species& s = *slot.species;
    if (!s.touched) s.touched = true, touched_.push_back(&s);
    const std::uint64_t iy = y_axis.find(y);
    if (iy < y_axis.bins()) s.y_counts.add(iy);
    if (!(y >= y_min && y < y_max)) continue;
    const double px = load_f64(record + off_px);
    const double py = load_f64(record + off_py);
    const double pt2 = px * px + py * py;
    const double pt = std::sqrt(pt2);
    // mT^2 = E^2 - pz^2 and m^2 = mT^2 - pT^2, from the particle itself: no
    // table of masses, and off-shell particles keep their own mass.
    const double mt = std::sqrt((e - pz) * (e + pz));
    const double mass = std::sqrt(std::fmax((e - pz) * (e + pz) - pt2, 0.0));
    s.n.event += 1.0;
    s.sum_pt.event += pt;
    s.sum_pt2 += pt2;
    s.sum_mass += mass;
    const std::uint64_t ipt = pt_axis.find(pt);
    if (ipt < pt_axis.bins()) s.pt_counts.add(ipt);
    const std::uint64_t imt = mt_axis.find(mt - mass);
    if (imt < mt_axis.bins()) s.mt_counts.add(imt);
  }
  for (Species* s : touched_) s->close_event();
  touched_.clear();
}

State SpectraObservables::to_state() const {
  State state = State::map();
  state.insert("n_events", n_events_);
  State& meta = state.insert("meta", State::map());
  meta.insert("pt_edges", State::FloatList{settings_.pt_axis.edges()});
  meta.insert("mt_edges", State::FloatList{settings_.mt_axis.edges()});
  meta.insert("y_edges", State::FloatList{settings_.y_axis.edges()});
  meta.insert("y_window", State::FloatList{{settings_.y_min, settings_.y_max}});
  State::Map species;
  species.reserve(species_.size());
  for (const auto* item : sorted_entries(species_)) {
    const auto& [pdg, s] = *item;
    State entry = State::map();
    entry.insert("pt_counts", State::FloatArray{s.pt_counts.sums()});
    entry.insert("mt_counts", State::FloatArray{s.mt_counts.sums()});
    entry.insert("y_counts", State::FloatArray{s.y_counts.sums()});
    entry.insert("pt_counts_sq", State::FloatArray{s.pt_counts.squares()});
    entry.insert("mt_counts_sq", State::FloatArray{s.mt_counts.squares()});
    entry.insert("y_counts_sq", State::FloatArray{s.y_counts.squares()});
    entry.insert("n", s.n.sum);
    entry.insert("sum_pt", s.sum_pt.sum);
    // Over events: sum of n^2, of S^2 and of n S, S being an event's pT sum.
    entry.insert("event_moments", State::FloatArray{{s.n.sum2, s.sum_pt.sum2, s.n_sum_pt}});
    entry.insert("sum_pt2", s.sum_pt2);
    entry.insert("sum_mass", s.sum_mass);
    species.emplace_back(std::int64_t{pdg}, std::move(entry));
  }
  state.insert("species", std::move(species));
  return state;
}

}  // namespace vetch
