#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/meta_value.hpp"

namespace vetch {

using MetaEntry = std::pair<std::string, MetaValue>;

// Entries of a comma-separated key=value string, numbers classified and rounded
// to three decimals, sorted by key bytes (unsigned), then kind, then value.
// Never fails on malformed input: bad pieces are skipped, bad numbers stay text.
// Threads: a pure function of its argument, callable from any thread.
std::vector<MetaEntry> parse_meta_entries(std::string_view meta);

// Key -> canonical value text; of entries sharing a key, the one sorted last wins.
std::map<std::string, std::string> parse_meta(std::string_view meta);

// The canonical text of one value: integers in decimal, doubles as printf "%f".
std::string meta_value_text(const MetaValue& value);

}  // namespace vetch
