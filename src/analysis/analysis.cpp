#include "analysis/analysis.hpp"

namespace vetch {

Analysis::~Analysis() = default;
NativeAnalysis::~NativeAnalysis() = default;

const std::string& Analysis::header_text() const noexcept {
  static const std::string none;
  return header_text_ ? *header_text_ : none;
}

void Analysis::set_merge_keys_dict(const std::map<std::string, std::string>& keys) {
  // std::map already iterates in ascending byte order of its keys, which is the
  // order the merge keys are kept in.
  std::vector<std::pair<std::string, MetaValue>> entries;
  entries.reserve(keys.size());
  for (const auto& [key, value] : keys) entries.emplace_back(key, MetaValue{value});
  merge_keys_ = std::move(entries);
}

}  // namespace vetch
