#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "analyses/event_classes.hpp"
#include "analyses/field_set.hpp"
#include "analyses/flow_observables.hpp"
#include "analyses/fluctuations_observables.hpp"
#include "analyses/spectra_observables.hpp"
#include "analysis/analysis.hpp"

namespace vetch {

// The settings of the analyses that run per class.
struct PerClassSettings {
  FlowSettings flow;
  SpectraSettings spectra;
  FluctuationsSettings fluctuations;
};

// Runs analyses per event class. An event's impact parameter arrives in its end
// block, after its particles, so the event's particle blocks are held (copied
// into one block) until the event closes; then its class is known and the whole
// event goes, as one particle block followed by its end block, to that class's
// own instances of the analyses. Nothing is read twice from the file.
//
// An event closes at its end block, at a particle block of another event
// number, or at the end of the input (end_of_input). An event that closes
// without an end block is counted; with classes by impact parameter it has no
// class and is left out, otherwise it is classified as usual. An event whose
// value lies outside the class edges is counted as out of range and left out.
class EventClassAnalysis final : public NativeAnalysis {
 public:
  // The analyses that run per class: "bulk", "centrality", "flow", "spectra",
  // "fluctuations", and the spreads of "bulk" and "centrality".
  EventClassAnalysis(EventClassDefinition classes, const std::vector<std::string>& analyses,
                     const PerClassSettings& settings, bool record_values);

  void on_particle_block(const ParticleBlock& block, const Accessor& accessor) override;
  void on_end_block(const EndBlock& block, const Accessor& accessor) override;
  // Closes a held event: the reader makes no call at the end of a file. Needs
  // no reader: the held event keeps the layout its records were read with.
  void end_of_input();

  // {"meta": {"variable", "edges", "labels", "eta_window", "analyses"},
  //  "n_events", "n_without_end_block", "n_out_of_range": int,
  //  "classes": {label: {analysis name: state}}, ["values": float array]}
  State to_state() const override;

  static std::vector<std::string> known_analyses();

 private:
  void close_event(const EndBlock* end, const Accessor& accessor);
  double charged_in_window(const ParticleBlock& block) const;

  EventClassDefinition classes_;
  std::vector<std::string> analysis_names_;
  // per_class_[class][analysis]
  std::vector<std::vector<std::shared_ptr<NativeAnalysis>>> per_class_;
  bool record_values_;
  std::vector<double> values_;

  ParticleBlock held_;
  // The layout of the held records, kept alive with them, so that the event can
  // be closed after its reader is gone.
  std::shared_ptr<const Layout> held_layout_;
  bool holding_ = false;
  double held_charged_ = 0.0;

  std::int64_t n_events_ = 0;
  std::int64_t n_without_end_block_ = 0;
  std::int64_t n_out_of_range_ = 0;

  enum Field : std::size_t { kCharge, kPx, kPy, kPz, kPdg, kNcoll };
  FieldSet<6> fields_{{{"charge", "px", "py", "pz", "pdg", "ncoll"}}};
};

}  // namespace vetch
