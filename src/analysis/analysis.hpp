#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "access/accessor.hpp"
#include "analysis/state.hpp"
#include "io/meta_value.hpp"
#include "io/records.hpp"

namespace vetch {

// Base of every analysis: receives blocks through a dispatching accessor, in
// file order, and keeps the merge keys and header text it is given. Always held
// through shared handles. How an analysis reports its results depends on where
// it lives: a native one (NativeAnalysis) as a State, one written in Python
// through the Python bridge.
//
// Threads: an analysis has no lock; one read at a time may feed it, and its
// other operations (state, merge keys, finalize) must not run while it is fed.
// It may be handed from thread to thread between reads.
class Analysis {
 public:
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;
  // Out of line, so that the type information of the analysis classes lives in
  // the core library alone (one copy for every module that links it).
  virtual ~Analysis();

  virtual void on_particle_block(const ParticleBlock&, const Accessor&) {}
  virtual void on_interaction_block(const InteractionBlock&, const Accessor&) {}
  virtual void on_end_block(const EndBlock&, const Accessor&) {}
  // Whether on_interaction_block reads the block's particles (see Accessor).
  virtual bool reads_interaction_particles() const { return true; }

  void set_merge_keys_dict(const std::map<std::string, std::string>& keys);

  const std::string& name() const noexcept { return name_; }
  // The text of the last file header received; shared between the analyses of
  // one dispatching accessor rather than copied into each.
  const std::string& header_text() const noexcept;
  void set_header_text(std::shared_ptr<const std::string> text) noexcept {
    header_text_ = std::move(text);
  }
  const std::vector<std::pair<std::string, MetaValue>>& merge_keys() const noexcept {
    return merge_keys_;
  }

 protected:
  explicit Analysis(std::string name) : name_(std::move(name)) {}

 private:
  std::vector<std::pair<std::string, MetaValue>> merge_keys_;
  std::shared_ptr<const std::string> header_text_;
  std::string name_;
};

// An analysis written in C++: reports everything it has accumulated as a new
// State, which merges across partial runs (see the Python layer) and is what
// its finalize step later completes.
class NativeAnalysis : public Analysis {
 public:
  ~NativeAnalysis() override;
  virtual State to_state() const = 0;
  // None of the analyses written in C++ reads them; one that does says so here.
  bool reads_interaction_particles() const override { return false; }

 protected:
  using Analysis::Analysis;
};

using AnalysisPtr = std::shared_ptr<Analysis>;

}  // namespace vetch
