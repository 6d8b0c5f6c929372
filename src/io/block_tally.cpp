/*
 * Accumulates a walk's counts and groups particle blocks into events. A run of one event number
 * forms an open group, which a different number, an end block or finish() closes. The per-event
 * figures take in a group only when it closes, so they are complete only after finish().
 */
#include "io/block_tally.hpp"

#include <algorithm>

namespace vetch {

void BlockTally::on_header(const FileHeader& header, std::uint64_t size) {
  has_header = true;
  magic.assign(header.magic.data(), 4);
  word1 = header.word1;
  word2 = header.word2;
  text_length = header.text.size();
  text_preview = header.text.substr(0, kTextPreview);
  header_size = size;
}

void BlockTally::note_event_number(std::int32_t event_number) {
  // The first number seeds both bounds; starting from 0 would give 0 as the minimum of 5 and 7.
  if (event_numbers.empty()) {
    min_event = max_event = event_number;
  } else {
    min_event = std::min(min_event, event_number);
    max_event = std::max(max_event, event_number);
  }
  event_numbers.insert(event_number);
}

void BlockTally::close_group() {
  // With no group open this does nothing, so finish() after an end block counts nothing twice.
  if (!in_group_) return;
  max_particle_blocks_per_event = std::max(max_particle_blocks_per_event, group_blocks_);
  if (group_blocks_ > 1) ++events_with_several_particle_blocks;
  in_group_ = false;
  group_blocks_ = 0;
}

void BlockTally::on_particle_block(std::int32_t event_number, std::uint64_t n_particles) {
  ++particle_blocks;
  particles += n_particles;
  note_event_number(event_number);
  if (in_group_ && group_event_ != event_number) close_group();
  in_group_ = true;
  group_event_ = event_number;
  ++group_blocks_;
}

void BlockTally::on_interaction_block(std::int32_t n_in, std::int32_t n_out) {
  ++interaction_blocks;
  // A negative count adds nothing; cast directly, it would become a huge unsigned number.
  incoming += static_cast<std::uint64_t>(std::max(n_in, 0));
  outgoing += static_cast<std::uint64_t>(std::max(n_out, 0));
}

void BlockTally::on_end_block(std::int32_t event_number, std::uint64_t end_offset) {
  ++end_blocks;
  note_event_number(event_number);
  close_group();
  complete_events_end = end_offset;
}

std::uint64_t BlockTally::events() const noexcept {
  if (end_blocks > 0) return end_blocks;
  // The open group of a file without end blocks is still an event.
  return event_numbers.size();
}

}  // namespace vetch
