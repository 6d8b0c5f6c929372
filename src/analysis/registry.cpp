#include "analysis/registry.hpp"

#include <stdexcept>

namespace vetch {

AnalysisRegistry& AnalysisRegistry::instance() {
  // A function-local static: created on first use, safe against concurrent first use.
  static AnalysisRegistry registry;
  return registry;
}

void AnalysisRegistry::register_factory(const std::string& name, AnalysisFactory factory) {
  Entry entry = std::make_shared<const AnalysisFactory>(std::move(factory));
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    factories_[name].swap(entry);
  }
  // `entry` now holds the replaced factory, if any: released here, unlocked.
}

AnalysisPtr AnalysisRegistry::create(const std::string& name) const {
  Entry factory;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = factories_.find(name);
    if (it == factories_.end()) throw std::runtime_error("No such analysis: " + name);
    // A share of it, so that it lives through the call even if the factory
    // re-registers its own name or clears the registry while it runs.
    factory = it->second;
  }
  return (*factory)();
}

std::vector<std::string> AnalysisRegistry::registered_names() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  names.reserve(factories_.size());
  for (const auto& entry : factories_) names.push_back(entry.first);
  return names;
}

void AnalysisRegistry::clear() {
  std::unordered_map<std::string, Entry> removed;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    removed.swap(factories_);
  }
  // The removed factories are released here, with the table already empty.
}

}  // namespace vetch
