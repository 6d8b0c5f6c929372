#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "access/accessor.hpp"
#include "io/meta_value.hpp"
#include "io/records.hpp"

namespace vetch {

namespace py = pybind11;

// Base of every analysis: receives blocks through a dispatching accessor and
// reports a mergeable state dict. Always held through shared handles.
class Analysis {
 public:
  explicit Analysis(std::string name) : name_(std::move(name)) {}
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;
  virtual ~Analysis() = default;

  virtual void on_particle_block(const ParticleBlock&, const Accessor&) {}
  virtual void on_interaction_block(const InteractionBlock&, const Accessor&) {}
  virtual void on_end_block(const EndBlock&, const Accessor&) {}
  virtual py::dict finalize(py::dict results) { return results; }
  virtual void save(py::dict /*results*/, const std::string& /*output_dir*/) {}
  virtual py::dict to_state_dict() = 0;

  void set_merge_keys_dict(const std::map<std::string, std::string>& keys);

  const std::string& name() const noexcept { return name_; }
  const std::string& header_text() const noexcept { return header_text_; }
  void set_header_text(const std::string& text) { header_text_ = text; }
  const std::vector<std::pair<std::string, MetaValue>>& merge_keys() const noexcept {
    return merge_keys_;
  }

 private:
  std::vector<std::pair<std::string, MetaValue>> merge_keys_;
  std::string header_text_;
  std::string name_;
};

using AnalysisPtr = std::shared_ptr<Analysis>;

}  // namespace vetch
