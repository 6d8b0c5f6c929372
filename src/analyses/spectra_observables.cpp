/*
 * Counts the particles of each event by species and keeps sums over events of the counts and of
 * their squares. A block is read in chunks: spectra_particles works out the kinematics and bins, a
 * small cache finds the species, and the particle is added to that species' values for the event.
 * Once the block is done, close_event folds these into the running sums for each species seen, and
 * to_state writes out the sums.
 */
#include "analyses/spectra_observables.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "analyses/spectra_particles.hpp"
#include "analysis/sorted_entries.hpp"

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
  // The product needs this event's n and S, so it is taken before either is closed: 3 particles
  // with a pT sum of 1.5 add 4.5.
  n_sum_pt += n.event * sum_pt.event;
  n.close_event();
  sum_pt.close_event();
  touched = false;
}

namespace {

SpectraSettings validated(SpectraSettings settings) {
  settings.validate();
  return settings;
}

}  // namespace

// settings_ is declared first, so the settings are checked before the two bin finders are built
// from them. The window is an axis of a single bin, so a particle is inside exactly when its bin
// is 0.
SpectraObservables::SpectraObservables(SpectraSettings settings)
    : NativeAnalysis("spectra"),
      settings_(validated(std::move(settings))),
      y_bins_(settings_.y_axis),
      window_(UniformAxis(settings_.y_min, settings_.y_max, 1, "spectra rapidity window")) {}

SpectraObservables::Species& SpectraObservables::species(std::int32_t pdg) {
  auto it = species_.find(pdg);
  if (it == species_.end()) it = species_.emplace(pdg, Species(settings_)).first;
  return it->second;
}

void SpectraObservables::on_particle_block(const ParticleBlock& block, const Accessor& accessor) {
  ++n_events_;
  fields_.ensure(accessor);
  fields_.check_block(block, name());
  const SpectraCuts cuts{fields_[kP0], fields_[kPx],       fields_[kPy],
                         fields_[kPz], fields_[kPdg],      &y_bins_,
                         &window_,     &settings_.pt_axis, &settings_.mt_axis};
  const std::uint64_t y_bins = settings_.y_axis.bins();
  const std::uint64_t pt_bins = settings_.pt_axis.bins(), mt_bins = settings_.mt_axis.bins();
  const std::uint64_t stride = block.record_size;
  const std::uint8_t* const records = block.particle_data.data();
  constexpr std::uint32_t kChunk = 256;
  SpectraParticle particles[kChunk];
  for (std::uint32_t first = 0; first < block.n_particles; first += kChunk) {
    const std::uint32_t count = std::min(kChunk, block.n_particles - first);
    const std::uint32_t kept =
        spectra_particles(records + first * stride, stride, count, cuts, particles);
    for (std::uint32_t k = 0; k < kept; ++k) {
      const SpectraParticle& p = particles[k];
      // The mask works because the cache size, 64, is a power of two, and the cast gives negative
      // codes a slot as well: 211 goes to slot 19, -211 to slot 45.
      CacheSlot& slot = cache_[static_cast<std::uint32_t>(p.pdg) & (cache_.size() - 1)];
      // The null test is needed because an empty slot holds code 0, which a particle could carry
      // too. A species that displaces another replaces only the pointer; the sums stay in the map.
      if (slot.species == nullptr || slot.pdg != p.pdg) slot = CacheSlot{p.pdg, &species(p.pdg)};
      Species& s = *slot.species;
      // Listed once per event, however many particles follow, since a second close_event would
      // count the event twice.
      if (!s.touched) s.touched = true, touched_.push_back(&s);
      if (p.iy < y_bins) s.y_counts.add(p.iy);
      // Rapidity counts cover the whole y axis and so come before this test; mass and imt are set
      // only for particles in the window.
      if (!p.in_window) continue;
      s.n.event += 1.0;
      s.sum_pt.event += p.pt;
      s.sum_pt2 += p.pt2;
      s.sum_mass += p.mass;
      // A particle beyond the pT axis is left out of the bins but has already entered n and the pT
      // sums, so n can exceed the sum of pt_counts.
      if (p.ipt < pt_bins) s.pt_counts.add(p.ipt);
      if (p.imt < mt_bins) s.mt_counts.add(p.imt);
    }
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
