#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/analysis.hpp"

namespace vetch {

using AnalysisFactory = std::function<AnalysisPtr()>;

// The process-wide table from analysis name to factory.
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

// Registers a factory at library load; one static instance per built-in analysis.
struct StaticAnalysisRegistration {
  StaticAnalysisRegistration(const std::string& name, AnalysisFactory factory) {
    AnalysisRegistry::instance().register_factory(name, std::move(factory));
  }
};

}  // namespace vetch
