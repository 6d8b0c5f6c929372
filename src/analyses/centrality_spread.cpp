/*
 * Collects one event's charged, spectator and per-bin pseudorapidity counts, then folds them into
 * moments over events. The counts come from its own loop over a particle block or, once attached,
 * from the owner through the count functions. Either way close_event must follow the last particle
 * of each event exactly once, as it derives the midrapidity count from the bins filled so far.
 */
#include "analyses/centrality_spread.hpp"

#include <cmath>

#include "analyses/particle_kinds.hpp"
#include "io/bytes.hpp"

namespace vetch {

// The window and the moments are built from eta_axis_, which must stay declared before them.
CentralitySpread::CentralitySpread()
    : NativeAnalysis("centrality_spread"),
      window_(eta_axis_, kMidrapidity),
      eta_(eta_axis_.bins()) {}

void CentralitySpread::on_particle_block(const ParticleBlock& block, const Accessor& accessor) {
  // An attached spread may still be sent the same blocks as its owner; reading them would count
  // each event twice.
  if (attached_) return;  // its owner feeds it and closes its events
  fields_.ensure(accessor);
  fields_.check_block(block, name());
  const std::uint64_t off_pdg = fields_[kPdg], off_px = fields_[kPx], off_py = fields_[kPy],
                      off_pz = fields_[kPz], off_ncoll = fields_[kNcoll],
                      off_charge = fields_[kCharge];
  double spectators = 0.0, charged = 0.0;
  const std::uint64_t stride = block.record_size;
  const std::uint8_t* record = block.particle_data.data();
  for (std::uint32_t i = 0; i < block.n_particles; ++i, record += stride) {
    const std::int32_t pdg = load_i32(record + off_pdg);
    if (is_spectator(pdg, load_i32(record + off_ncoll))) spectators += 1.0;
    // Comes after the spectator test, since spectator neutrons carry no charge.
    if (load_i32(record + off_charge) == 0) continue;
    charged += 1.0;
    // The arithmetic of "centrality", so that the same particles land in the same bins.
    const double px = load_f64(record + off_px);
    const double py = load_f64(record + off_py);
    const double pz = load_f64(record + off_pz);
    const double p = std::sqrt(std::fma(pz, pz, std::fma(px, px, py * py)));
    if (p <= std::fabs(pz)) continue;
    count_eta(0.5 * std::log((p + pz) / (p - pz)));
  }
  close_event(charged, spectators);
}

void CentralitySpread::close_event(double charged, double spectators) {
  ++n_events_;
  charged_.event = charged;
  spectators_.event = spectators;
  // Must run before eta_.close_event(), while the bins still hold this event alone. mid_ is added
  // to and not assigned, so it relies on starting each event at zero.
  eta_.visit_event([this](std::size_t bin, double n) {
    if (window_.inside[bin]) mid_.event += n;
  });
  eta_.close_event();
  charged_.close_event();
  spectators_.close_event();
  mid_.close_event();
}

State CentralitySpread::to_state() const {
  State state = State::map();
  state.insert("n_events", n_events_);
  State& meta = state.insert("meta", State::map());
  meta.insert("eta_edges", State::FloatList{eta_axis_.edges()});
  // Bins are 0.1 wide, so the centres from -0.45 to 0.45 select bins 55 to 64, written as 55 and
  // 65.
  meta.insert("mid_eta_bins", State::FloatList{{static_cast<double>(window_.first),
                                                static_cast<double>(window_.end)}});
  state.insert("charged", charged_.to_state());
  state.insert("spectators", spectators_.to_state());
  state.insert("mid", mid_.to_state());
  state.insert("dNch_deta", eta_.to_state());
  return state;
}

}  // namespace vetch
