#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/quantities.hpp"

// The input format the reader targets share: byte 0 = number of quantities
// (mod 16), byte 1 = flags, then one byte per quantity (an index into the
// sorted quantity names), then the file bytes.
namespace fuzz_input {

inline const std::vector<std::string>& quantity_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& entry : vetch::quantity_table()) out.push_back(entry.first);
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}

struct Input {
  std::vector<std::string> quantities;
  std::uint8_t flags = 0;
  const std::uint8_t* file = nullptr;
  std::size_t file_size = 0;
};

// False when the bytes are too few to hold the prefix.
inline bool parse(const std::uint8_t* data, std::size_t size, Input& out) {
  if (size < 2) return false;
  const std::size_t n_quantities = data[0] % 16;
  if (size < 2 + n_quantities) return false;
  out.flags = data[1];
  out.quantities.clear();
  for (std::size_t i = 0; i < n_quantities; ++i) {
    out.quantities.push_back(quantity_names()[data[2 + i] % quantity_names().size()]);
  }
  out.file = data + 2 + n_quantities;
  out.file_size = size - 2 - n_quantities;
  return true;
}

}  // namespace fuzz_input
