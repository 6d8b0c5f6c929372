/*
 * Fills and searches the maps of a state tree, plain vectors scanned from the front, so that each
 * insert or lookup takes time linear in the entries.
 */
#include "analysis/state.hpp"

#include <stdexcept>

namespace vetch {

State& State::insert(Key key, State value) {
  if (!is_map()) throw std::logic_error("State::insert: the state is no map");
  Map& entries = std::get<Map>(value_);
  for (auto& entry : entries) {
    if (entry.first == key) return entry.second = std::move(value);
  }
  // Growth may move the entries, so references and pointers got earlier from this map must not be
  // used after a new key.
  return entries.emplace_back(std::move(key), std::move(value)).second;
}

const State* State::find(const Key& key) const noexcept {
  const Map* entries = std::get_if<Map>(&value_);
  if (entries == nullptr) return nullptr;
  for (const auto& entry : *entries) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

const State& State::at(const Key& key) const {
  const State* found = find(key);
  if (found == nullptr) throw std::out_of_range("State: no entry " + to_string(key));
  return *found;
}

const std::vector<double>& State::as_floats() const {
  if (const auto* list = std::get_if<FloatList>(&value_)) return list->values;
  // A value of neither kind throws std::bad_variant_access here.
  return std::get<FloatArray>(value_).values;
}

std::string to_string(const State::Key& key) {
  if (const auto* number = std::get_if<std::int64_t>(&key)) return std::to_string(*number);
  // The quotes tell the text key '5' from the integer key 5, which are distinct entries.
  return "'" + std::get<std::string>(key) + "'";
}

}  // namespace vetch
