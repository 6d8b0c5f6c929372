/*
 * Maps quantity names to value types, and lists of names to byte positions in a packed record. One
 * ordered list of names and types feeds a lookup table built on first use; the layout and record
 * size functions both resolve names through that table and add up the same widths, so offsets and
 * total size agree for the same list.
 */
#include "io/quantities.hpp"

#include <stdexcept>

namespace vetch {

const std::vector<QuantityEntry>& quantity_entries() {
  static const std::vector<QuantityEntry> entries = {
      {"t", QuantityType::Double},
      {"x", QuantityType::Double},
      {"y", QuantityType::Double},
      {"z", QuantityType::Double},
      {"mass", QuantityType::Double},
      {"p0", QuantityType::Double},
      {"px", QuantityType::Double},
      {"py", QuantityType::Double},
      {"pz", QuantityType::Double},
      {"pdg", QuantityType::Int},
      {"id", QuantityType::Int},
      {"charge", QuantityType::Int},
      {"ncoll", QuantityType::Int},
      {"form_time", QuantityType::Double},
      {"xsecfac", QuantityType::Double},
      {"proc_id_origin", QuantityType::Int},
      {"proc_type_origin", QuantityType::Int},
      {"time_last_coll", QuantityType::Double},
      {"pdg_mother1", QuantityType::Int},
      {"pdg_mother2", QuantityType::Int},
      {"baryon_number", QuantityType::Int},
      {"strangeness", QuantityType::Int},
      {"tau", QuantityType::Double},
      {"eta", QuantityType::Double},
      {"eta_s", QuantityType::Double},
      {"mt", QuantityType::Double},
      {"Rap", QuantityType::Double},
      {"y_rap", QuantityType::Double},
      {"perturbative_weight", QuantityType::Double},
  };
  return entries;
}

namespace {

QuantityTable make_quantity_table() {
  QuantityTable table;
  table.max_load_factor(1.0f);
  for (const QuantityEntry& entry : quantity_entries()) table.emplace(entry.name, entry.type);
  return table;
}

}  // namespace

// The names repeat the first 20 of quantity_entries in the same order: 12 doubles and 8 ints, so
// record_size_of gives 12 * 8 + 8 * 4 = 128 bytes.
const std::vector<std::string>& standard_quantities() {
  static const std::vector<std::string> names = {
      "t",
      "x",
      "y",
      "z",
      "mass",
      "p0",
      "px",
      "py",
      "pz",
      "pdg",
      "id",
      "charge",
      "ncoll",
      "form_time",
      "xsecfac",
      "proc_id_origin",
      "proc_type_origin",
      "time_last_coll",
      "pdg_mother1",
      "pdg_mother2",
  };
  return names;
}

const QuantityTable& quantity_table() {
  // Never destroyed: a read on a daemon thread may still resolve fields while
  // the process exits and runs the destructors of other statics.
  static const QuantityTable* const table = new QuantityTable(make_quantity_table());
  return *table;
}

std::uint64_t quantity_size(QuantityType type) {
  switch (type) {
    case QuantityType::Double:
      return 8;
    case QuantityType::Int:
      return 4;
  }
  // Reached only by a value outside the enumerators; a new type needs its width above.
  throw std::logic_error("Unknown QuantityType");
}

// Offsets are running sums without padding: {"t", "pdg", "x"} gives 0, 8 and 12, so a double may
// sit at an unaligned offset. An empty list gives an empty layout.
Layout build_layout(const std::vector<std::string>& names) {
  const QuantityTable& table = quantity_table();
  Layout layout;
  layout.max_load_factor(1.0f);
  std::uint64_t offset = 0;
  for (const std::string& name : names) {
    const auto it = table.find(name);
    if (it == table.end()) throw std::runtime_error("Unknown quantity: " + name);
    // A repeated name keeps its last offset, yet each occurrence takes up space.
    layout[name] = offset;
    offset += quantity_size(it->second);
  }
  return layout;
}

// Repeated names count each time, matching build_layout. An unknown name fails in at(), without
// the "Unknown quantity" message.
std::uint64_t record_size_of(const std::vector<std::string>& names) {
  const QuantityTable& table = quantity_table();
  std::uint64_t size = 0;
  for (const std::string& name : names) size += quantity_size(table.at(name));
  return size;
}

}  // namespace vetch
