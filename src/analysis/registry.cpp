#include "analysis/registry.hpp"

#include <stdexcept>

namespace vetch {

AnalysisRegistry& AnalysisRegistry::instance() {
  // A function-local static: created on first use, safe against concurrent first use.
  static AnalysisRegistry registry;
  return registry;
}

void AnalysisRegistry::register_factory(const std::string& name, AnalysisFactory factory) {
  factories_[name] = std::move(factory);
}

AnalysisPtr AnalysisRegistry::create(const std::string& name) const {
  const auto it = factories_.find(name);
  if (it == factories_.end()) throw std::runtime_error("No such analysis: " + name);
  // Copy the factory first: a Python factory may re-register its own name while
  // running, which would destroy the stored one under our feet.
  const AnalysisFactory factory = it->second;
  return factory();
}

std::vector<std::string> AnalysisRegistry::registered_names() const {
  std::vector<std::string> names;
  names.reserve(factories_.size());
  for (const auto& entry : factories_) names.push_back(entry.first);
  return names;
}

void AnalysisRegistry::clear() { factories_.clear(); }

}  // namespace vetch
