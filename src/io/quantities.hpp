#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vetch {

// Storage type of a per-particle quantity inside a packed record.
enum class QuantityType : std::int32_t { Double = 0, Int = 1 };

using QuantityTable = std::unordered_map<std::string, QuantityType>;

// Quantity name -> byte offset of its field within one particle record.
using Layout = std::unordered_map<std::string, std::uint64_t>;

struct QuantityEntry {
  const char* name;
  QuantityType type;
};

// The 29 known quantities in their canonical order: the one list every other
// table (the lookup map, the Python package's dtypes) is derived from.
const std::vector<QuantityEntry>& quantity_entries();

// The fixed table of the 29 known quantities, built once at library load.
// Threads: never changed after it is built (thread-safely, on first use), so it
// is read from any thread. A Layout is a plain value; once made it is shared
// read-only (a reader's layout is observed by its accessor and its blocks).
const QuantityTable& quantity_table();

// The quantity list event generators usually write, and `vetch generate` writes.
const std::vector<std::string>& standard_quantities();

// Bytes one field of the given type occupies in a record (8 or 4).
std::uint64_t quantity_size(QuantityType type);

// Offsets of the named fields, packed in list order; a repeated name maps to its
// last occurrence. Throws std::runtime_error("Unknown quantity: <name>").
Layout build_layout(const std::vector<std::string>& names);

// Bytes per record: the sum of the field sizes of all entries, duplicates included.
std::uint64_t record_size_of(const std::vector<std::string>& names);

}  // namespace vetch
