#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "io/byte_buffer.hpp"
#include "io/quantities.hpp"

namespace vetch {

// Decoded records of a particle file. Plain values: each owns its bytes, and
// nothing in them points into a reader or a file. Blocks with particle records
// share the layout they were decoded with (a small immutable value, kept as long
// as any block or its reader needs it), so that fields resolved against another
// layout are never applied to them; a block made by hand has none.
//
// Threads: plain values; a record may be copied or moved to another thread, but
// one record is not changed and read from two threads at once.

struct FileHeader {
  std::array<char, 5> magic{};  // four bytes as read, then a terminating zero
  std::uint16_t word1 = 0;
  std::uint16_t word2 = 0;
  std::string text;
};

struct ParticleBlock {
  std::int32_t event_number = 0;
  std::array<std::uint8_t, 4> extra_word{};
  std::uint32_t n_particles = 0;
  std::uint64_t record_size = 0;
  ByteBuffer particle_data;
  std::shared_ptr<const Layout> layout;
};

struct InteractionBlock {
  std::int32_t n_in = 0;
  std::int32_t n_out = 0;
  double rho = 0.0;
  double sigma = 0.0;
  double sigma_p = 0.0;
  std::int32_t process = 0;
  std::uint64_t record_size = 0;
  ByteBuffer incoming_data;
  ByteBuffer outgoing_data;
  std::shared_ptr<const Layout> layout;
};

struct EndBlock {
  std::uint32_t event_number = 0;
  std::array<std::uint8_t, 4> extra_word{};
  double impact_parameter = 0.0;
  bool empty = false;
};

}  // namespace vetch
