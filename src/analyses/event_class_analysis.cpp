/*
 * Sorts whole events into classes and runs separate instances of the chosen analyses for each
 * class. Particle blocks are appended to one held block until something closes the event;
 * close_event then finds the class value, classifies it and replays the event to that class. Since
 * only one event is held at a time, a block of another event closes the held one first. The
 * input's last event may still be held when reading stops, so end_of_input has to come before
 * to_state.
 */
#include "analyses/event_class_analysis.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "analyses/attach_spread.hpp"
#include "analyses/bulk_observables.hpp"
#include "analyses/bulk_spread.hpp"
#include "analyses/centrality_observables.hpp"
#include "analyses/centrality_spread.hpp"
#include "analyses/particle_kinds.hpp"
#include "io/bytes.hpp"

namespace vetch {

namespace {

// Each call makes a new instance, so classes share no counts. A name added here belongs in
// known_analyses as well.
std::shared_ptr<NativeAnalysis> make_analysis(const std::string& name,
                                              const PerClassSettings& settings) {
  if (name == "bulk") return std::make_shared<BulkObservables>();
  if (name == "centrality") return std::make_shared<CentralityObservables>();
  if (name == "flow") return std::make_shared<FlowObservables>(settings.flow);
  if (name == "spectra") return std::make_shared<SpectraObservables>(settings.spectra);
  if (name == "fluctuations")
    return std::make_shared<FluctuationsObservables>(settings.fluctuations);
  if (name == "bulk_spread") return std::make_shared<BulkSpread>();
  if (name == "centrality_spread") return std::make_shared<CentralitySpread>();
  throw std::invalid_argument("event classes: no analysis '" + name +
                              "' runs per class (use bulk, centrality, flow, spectra, "
                              "fluctuations, bulk_spread or centrality_spread)");
}

}  // namespace

std::vector<std::string> EventClassAnalysis::known_analyses() {
  return {"bulk",        "centrality",       "flow", "spectra", "fluctuations",
          "bulk_spread", "centrality_spread"};
}

EventClassAnalysis::EventClassAnalysis(EventClassDefinition classes,
                                       const std::vector<std::string>& analyses,
                                       const PerClassSettings& settings, bool record_values)
    : NativeAnalysis("classes"),
      classes_(std::move(classes)),
      analysis_names_(analyses),
      record_values_(record_values) {
  // Checked before anything is sized by the class count; the parameter `classes` has been moved
  // from by now.
  classes_.validate();
  for (std::size_t i = 0; i < analysis_names_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Names become keys of each class's state and pair analyses with their spreads, so each may
      // occur only once.
      if (analysis_names_[i] == analysis_names_[j]) {
        throw std::invalid_argument("event classes: analysis '" + analysis_names_[i] +
                                    "' given twice");
      }
    }
  }
  per_class_.resize(classes_.class_count());
  for (auto& instances : per_class_) {
    for (const std::string& name : analysis_names_) {
      instances.push_back(make_analysis(name, settings));
    }
    // A spread beside its analysis is fed by it: the particles are read once.
    for (std::size_t owner = 0; owner < analysis_names_.size(); ++owner) {
      // Runs once all instances of the class exist, so the order of the names does not matter:
      // with {"centrality_spread", "centrality"} owner 1 is paired with other 0. Each class pairs
      // its own instances, which keeps a spread from mixing events of several classes.
      for (std::size_t other = 0; other < analysis_names_.size(); ++other) {
        if (analysis_names_[other] == analysis_names_[owner] + "_spread") {
          attach_spread(instances[owner], instances[other]);
        }
      }
    }
  }
}

