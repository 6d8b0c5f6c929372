#include "access/dispatching_accessor.hpp"

#include <stdexcept>
#include <utility>

namespace vetch {

void DispatchingAccessor::register_analysis(AnalysisPtr analysis) {
  if (!analysis) throw std::invalid_argument("register_analysis: an analysis is needed, not None");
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

void DispatchingAccessor::on_end_block(const EndBlock& block) {
  for_each_analysis([&](Analysis& a) { a.on_end_block(block, *this); });
}

void DispatchingAccessor::on_header(const FileHeader& header) {
  for_each_analysis([&](Analysis& a) { a.set_header_text(header.text); });
}

}  // namespace vetch
