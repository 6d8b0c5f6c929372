#pragma once

#include <algorithm>
#include <vector>

namespace vetch {

// The entries of a hash map in the order of their keys. States list their species in this
// order, so that two states with the same species have one shape, whatever order the
// particles came in (a hash map's order depends on its history): they then merge by their
// buffers, and a run's results do not depend on which file was read first.
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

}  // namespace vetch
