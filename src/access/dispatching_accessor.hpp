#pragma once

#include <vector>

#include "access/accessor.hpp"
#include "analysis/analysis.hpp"

namespace vetch {

// Forwards every block to every registered analysis, in registration order,
// passing itself as the accessor through which the analyses resolve fields.
class DispatchingAccessor : public Accessor {
 public:
  void register_analysis(AnalysisPtr analysis);
  const std::vector<AnalysisPtr>& analyses() const noexcept { return analyses_; }

  void on_particle_block(const ParticleBlock& block) override;
  void on_interaction_block(const InteractionBlock& block) override;
  void on_end_block(const EndBlock& block) override;
  void on_header(const FileHeader& header) override;

 private:
  template <class Call>
  void for_each_analysis(Call&& call);

  std::vector<AnalysisPtr> analyses_;
};

}  // namespace vetch
