/*
 * Measures anisotropic flow event by event and adds each event's result to sums that run over all
 * events. A block of particles counts as one event: its records are cut and binned in small
 * chunks, added to per-event sums of their species and of the charged particles, and then folded
 * into the running sums when the event closes. Closing needs the event's complete reference
 * Q-vector, so no correlation is formed while particles are still being read. Cumulant sums are
 * kept per subsample, and moments relative to the reaction plane per bin. The state holds only
 * these sums and the settings behind them, no finished averages.
 */
#include "analyses/flow_observables.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

#include "analyses/replica.hpp"
#include "analysis/sorted_entries.hpp"

namespace vetch {

// The comparisons are written as !(a > b) rather than a <= b so that a NaN setting fails them too.
// Infinite window edges pass, which works because cuts() takes their tanh, giving -1 or 1.
void FlowSettings::validate() const {
  if (!std::isfinite(plane_angle))
    throw std::invalid_argument("flow: the plane angle is not finite");
  if (!(eta_max > eta_min)) throw std::invalid_argument("flow: the pseudorapidity window is empty");
  if (!(ref_pt_max > ref_pt_min)) {
    throw std::invalid_argument("flow: the reference pT range is empty");
  }
  // The uncertainty comes from leaving out one subsample at a time, so at least two are needed.
  // The count also multiplies the size of the cumulant arrays of each species.
  if (subsamples < 2 || subsamples > 1000) {
    throw std::invalid_argument("flow: the number of subsamples must be between 2 and 1000");
  }
  // With the defaults this is 0 <= 0.5 < 2.0. An infinite gap fails the second comparison, so only
  // subevent_eta_max needs its own test for being finite.
  if (!(gap >= 0.0) || !(subevent_eta_max > gap / 2) || !std::isfinite(subevent_eta_max)) {
    throw std::invalid_argument("flow: the subevents need 0 <= gap / 2 < subevent_eta_max");
  }
  // The outer windows start at middle_eta + middle_gap, 0.8 by default, and would be empty if that
  // reached subevent_eta_max, hence the strict comparison.
  if (!(middle_eta > 0.0) || !(middle_gap >= 0.0) ||
      !(middle_eta + middle_gap < subevent_eta_max)) {
    throw std::invalid_argument(
        "flow: the three subevents need 0 < middle_eta, 0 <= middle_gap and "
        "middle_eta + middle_gap < subevent_eta_max");
  }
}

// Moment arrays hold kMoments consecutive numbers per bin, while cumulant arrays hold one whole pT
// axis after another, one per subsample. The code that fills and exports them relies on both
// layouts.
FlowObservables::Species::Species(std::uint64_t y_bins, std::uint64_t pt_bins,
                                  std::uint32_t subsamples, bool all_methods)
    : event_y(y_bins),
      event_pt(pt_bins),
      v1(y_bins * kMoments),
      v2(pt_bins * kMoments),
      v3(pt_bins * kMoments),
      w2(pt_bins * subsamples),
      w2_d2(pt_bins * subsamples),
      w4(pt_bins * subsamples),
      w4_d4(pt_bins * subsamples),
      measured(pt_bins, subsamples, all_methods) {}

// The argument is moved into settings_, the first of these members to be declared, so the later
// initialisers must read settings_ and not the parameter. The sink gets a single subsample because
// it is never closed into one.
FlowObservables::FlowObservables(FlowSettings settings)
    : NativeAnalysis("flow"),
      settings_(std::move(settings)),
      y_bins_(settings_.y_axis),
      cos_plane_(std::cos(settings_.plane_angle)),
      sin_plane_(std::sin(settings_.plane_angle)),
      charged_(settings_.y_axis.bins(), settings_.pt_axis.bins(), settings_.subsamples, true),
      sink_(settings_.y_axis.bins(), settings_.pt_axis.bins(), 1, false),
      measured_(settings_.pt_axis.bins(), settings_.subsamples),
      subevents_(settings_.subsamples),
      ref_w2_(settings_.subsamples),
      ref_w2_c2_(settings_.subsamples),
      ref_w4_(settings_.subsamples),
      ref_w4_c4_(settings_.subsamples) {
  settings_.validate();
}

// Creates the species on first sight, so one whose particles all miss the bins still appears in
// the state with zero sums. The returned reference stays valid as the map grows, which cache_ and
// touched_ depend on.
FlowObservables::Species& FlowObservables::species(std::int32_t pdg) {
  auto it = species_.find(pdg);
  if (it == species_.end()) {
    it = species_
             .emplace(pdg, Species(settings_.y_axis.bins(), settings_.pt_axis.bins(),
                                   settings_.subsamples, false))
             .first;
  }
  return it->second;
}

// The offsets must be resolved before check_block compares the block with them, and both must come
// before the first read of a record. A block without particles still counts as an event and is
// closed like the others.
void FlowObservables::on_particle_block(const ParticleBlock& block, const Accessor& accessor) {
  ++n_events_;
  fields_.ensure(accessor);
  fields_.check_block(block, name());
  event_q_ = Reference{};
  touched_.clear();
  fill_particles(block);
  close_event(replica_of(block, settings_.subsamples));
}

FlowCuts FlowObservables::cuts() const noexcept {
  // eta_min <= eta < eta_max is tanh(eta_min) <= pz / p < tanh(eta_max), and as
  // x |x| rises with x, t <= pz / p is t |t| p^2 <= pz |pz|: the window needs
  // neither logarithm nor square root.
  const double t_min = std::tanh(settings_.eta_min), t_max = std::tanh(settings_.eta_max);
  // |eta| >= gap / 2 and |eta| < subevent_eta_max as pz^2 against tanh^2 p^2.
  const double gap_tanh = std::tanh(settings_.gap / 2),
               max_tanh = std::tanh(settings_.subevent_eta_max);
  // The three subevents: |eta| < middle_eta, and middle_eta + middle_gap <= |eta|.
  const double middle_tanh = std::tanh(settings_.middle_eta),
               outer_tanh = std::tanh(settings_.middle_eta + settings_.middle_gap);
  // The values are given by position, so their order must follow the members of FlowCuts. With
  // eta_min = -1, t_min is about -0.762 and t |t| about -0.580; the sign survives, which a plain
  // square would lose. The last three point into this object.
  return FlowCuts{fields_[kP0],
                  fields_[kPx],
                  fields_[kPy],
                  fields_[kPz],
                  fields_[kPdg],
                  fields_[kCharge],
                  fields_[kNcoll],
                  settings_.include_spectators,
                  cos_plane_,
                  sin_plane_,
                  t_min * std::fabs(t_min),
                  t_max * std::fabs(t_max),
                  settings_.ref_pt_min,
                  settings_.ref_pt_max,
                  gap_tanh * gap_tanh,
                  max_tanh * max_tanh,
                  middle_tanh * middle_tanh,
                  outer_tanh * outer_tanh,
                  &settings_.y_axis,
                  &y_bins_,
                  &settings_.pt_axis};
}

void FlowObservables::fill_particles(const ParticleBlock& block) {
  const FlowCuts cuts = this->cuts();
  const std::uint64_t y_bins = settings_.y_axis.bins();
  const std::uint64_t pt_bins = settings_.pt_axis.bins();
  // The sums of the charged particles are always closed with the event (empty
  // ones add nothing), and the other particles add theirs to a sink that
  // nothing reads: the charge of the next particle is a guess the processor
  // loses half of the time, and a branch on it would throw away its work.
  touch(charged_);
  // The reference sums are gathered in a local copy, which the compiler need not reload after each
  // write through a species pointer. It has to be stored back after the loop, since close_event
  // reads event_q_.
  Reference q = event_q_;
  const std::uint64_t stride = block.record_size;
  const std::uint8_t* const records = block.particle_data.data();
  constexpr std::uint32_t kChunk = 256;
  FlowParticle particles[kChunk];
  // A block of 600 particles is handled as 256, 256 and 88. The stride has 64 bits, so first *
  // stride is computed in 64 bits and does not wrap for large blocks.
  for (std::uint32_t first = 0; first < block.n_particles; first += kChunk) {
    const std::uint32_t count = std::min(kChunk, block.n_particles - first);
    const std::uint32_t kept =
        flow_particles(records + first * stride, stride, count, cuts, particles);
    for (std::uint32_t k = 0; k < kept; ++k) {
      const FlowParticle& p = particles[k];
      const std::uint32_t flags = p.flags;
      // The mask works as a remainder only because the cache size, 64, is a power of two. The cast
      // gives negative codes a slot as well: 211 goes to slot 19 and -211 to slot 45.
      CacheSlot& slot = cache_[static_cast<std::uint32_t>(p.pdg) & (cache_.size() - 1)];
      // An unused slot has pdg 0, so the null test is what keeps a particle with code 0 from
      // matching it. Species that share a slot replace each other, which costs a map lookup but
      // loses no sums.
      if (slot.species == nullptr || slot.pdg != p.pdg) slot = CacheSlot{p.pdg, &species(p.pdg)};
      Species* const own = slot.species;
      // A species touched without a particle in any bin closes without adding anything.
      touch(*own);
      Species* const mate = (flags & FlowParticle::kCharged) != 0 ? &charged_ : &sink_;
      const double c = p.c, s = p.s;
      // Directed flow is filled before any pseudorapidity test, so v1(y) covers the whole rapidity
      // axis whatever the eta window is.
      if (p.iy < y_bins) {
        own->event_y[p.iy].n += 1.0;
        own->event_y[p.iy].c1 += c;
        mate->event_y[p.iy].n += 1.0;
        mate->event_y[p.iy].c1 += c;
      }
      if ((flags & (FlowParticle::kInReach | FlowParticle::kInWindow)) == 0) continue;
      // The harmonics of flow as measured, computed once for all of its windows.
      const MeasuredFlow::Harmonics h(c, s);
      const bool reference = (flags & FlowParticle::kReference) != 0;
      const std::size_t ipt = p.ipt;
      // Index 0 is the backward outer subevent, 1 the middle and 2 the forward outer one. A
      // particle in a gap between them, such as eta = 0.7 with the defaults, goes to none.
      if (reference && (flags & FlowParticle::kInReach) != 0) {
        if ((flags & FlowParticle::kMiddle) != 0) {
          subevents_.add_three(h, 1);
        } else if ((flags & FlowParticle::kOuter) != 0) {
          subevents_.add_three(h, (flags & FlowParticle::kBackward) != 0 ? 0 : 2);
        }
      }
      // Here side 1 means forward, unlike the three-subevent index above. A particle can serve
      // both as a reference and as a particle of interest; the latter needs only a pT bin, not the
      // reference cuts.
      if ((flags & FlowParticle::kInSubevent) != 0) {
        const std::size_t side = (flags & FlowParticle::kBackward) != 0 ? 0 : 1;
        if (reference) {
          measured_.add_subevent(h, side);
          subevents_.add_two(h, side);
        }
        if (ipt < pt_bins) {
          MeasuredFlow::add_poi(own->measured, h, side, ipt);
          MeasuredFlow::add_poi(mate->measured, h, side, ipt);
        }
      }
      if ((flags & FlowParticle::kInWindow) == 0) continue;
      const double cos2 = h.u[2].real(), sin2 = h.u[2].imag();
      const double cos4 = h.u[4].real(), sin4 = h.u[4].imag();
      if (reference) {
        q.add(cos2, sin2, cos4, sin4);
        measured_.add_reference(h);
      }
      // An index equal to the bin count marks a pT off the axis. The test comes after the
      // reference sums because the reference range is set separately from the axis, and such
      // particles still belong in Q.
      if (ipt == pt_bins) continue;
      const double cos3 = h.u[3].real();
      for (Species* target : {own, mate}) {
        Species::MomentumBin& bin = target->event_pt[ipt];
        bin.n += 1.0;
        bin.c2 += cos2;
        bin.s2 += sin2;
        bin.c3 += cos3;
        // Keeps the overlap between the bin and the reference set, from which close_species
        // removes the terms that pair a particle with itself.
        if (reference) bin.reference.add(cos2, sin2, cos4, sin4);
      }
    }
  }
  event_q_ = q;
}

namespace {

constexpr std::size_t kMomentCount = FlowObservables::kMoments;

// Adds one event's (n, s) of a bin to its moment sums.
void add_moments(double* m, double n, double s) {
  // Returning early keeps events without particles in the bin out of the event count. For n = 3
  // and s = 1.5 the six sums grow by 3, 1.5, 9, 2.25, 4.5 and 1. The mixed sum n s is needed
  // because n and s vary together, which the error of their ratio must take into account.
  if (n == 0.0) return;
  m[0] += n;
  m[1] += s;
  m[2] += n * n;
  m[3] += s * s;
  m[4] += n * s;
  m[5] += 1.0;  // events with particles in the bin
}

}  // namespace

void FlowObservables::close_event(std::size_t subsample) {
  const Reference& q = event_q_;
  const double m = q.m;
  const double q2_sq = q.q2_re * q.q2_re + q.q2_im * q.q2_im;
  // Subtracting m removes each particle's pairing with itself. Two particles at the same angle
  // give q2_sq = 4, so 2 is added to both sums and <2> is 1. Below two particles there are no
  // pairs, and the test keeps rounding residue out of the sum.
  if (m >= 2.0) {
    ref_w2_[subsample] += m * (m - 1.0);
    ref_w2_c2_[subsample] += q2_sq - m;
  }
  if (m >= 4.0) {
    const double q4_sq = q.q4_re * q.q4_re + q.q4_im * q.q4_im;
    // Re[Q4 Q2* Q2*]: Q2*^2 = (a^2 - b^2) - 2ab i.
    const double conj_sq_re = q.q2_re * q.q2_re - q.q2_im * q.q2_im;
    const double conj_sq_im = -2.0 * q.q2_re * q.q2_im;
    const double mixed = q.q4_re * conj_sq_re - q.q4_im * conj_sq_im;
    // The weight counts ordered quadruplets of different particles, and the correction terms
    // remove those that repeat one. For four aligned particles q2_sq and q4_sq are 16 and mixed is
    // 64: 256 + 16 - 128 - 120 = 24, equal to the weight 4 * 3 * 2 * 1, so <4> is 1.
    ref_w4_[subsample] += m * (m - 1.0) * (m - 2.0) * (m - 3.0);
    ref_w4_c4_[subsample] +=
        q2_sq * q2_sq + q4_sq - 2.0 * mixed - 2.0 * (2.0 * (m - 2.0) * q2_sq - m * (m - 3.0));
  }
  measured_.close_reference(static_cast<std::uint32_t>(subsample));
  subevents_.close(static_cast<std::uint32_t>(subsample));
  for (Species* s : touched_) {
    close_species(*s, q, subsample);
    measured_.close_poi(s->measured, static_cast<std::uint32_t>(subsample));
    // If the flag stayed set, touch() would not list the species in the next event and its sums
    // would not be closed.
    s->touched = false;
  }
  touched_.clear();
  // Must follow the loop: the per-event sums of measured_ are to last until every touched species
  // has been through close_poi.
  measured_.reset_event();
  // Emptied too, so that what it holds stays within one event's sums.
  sink_.clear_event();
}

void FlowObservables::close_species(Species& s, const Reference& q, std::size_t subsample) {
  for (std::size_t b = 0; b < s.event_y.size(); ++b) {
    add_moments(&s.v1[b * kMomentCount], s.event_y[b].n, s.event_y[b].c1);
  }
  const std::size_t bins = s.event_pt.size();
  const double m = q.m;
  const double q2_sq = q.q2_re * q.q2_re + q.q2_im * q.q2_im;
  for (std::size_t b = 0; b < bins; ++b) {
    const Species::MomentumBin& bin = s.event_pt[b];
    const double mp = bin.n;
    if (mp == 0.0) continue;
    add_moments(&s.v2[b * kMomentCount], mp, bin.c2);
    add_moments(&s.v3[b * kMomentCount], mp, bin.c3);
    const double mq = bin.reference.m;
    const double p_re = bin.c2, p_im = bin.s2;
    const double qq_re = bin.reference.q2_re, qq_im = bin.reference.q2_im;
    const double q4_re = bin.reference.q4_re, q4_im = bin.reference.q4_im;
    // Re[p2 Q2*]
    const double p_qc = p_re * q.q2_re + p_im * q.q2_im;
    const std::size_t at = subsample * bins + b;
    // Counts pairs of a particle in the bin with a different reference particle. With 3 particles
    // in the bin, 2 of them references, and M = 10, that is 3 * 10 - 2 = 28. The same mq
    // self-pairs, each contributing 1, are taken off p_qc below.
    const double w2 = mp * m - mq;
    if (w2 > 0.0) {
      s.w2[at] += w2;
      s.w2_d2[at] += p_qc - mq;
    }
    // For the same numbers this is (30 - 6) * 9 * 8 = 1728: 2 * 9 * 8 * 7 from the two references
    // plus 10 * 9 * 8 from the other particle. With M = 3 it is positive only if the bin holds a
    // particle outside the reference set.
    const double w4 = (mp * m - 3.0 * mq) * (m - 1.0) * (m - 2.0);
    if (w4 > 0.0) {
      const double conj_sq_re = q.q2_re * q.q2_re - q.q2_im * q.q2_im;
      const double conj_sq_im = -2.0 * q.q2_re * q.q2_im;
      // Re[q4 Q2* Q2*]
      const double q4_qcc = q4_re * conj_sq_re - q4_im * conj_sq_im;
      // Re[p2 Q2 Q4*] = Re[p2 * (Q2 Q4*)]
      const double qq4_re = q.q2_re * q.q4_re + q.q2_im * q.q4_im;
      const double qq4_im = q.q2_im * q.q4_re - q.q2_re * q.q4_im;
      const double p_q_q4c = p_re * qq4_re - p_im * qq4_im;
      // Re[q2 Q2*] and Re[Q2 q2*] are equal.
      const double qq_qc = qq_re * q.q2_re + qq_im * q.q2_im;
      // Re[q4 Q4*]
      const double q4_q4c = q4_re * q.q4_re + q4_im * q.q4_im;
      // The terms after the first remove combinations that use a particle twice. One reference in
      // the bin among four aligned ones gives 64 - 16 - 16 - 32 - 32 + 28 - 4 + 4 + 8 + 8 - 6 = 6,
      // matching w4 = (4 - 3) * 3 * 2, so <4'> is 1.
      const double numerator = p_qc * q2_sq - q4_qcc - p_q_q4c - 2.0 * m * p_qc - 2.0 * mq * q2_sq +
                               7.0 * qq_qc - qq_qc + q4_q4c + 2.0 * p_qc + 2.0 * mq * m - 6.0 * mq;
      s.w4[at] += w4;
      s.w4_d4[at] += numerator;
    }
  }
  // Emptied only now, since the loop above reads these bins; the next event adds onto whatever is
  // left in them.
  std::fill(s.event_y.begin(), s.event_y.end(), Species::RapidityBin{});
  std::fill(s.event_pt.begin(), s.event_pt.end(), Species::MomentumBin{});
}

// Unlike close_species, this also empties the sums of flow as measured, because the sink does not
// pass through close_poi.
void FlowObservables::Species::clear_event() {
  std::fill(event_y.begin(), event_y.end(), RapidityBin{});
  std::fill(event_pt.begin(), event_pt.end(), MomentumBin{});
  std::fill(measured.event_count.begin(), measured.event_count.end(), 0.0);
  std::fill(measured.event_u.begin(), measured.event_u.end(), std::complex<double>{});
}

namespace {

State moments_state(const std::vector<double>& moments) {
  const std::size_t bins = moments.size() / kMomentCount;
  State state = State::map();
  // The order of the names must match the indices written by add_moments. Bin 2's "ss", for
  // example, is read from 2 * 6 + 3 = 15.
  const char* names[kMomentCount] = {"n", "s", "nn", "ss", "ns", "events"};
  for (std::size_t k = 0; k < kMomentCount; ++k) {
    std::vector<double> column(bins);
    for (std::size_t b = 0; b < bins; ++b) column[b] = moments[b * kMomentCount + k];
    state.insert(names[k], State::FloatArray{std::move(column)});
  }
  return state;
}

}  // namespace

State FlowObservables::to_state() const {
  State state = State::map();
  state.insert("n_events", n_events_);
  State& meta = state.insert("meta", State::map());
  meta.insert("y_edges", State::FloatList{settings_.y_axis.edges()});
  meta.insert("pt_edges", State::FloatList{settings_.pt_axis.edges()});
  meta.insert("eta_window", State::FloatList{{settings_.eta_min, settings_.eta_max}});
  meta.insert("reference_pt", State::FloatList{{settings_.ref_pt_min, settings_.ref_pt_max}});
  meta.insert("plane_angle", settings_.plane_angle);
  meta.insert("subsamples", static_cast<std::int64_t>(settings_.subsamples));
  meta.insert("include_spectators", settings_.include_spectators);
  // Every reference into a map is taken anew after an insert into it: entries may move.
  State& measured_meta = meta.insert("measured", State::map());
  measured_meta.insert("gap", settings_.gap);
  measured_meta.insert("subevent_eta_max", settings_.subevent_eta_max);
  measured_meta.insert("middle_eta", settings_.middle_eta);
  measured_meta.insert("middle_gap", settings_.middle_gap);
  State& reference = state.insert("reference", State::map());
  reference.insert("w2", State::FloatArray{ref_w2_});
  reference.insert("w2_c2", State::FloatArray{ref_w2_c2_});
  reference.insert("w4", State::FloatArray{ref_w4_});
  reference.insert("w4_c4", State::FloatArray{ref_w4_c4_});
  state.insert("measured_reference", measured_.reference_state());
  state.insert("subevent_cumulants", subevents_.state());
  const MeasuredFlow& measured = measured_;
  const auto species_state = [&measured](const Species& s) {
    State entry = State::map();
    entry.insert("v1", moments_state(s.v1));
    entry.insert("v2", moments_state(s.v2));
    entry.insert("v3", moments_state(s.v3));
    State& cumulants = entry.insert("cumulants", State::map());
    cumulants.insert("w2", State::FloatArray{s.w2});
    cumulants.insert("w2_d2", State::FloatArray{s.w2_d2});
    cumulants.insert("w4", State::FloatArray{s.w4});
    cumulants.insert("w4_d4", State::FloatArray{s.w4_d4});
    entry.insert("measured", measured.poi_state(s.measured));
    return entry;
  };
  State::Map species;
  species.reserve(species_.size() + 1);
  species.emplace_back(std::string("charged"), species_state(charged_));
  // The hash map has no fixed order, so entries are written sorted. The charged sums come first
  // under a text key, the species under their integer codes, so the two cannot collide.
  for (const auto* entry : sorted_entries(species_)) {
    species.emplace_back(std::int64_t{entry->first}, species_state(entry->second));
  }
  state.insert("species", std::move(species));
  return state;
}

}  // namespace vetch
