#include "access/dispatching_accessor.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace vetch {

void DispatchingAccessor::register_analysis(AnalysisPtr analysis) {
  if (!analysis) throw std::invalid_argument("register_analysis: an analysis is needed, not None");
  const AccessorUse use(*this, AccessorUse::Kind::Nested,
                        "register_analysis: the DispatchingAccessor is in use by a read on "
                        "another thread; register analyses before the read starts");
  analyses_.push_back(std::move(analysis));
}

template <class Call>
void DispatchingAccessor::for_each_analysis(Call&& call) {
  // A Python analysis may register further analyses while it runs; indexing up
  // to the count at entry keeps the walk valid across the vector growing, and
  // newcomers receive blocks from the next one on.
  const std::size_t count = analyses_.size();
  for (std::size_t i = 0; i < count; ++i) call(*analyses_[i]);
}

void DispatchingAccessor::on_particle_block(const ParticleBlock& block) {
  for_each_analysis([&](Analysis& a) { a.on_particle_block(block, *this); });
}

void DispatchingAccessor::on_interaction_block(const InteractionBlock& block) {
  for_each_analysis([&](Analysis& a) { a.on_interaction_block(block, *this); });
}

bool DispatchingAccessor::reads_interaction_particles() const {
  return std::any_of(analyses_.begin(), analyses_.end(),
                     [](const AnalysisPtr& a) { return a->reads_interaction_particles(); });
}

void DispatchingAccessor::on_end_block(const EndBlock& block) {
  for_each_analysis([&](Analysis& a) { a.on_end_block(block, *this); });
}

void DispatchingAccessor::on_header(const FileHeader& header) {
  if (analyses_.empty()) return;
  // One copy for all: a header may be large, and every analysis keeps it.
  const auto text = std::make_shared<const std::string>(header.text);
  for_each_analysis([&](Analysis& a) { a.set_header_text(text); });
}

}  // namespace vetch
