/*
 * Defines how a number is turned into an event class, and the names of the variables it can come
 * from. validate() must have passed before classify() is used, because classify() takes the first
 * and last edge and runs a binary search without checking that they exist or are sorted.
 */
#include "analyses/event_classes.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vetch {

namespace {
// Only for error messages. "2.500000" becomes "2.5"; "10.000000" becomes "10." and then "10", as
// the point stops the stripping before the zero of the ten.
std::string number(double value) {
  std::string text = std::to_string(value);
  // to_string writes six decimals; trailing zeros say nothing.
  while (text.size() > 1 && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}
}  // namespace

void EventClassDefinition::validate() const {
  // The single class needs no edges, so none are checked.
  if (variable == ClassVariable::kNone) {
    if (labels.size() != 1) throw std::invalid_argument("event classes: one label is needed");
    return;
  }
  if (edges.size() < 2) {
    throw std::invalid_argument("event classes: at least two edges are needed (one class)");
  }
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (!std::isfinite(edges[i])) {
      throw std::invalid_argument("event classes: edge " + std::to_string(i) + " is not finite");
    }
    // Equal edges would make a class that no value can fall into, and falling ones would break the
    // search in classify().
    if (i > 0 && !(edges[i] > edges[i - 1])) {
      throw std::invalid_argument("event classes: edges must rise strictly, but edge " +
                                  std::to_string(i) + " (" + number(edges[i]) +
                                  ") is not above edge " + std::to_string(i - 1) + " (" +
                                  number(edges[i - 1]) + ")");
    }
  }
  // Edges 0, 5, 10 bound two classes and need two labels.
  if (labels.size() != edges.size() - 1) {
    throw std::invalid_argument("event classes: " + std::to_string(edges.size() - 1) +
                                " classes but " + std::to_string(labels.size()) + " labels");
  }
  for (std::size_t i = 0; i < labels.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (labels[i] == labels[j]) {
        throw std::invalid_argument("event classes: the label '" + labels[i] + "' is given twice");
      }
    }
  }
  // The negated comparison refuses NaN bounds as well.
  if (variable == ClassVariable::kChargedMultiplicity && !(eta_max > eta_min)) {
    throw std::invalid_argument("event classes: the pseudorapidity window is empty");
  }
  // The window is tested on squares, where -1 could not be told from 1.
  if (variable == ClassVariable::kChargedMultiplicity && both_sides && !(eta_min >= 0.0)) {
    throw std::invalid_argument(
        "event classes: a window on both sides (eta_min <= |eta| < eta_max) needs 0 <= eta_min");
  }
}

// Classes include their lower edge and exclude the upper one, except the last, which includes
// both. With edges 0, 5, 10, the value 5 gives class 1, 10 gives class 1, and 12 gives class 1
// only if open_above is set.
std::size_t EventClassDefinition::classify(double value) const noexcept {
  if (variable == ClassVariable::kNone) return 0;
  if (std::isnan(value)) return kOutOfRange;
  if (open_below && value < edges.front()) return 0;
  if (open_above && value > edges.back()) return edges.size() - 2;
  if (!(value >= edges.front() && value <= edges.back())) return kOutOfRange;
  // The first edge above the value closes its class; the last edge belongs to
  // the last class.
  const auto above = std::upper_bound(edges.begin(), edges.end(), value);
  if (above == edges.end()) return edges.size() - 2;
  // The value is at least the first edge, so `above` is past the beginning and the subtraction
  // cannot wrap.
  return static_cast<std::size_t>(above - edges.begin()) - 1;
}

const char* variable_name(ClassVariable variable) noexcept {
  switch (variable) {
    case ClassVariable::kImpactParameter:
      return "impact_parameter";
    case ClassVariable::kChargedMultiplicity:
      return "charged_multiplicity";
    case ClassVariable::kNone:
      break;
  }
  return "none";
}

// Accepts exactly the strings variable_name() returns, so a name written to a state can be parsed
// back.
ClassVariable parse_variable(const std::string& name) {
  if (name == "none") return ClassVariable::kNone;
  if (name == "impact_parameter") return ClassVariable::kImpactParameter;
  if (name == "charged_multiplicity") return ClassVariable::kChargedMultiplicity;
  throw std::invalid_argument("event classes: unknown variable '" + name +
                              "' (use impact_parameter, charged_multiplicity or none)");
}

}  // namespace vetch
