// Parses arbitrary bytes as a metadata string and checks what holds for every
// input: parsing never fails, entries come sorted by key bytes with no comma or
// "=" inside a key, and the mapping holds exactly the keys of the entries, each
// with the text of the entry that sorts last for it.

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "io/meta.hpp"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view meta(reinterpret_cast<const char*>(data), size);

  const std::vector<vetch::MetaEntry> entries = vetch::parse_meta_entries(meta);
  const std::map<std::string, std::string> mapping = vetch::parse_meta(meta);

  std::size_t pieces_with_eq = 0;
  std::size_t start = 0;
  while (start <= meta.size()) {
    std::size_t comma = meta.find(',', start);
    if (comma == std::string_view::npos) comma = meta.size();
    if (meta.substr(start, comma - start).find('=') != std::string_view::npos) ++pieces_with_eq;
    start = comma + 1;
  }
  check(entries.size() == pieces_with_eq);

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, value] = entries[i];
    check(key.find(',') == std::string::npos && key.find('=') == std::string::npos);
    if (const auto* text = std::get_if<std::string>(&value)) {
      check(text->find(',') == std::string::npos);
    }
    if (i > 0) {
      const auto& previous = entries[i - 1];
      check(previous.first <= key);
      if (previous.first == key) check(previous.second.index() <= value.index());
    }
    const bool last_of_key = i + 1 == entries.size() || entries[i + 1].first != key;
    if (last_of_key) {
      const auto found = mapping.find(key);
      check(found != mapping.end());
      check(found->second == vetch::meta_value_text(value));
    }
  }
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == 0 || entries[i].first != entries[i - 1].first) ++distinct;
  }
  check(mapping.size() == distinct);
  return 0;
}