// Counts the charged particles of one block inside the window, the bounds being squared once
// before the loop. For -0.5 <= eta < 0.5 the bounds are about -0.2136 and 0.2136: px = 3, py = 0,
// pz = 1 gives 1 < 0.2136 * 10 and is counted, whereas pz = 4 gives 16 > 0.2136 * 25 and is not.
double EventClassAnalysis::charged_in_window(const ParticleBlock& block) const {
  const std::uint64_t off_charge = fields_[kCharge], off_px = fields_[kPx], off_py = fields_[kPy],
                      off_pz = fields_[kPz], off_pdg = fields_[kPdg], off_ncoll = fields_[kNcoll];
  const bool include_spectators = classes_.include_spectators;
  // eta_min <= eta < eta_max as tanh(eta_min) <= pz / p < tanh(eta_max), squared
  // with signs (x |x| rises with x): neither logarithm nor square root.
  const double t_min = std::tanh(classes_.eta_min), t_max = std::tanh(classes_.eta_max);
  const double window_min = t_min * std::fabs(t_min), window_max = t_max * std::fabs(t_max);
  // On both sides: eta_min <= |eta| < eta_max compares pz^2 with tanh^2 p^2 (both >= 0).
  const bool both_sides = classes_.both_sides;
  // Plain squares are enough here, because validate() refuses a negative eta_min for a window on
  // both sides.
  const double abs_min = t_min * t_min, abs_max = t_max * t_max;
  std::uint64_t count = 0;
  const std::uint64_t stride = block.record_size;
  const std::uint8_t* record = block.particle_data.data();
  for (std::uint32_t i = 0; i < block.n_particles; ++i, record += stride) {
    if (load_i32(record + off_charge) == 0) continue;
    if (!include_spectators &&
        is_spectator(load_i32(record + off_pdg), load_i32(record + off_ncoll))) {
      continue;
    }
    const double px = load_f64(record + off_px);
    const double py = load_f64(record + off_py);
    const double pz = load_f64(record + off_pz);
    const double pt2 = px * px + py * py;
    // Written as a negation so that a NaN momentum is skipped too.
    if (!(pt2 > 0.0)) continue;  // along the beam: no pseudorapidity
    const double p2 = pz * pz + pt2;
    if (both_sides) {
      const double pz2 = pz * pz;
      if (pz2 >= abs_min * p2 && pz2 < abs_max * p2) ++count;
      continue;
    }
    // The sign keeps backward particles apart: pz = -2 gives -4, not 4.
    const double signed_pz2 = pz * std::fabs(pz);
    if (signed_pz2 >= window_min * p2 && signed_pz2 < window_max * p2) ++count;
  }
  return static_cast<double>(count);
}

void EventClassAnalysis::on_particle_block(const ParticleBlock& block, const Accessor& accessor) {
  // Has to come first, since everything below writes into the held event.
  if (holding_ && block.event_number != held_.event_number) close_event(nullptr, accessor);
  // The other class variables need no particle fields here, so a missing one is not looked for.
  if (classes_.variable == ClassVariable::kChargedMultiplicity) {
    fields_.ensure(accessor);
    fields_.check_block(block, name());
  }
  // Blocks are joined end to end, so one of the wrong length would shift every record appended
  // after it.
  if (block.particle_data.size() != block.n_particles * block.record_size) {
    throw std::runtime_error(name() + ": a particle block whose size does not match its count");
  }
  if (!holding_) {
    held_layout_ = accessor.layout().lock();
    held_.event_number = block.event_number;
    held_.extra_word = block.extra_word;
    held_.record_size = block.record_size;
    held_.n_particles = 0;
    held_.particle_data.clear();
    held_charged_ = 0.0;
    // The joined block is read with a single stride, which rules out mixed record sizes.
    holding_ = true;
  } else if (block.record_size != held_.record_size) {
    throw std::runtime_error(name() + ": the particle blocks of event " +
                             std::to_string(block.event_number) +
                             " have records of different sizes");
  }
  // Widened to 64 bits before adding: 4,000,000,000 + 500,000,000 would wrap to 205,032,704 in 32
  // bits. Checked before the append, so that count and data stay in step.
  if (std::uint64_t{held_.n_particles} + block.n_particles >
      std::numeric_limits<std::uint32_t>::max()) {
    throw std::runtime_error(name() + ": event " + std::to_string(block.event_number) +
                             " holds more than 2^32 - 1 particles");
  }
  if (classes_.variable == ClassVariable::kChargedMultiplicity) {
    // Counts the arriving block alone, so an event split over several blocks has each particle
    // counted once.
    held_charged_ += charged_in_window(block);
  }
  held_.particle_data.insert(held_.particle_data.end(), block.particle_data.begin(),
                             block.particle_data.end());
  held_.n_particles += block.n_particles;
}

