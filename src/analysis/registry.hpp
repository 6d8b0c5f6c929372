#pragma once

#include <functional>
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
// Threads: no lock of its own; the Python bindings change and read it only with
// the interpreter lock held.
class AnalysisRegistry {
 public:
  static AnalysisRegistry& instance();

  void register_factory(const std::string& name, AnalysisFactory factory);
  AnalysisPtr create(const std::string& name) const;
  std::vector<std::string> registered_names() const;
  void clear();

 private:
  AnalysisRegistry() = default;
  std::unordered_map<std::string, AnalysisFactory> factories_;
};

}  // namespace vetch
