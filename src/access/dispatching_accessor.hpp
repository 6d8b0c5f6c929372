#pragma once

#include <vector>

#include "access/accessor.hpp"
#include "analysis/analysis.hpp"

namespace vetch {

// Forwards every block to every registered analysis, in registration order,
// passing itself as the accessor through which the analyses resolve fields.
//
// Threads: as every accessor, one read at a time (see Accessor). Analyses may
// be registered before a read or, during a read, from its own callbacks (they
// receive blocks from the next one on); registering from another thread while
// a read runs is refused, since the read walks the list without a lock. The
// registered analyses are fed without locks of their own, so an analysis must
// not be registered with two dispatching accessors that read at the same time.
class DispatchingAccessor : public Accessor {
 public:
  void register_analysis(AnalysisPtr analysis);
  const std::vector<AnalysisPtr>& analyses() const noexcept { return analyses_; }
  // Empties the list and hands its entries to the caller, who releases them
  // (used to break reference cycles through Python objects).
  std::vector<AnalysisPtr> take_analyses() noexcept {
    std::vector<AnalysisPtr> taken;
    taken.swap(analyses_);
    return taken;
  }

  void on_particle_block(const ParticleBlock& block) override;
  void on_interaction_block(const InteractionBlock& block) override;
  void on_end_block(const EndBlock& block) override;
  void on_header(const FileHeader& header) override;
  // Whether any registered analysis reads them; asked at every interaction
  // block, since an analysis may register another during a read. A subclass
  // whose own on_interaction_block reads them answers true.
  bool reads_interaction_particles() const override;

 private:
  template <class Call>
  void for_each_analysis(Call&& call);

  std::vector<AnalysisPtr> analyses_;
};

}  // namespace vetch
