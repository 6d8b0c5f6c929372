#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/analysis.hpp"

namespace vetch {

using AnalysisFactory = std::function<AnalysisPtr()>;

// The process-wide table from analysis name to factory. The built-in analyses
// enter it through register_builtin_analyses (analyses/builtin_analyses.hpp),
// called by the module initialisation.
//
// Threads: every operation may be called from any thread. The table is guarded
// by a lock that is never held while a factory runs or is destroyed: a factory
// written in Python runs Python code (even when it is dropped), which may let
// another thread into the registry. Replaced and cleared entries are therefore
// moved out under the lock and released after it.
class AnalysisRegistry {
 public:
  static AnalysisRegistry& instance();

  void register_factory(const std::string& name, AnalysisFactory factory);
  AnalysisPtr create(const std::string& name) const;
  std::vector<std::string> registered_names() const;
  void clear();

 private:
  AnalysisRegistry() = default;
  using Entry = std::shared_ptr<const AnalysisFactory>;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> factories_;
};

}  // namespace vetch
