#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "io/byte_buffer.hpp"
#include "io/input_file.hpp"
#include "io/records.hpp"

namespace vetch {

// Primitives of the file format. Every size taken from a file is checked against
// overflow and against the bytes the file still holds before memory is reserved.

// One fixed-size little-endian value; throws "read_pod: failed" when cut short.
template <class T>
T read_pod(InputFile& in) {
  T value{};
  if (!in.read(&value, sizeof(T))) throw std::runtime_error("read_pod: failed");
  return value;
}

// read_chunk for every case: empty chunks, streams without a size, failures.
void read_chunk_any(InputFile& in, std::uint64_t n, ByteBuffer& out);

// Fills `out` with exactly n bytes; throws "read_chunk: failed" when the file
// holds fewer. `out` keeps its capacity, so a reused buffer costs no allocation.
// Inline for a regular file that holds them: small blocks make two calls each.
inline void read_chunk(InputFile& in, std::uint64_t n, ByteBuffer& out) {
  if (n != 0 && !in.failed() && in.remaining() && in.may_hold(n)) {
    out.resize(static_cast<std::size_t>(n));
    if (in.read(out.data(), out.size())) return;
  }
  read_chunk_any(in, n, out);  // says why it failed, or reads a stream
}
ByteBuffer read_chunk(InputFile& in, std::uint64_t n);

// The fixed part of a block, read in one go onto the stack.
template <std::size_t N>
std::array<std::uint8_t, N> read_fixed(InputFile& in) {
  std::array<std::uint8_t, N> bytes{};
  if (!in.read(bytes.data(), N)) throw std::runtime_error("read_chunk: failed");
  return bytes;
}

[[noreturn]] void multiplication_overflow(const char* label);

// count * record_size, or "overflow: <label>" when it does not fit 64 bits.
inline std::uint64_t checked_mul(std::uint64_t count, std::uint64_t record_size,
                                 const char* label) {
  if (record_size != 0 && count > std::numeric_limits<std::uint64_t>::max() / record_size) {
    multiplication_overflow(label);
  }
  return count * record_size;
}

FileHeader read_header(InputFile& in);

// The block decoders (tag byte already consumed) fill the given record, reusing
// the capacity of its byte buffers.
void read_particle_block(InputFile& in, std::uint64_t record_size, ParticleBlock& block);
// Without `particles`, the incoming and outgoing records are checked against
// the file and passed over: the block's counts are filled, its data left empty.
void read_interaction_block(InputFile& in, std::uint64_t record_size, InteractionBlock& block,
                            bool particles = true);
void read_end_block(InputFile& in, EndBlock& block);

}  // namespace vetch
