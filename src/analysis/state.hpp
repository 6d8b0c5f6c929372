#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vetch {

// What an analysis reports at the end of a run: a small tree of plain values
// that the core builds without Python and the bindings turn into Python objects
// (maps into dicts, lists into lists, numbers and text into their Python kinds).
// Rows of doubles come in two kinds because Python sees them differently: a
// FloatList becomes a list of floats, a FloatArray a one-dimensional float64
// NumPy array.
//
// Threads: a plain value, made by the analysis that reports it and owned by the
// caller; may be handed to another thread.
class State {
 public:
  struct FloatList {
    std::vector<double> values;
  };
  struct FloatArray {
    std::vector<double> values;
  };
  // Map keys: Python ints or strs.
  using Key = std::variant<std::int64_t, std::string>;
  using List = std::vector<State>;
  // Entries in insertion order, which is the order of the Python dict.
  using Map = std::vector<std::pair<Key, State>>;
  using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, FloatList,
                             FloatArray, List, Map>;

  State() = default;
  State(bool value) : value_(value) {}                      // NOLINT: implicit by design
  State(std::int64_t value) : value_(value) {}              // NOLINT
  State(double value) : value_(value) {}                    // NOLINT
  State(std::string value) : value_(std::move(value)) {}    // NOLINT
  State(const char* value) : value_(std::string(value)) {}  // NOLINT
  State(FloatList value) : value_(std::move(value)) {}      // NOLINT
  State(FloatArray value) : value_(std::move(value)) {}     // NOLINT
  State(List value) : value_(std::move(value)) {}           // NOLINT
  State(Map value) : value_(std::move(value)) {}            // NOLINT

  // An empty map, to be filled with insert.
  static State map() { return State(Map{}); }

  const Value& value() const noexcept { return value_; }

  bool is_map() const noexcept { return std::holds_alternative<Map>(value_); }
  // Adds an entry at the end (a map keeps keys unique: an existing key is
  // replaced in place) and returns the stored value.
  State& insert(Key key, State value);
  // The value under `key`, or nullptr when the state is no map or lacks it.
  const State* find(const Key& key) const noexcept;
  // The value under `key`; throws std::out_of_range naming the key otherwise.
  const State& at(const Key& key) const;

  const Map& as_map() const { return std::get<Map>(value_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(value_); }
  double as_double() const { return std::get<double>(value_); }
  const std::vector<double>& as_floats() const;

 private:
  Value value_;
};

std::string to_string(const State::Key& key);

}  // namespace vetch
