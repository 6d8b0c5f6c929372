#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vetch {

// What decides an event's class.
enum class ClassVariable {
  kNone,                 // one class that takes every event
  kImpactParameter,      // the end block's impact parameter, in fm
  kChargedMultiplicity,  // charged particles with eta_min <= eta < eta_max (or |eta|)
};

// Event classes as adjacent intervals of one event variable: class i takes
// values in [edges[i], edges[i + 1]), the last class also its upper edge, so
// that percentile edges taken from the run's own distribution hold every event.
struct EventClassDefinition {
  ClassVariable variable = ClassVariable::kNone;
  std::vector<double> edges;
  std::vector<std::string> labels;  // one per class
  double eta_min = -0.5;
  double eta_max = 0.5;
  // The window on both sides, eta_min <= |eta| < eta_max, as forward and
  // backward detectors see the event (then 0 <= eta_min).
  bool both_sides = false;
  // Values below the first edge fall into the first class (open_below), values
  // above the last into the last (open_above): where an end of a calibration is
  // the extreme of its sample, not a limit of the variable.
  bool open_below = false;
  bool open_above = false;
  // Spectator nucleons (2212 and 2112 with ncoll 0) count in the charged
  // multiplicity only when asked for.
  bool include_spectators = false;

  // Throws std::invalid_argument for a definition that could not classify:
  // fewer than two edges, edges that do not rise strictly (an empty, unordered
  // or overlapping class), a label count that does not match, a bad window.
  void validate() const;

  std::size_t class_count() const noexcept {
    return variable == ClassVariable::kNone ? 1 : edges.size() - 1;
  }

  // The class of a value, or kOutOfRange beyond the first or last edge (unless
  // that end is open) or for NaN.
  static constexpr std::size_t kOutOfRange = static_cast<std::size_t>(-1);
  std::size_t classify(double value) const noexcept;
};

const char* variable_name(ClassVariable variable) noexcept;
// Throws std::invalid_argument naming the accepted spellings.
ClassVariable parse_variable(const std::string& name);

}  // namespace vetch
