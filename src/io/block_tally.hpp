#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "io/records.hpp"

namespace vetch {

// Counts of what a walk met, kept per block (never per particle): the header
// fields, blocks by kind, particles, and how particle blocks group into events.
struct BlockTally {
  // How much of the header text is kept for display.
  static constexpr std::size_t kTextPreview = std::size_t{64} << 10;

  bool has_header = false;
  std::string magic;
  std::uint16_t word1 = 0;
  std::uint16_t word2 = 0;
  std::uint64_t text_length = 0;
  std::string text_preview;
  std::uint64_t header_size = 0;

  std::uint64_t particle_blocks = 0;
  std::uint64_t interaction_blocks = 0;
  std::uint64_t end_blocks = 0;
  std::uint64_t particles = 0;
  std::uint64_t incoming = 0;
  std::uint64_t outgoing = 0;

  // Event numbers of particle and end blocks, both read as signed: the same four
  // bytes are one event whichever block holds them.
  std::unordered_set<std::int32_t> event_numbers;
  std::int32_t min_event = 0;
  std::int32_t max_event = 0;
  // Particle blocks of one event: those between two end blocks with one event
  // number (or, in a file without end blocks, a run of one event number).
  std::uint64_t max_particle_blocks_per_event = 0;
  std::uint64_t events_with_several_particle_blocks = 0;
  // Offset just past the last end block: where the last complete event ends.
  std::uint64_t complete_events_end = 0;

  void on_header(const FileHeader& header, std::uint64_t size);
  void on_particle_block(std::int32_t event_number, std::uint64_t n_particles);
  void on_interaction_block(std::int32_t n_in, std::int32_t n_out);
  void on_end_block(std::int32_t event_number, std::uint64_t end_offset);

  // Closes the event that the last blocks belong to, at the end of a walk.
  void finish() { close_group(); }

  // Events: end blocks where the file has them, else distinct event numbers.
  std::uint64_t events() const noexcept;

 private:
  void note_event_number(std::int32_t event_number);
  void close_group();

  bool in_group_ = false;
  std::int32_t group_event_ = 0;
  std::uint64_t group_blocks_ = 0;
};

}  // namespace vetch