void EventClassAnalysis::on_end_block(const EndBlock& block, const Accessor& accessor) {
  // The end block of another event than the one held: the held one ended
  // without its own, and this one had no particle block.
  if (holding_ && static_cast<std::uint32_t>(held_.event_number) != block.event_number) {
    close_event(nullptr, accessor);
  }
  // An end block without particles still makes an event. It is held as an empty one and closed at
  // once, so it is counted and can reach a class, with multiplicity 0 if that is the variable.
  if (!holding_) {
    held_layout_ = accessor.layout().lock();
    held_.event_number = static_cast<std::int32_t>(block.event_number);
    held_.extra_word = block.extra_word;
    held_.n_particles = 0;
    held_.particle_data.clear();
    held_charged_ = 0.0;
    holding_ = true;
  }
  close_event(&block, accessor);
}

void EventClassAnalysis::end_of_input() {
  // Makes a second call harmless, as closing clears holding_.
  if (!holding_) return;
  Accessor bound;
  bound.set_layout(held_layout_);
  close_event(nullptr, bound);
}

// Of 10 events by impact parameter, 2 without an end block and 1 of the others outside the edges,
// 7 reach the analyses. A null `end` means that the event had no end block.
void EventClassAnalysis::close_event(const EndBlock* end, const Accessor& accessor) {
  // Cleared before the replay, so that an exception from an analysis does not leave the event to
  // be closed a second time.
  holding_ = false;
  // Released once the event is closed, whatever way the replay ends.
  const std::shared_ptr<const Layout> layout = std::move(held_layout_);
  ++n_events_;
  if (end == nullptr) ++n_without_end_block_;
  double value = 0.0;
  switch (classes_.variable) {
    case ClassVariable::kImpactParameter:
      // Leaves before the value is recorded, so `values` has no entry for this event, and it does
      // not count as out of range.
      if (end == nullptr) return;
      value = end->impact_parameter;
      break;
    case ClassVariable::kChargedMultiplicity:
      value = held_charged_;
      break;
    case ClassVariable::kNone:
      break;
  }
  // Recorded ahead of the classification, so values outside the edges are listed too.
  if (record_values_) values_.push_back(value);
  const std::size_t index = classes_.classify(value);
  if (index == EventClassDefinition::kOutOfRange) {
    ++n_out_of_range_;
    return;
  }
  // Attached spreads are in this list as well and ignore the block; their owner has fed them or
  // will do so in its turn.
  for (const auto& analysis : per_class_[index]) {
    analysis->on_particle_block(held_, accessor);
    if (end != nullptr) analysis->on_end_block(*end, accessor);
  }
}

State EventClassAnalysis::to_state() const {
  State state = State::map();
  State& meta = state.insert("meta", State::map());
  meta.insert("variable", variable_name(classes_.variable));
  meta.insert("edges", State::FloatList{classes_.edges});
  State::List labels;
  for (const std::string& label : classes_.labels) labels.emplace_back(label);
  meta.insert("labels", std::move(labels));
  meta.insert("eta_window", State::FloatList{{classes_.eta_min, classes_.eta_max}});
  // Written only when set, so that states of one-sided windows stay as they were.
  if (classes_.both_sides) meta.insert("both_sides", true);
  meta.insert("open_ends", State::List{State(classes_.open_below), State(classes_.open_above)});
  meta.insert("include_spectators", classes_.include_spectators);
  State::List names;
  for (const std::string& analysis : analysis_names_) names.emplace_back(analysis);
  meta.insert("analyses", std::move(names));
  state.insert("n_events", n_events_);
  state.insert("n_without_end_block", n_without_end_block_);
  state.insert("n_out_of_range", n_out_of_range_);
  State& per_class = state.insert("classes", State::map());
  for (std::size_t c = 0; c < per_class_.size(); ++c) {
    // Labels serve as keys, which is why validate() demands one distinct label per class.
    State& entry = per_class.insert(classes_.labels[c], State::map());
    for (std::size_t a = 0; a < per_class_[c].size(); ++a) {
      entry.insert(analysis_names_[a], per_class_[c][a]->to_state());
    }
  }
  if (record_values_) state.insert("values", State::FloatArray{values_});
  return state;
}

}  // namespace vetch
