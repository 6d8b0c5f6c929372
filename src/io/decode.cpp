#include "io/decode.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "io/bytes.hpp"
#include "io/size_bounds.hpp"

namespace vetch {

namespace {
// Without a known file size (a pipe), a byte block grows as its bytes arrive:
// from a small first step, doubling up to a cap, so a corrupt count costs at most
// about twice the bytes the stream really delivers.
constexpr std::uint64_t kUnsizedFirstStep = std::uint64_t{64} << 10;
constexpr std::uint64_t kUnsizedStep = std::uint64_t{64} << 20;

// A claim beyond its bound ends the file's reading, as a cut does.
[[noreturn]] void beyond_bound(InputFile& in, char block, std::uint64_t claimed,
                               std::uint64_t record_size = 0) {
  in.fail();
  throw SizeBeyondBound(block, claimed, record_size);
}

[[noreturn]] void chunk_failed(InputFile& in) {
  in.fail();
  throw std::runtime_error("read_chunk: failed");
}
}  // namespace

void read_chunk_any(InputFile& in, std::uint64_t n, ByteBuffer& out) {
  if (n == 0) {
    out.clear();
    return;
  }
  if (in.failed()) chunk_failed(in);
  if (in.remaining()) {
    if (!in.may_hold(n)) chunk_failed(in);
    out.resize(static_cast<std::size_t>(n));
    if (!in.read(out.data(), out.size())) chunk_failed(in);
    return;
  }
  if (n > std::numeric_limits<std::size_t>::max()) throw std::bad_alloc();
  out.clear();
  std::uint64_t have = 0;
  while (have < n) {
    const std::uint64_t step =
        std::min({n - have, std::max(have, kUnsizedFirstStep), kUnsizedStep});
    out.resize(static_cast<std::size_t>(have + step));
    if (!in.read(out.data() + have, static_cast<std::size_t>(step))) chunk_failed(in);
    have += step;
  }
}

ByteBuffer read_chunk(InputFile& in, std::uint64_t n) {
  ByteBuffer out;
  read_chunk(in, n, out);
  return out;
}

void multiplication_overflow(const char* label) {
  throw std::runtime_error(std::string("overflow: ") + label);
}

FileHeader read_header(InputFile& in) {
  FileHeader header;
  // Not checked by itself: a short magic fails the file, so the next read throws.
  in.read(header.magic.data(), 4);
  header.magic[4] = '\0';
  header.word1 = read_pod<std::uint16_t>(in);
  header.word2 = read_pod<std::uint16_t>(in);
  const auto length = read_pod<std::uint32_t>(in);
  // A claim beyond what a regular file holds is a cut file, refused by the read below.
  if (length > kMaxHeaderText && in.may_hold(length)) beyond_bound(in, 'h', length);
  if (length > 0) {
    ByteBuffer text;
    read_chunk(in, length, text);
    header.text.assign(reinterpret_cast<const char*>(text.data()), text.size());
  }
  return header;
}

void read_particle_block(InputFile& in, std::uint64_t record_size, ParticleBlock& block) {
  const auto fixed = read_fixed<12>(in);
  block.event_number = load_i32(&fixed[0]);
  std::memcpy(block.extra_word.data(), &fixed[4], 4);
  block.n_particles = load_u32(&fixed[8]);
  block.record_size = record_size;
  const std::uint64_t bytes = checked_mul(block.n_particles, record_size, "ParticleBlock bytes");
  if (bytes > kMaxBlockBytes && in.may_hold(bytes)) {
    beyond_bound(in, 'p', block.n_particles, record_size);
  }
  read_chunk(in, bytes, block.particle_data);
}

void read_interaction_block(InputFile& in, std::uint64_t record_size, InteractionBlock& block,
                            bool particles) {
  const auto fixed = read_fixed<36>(in);
  block.n_in = load_i32(&fixed[0]);
  block.n_out = load_i32(&fixed[4]);
  block.rho = load_f64(&fixed[8]);
  block.sigma = load_f64(&fixed[16]);
  block.sigma_p = load_f64(&fixed[24]);
  block.process = load_i32(&fixed[32]);
  block.record_size = record_size;
  const auto count = [](std::int32_t n) { return static_cast<std::uint64_t>(std::max(n, 0)); };
  const std::uint64_t incoming =
      checked_mul(count(block.n_in), record_size, "Interaction incoming");
  const std::uint64_t outgoing =
      checked_mul(count(block.n_out), record_size, "Interaction outgoing");
  // Both parts together must fit what is left, so a corrupt second count cannot
  // make the first part's bytes be read for nothing.
  const bool too_large = incoming > std::numeric_limits<std::uint64_t>::max() - outgoing;
  if (too_large || !in.may_hold(incoming + outgoing)) {
    in.fail();
    throw std::runtime_error("read_chunk: failed");
  }
  if (incoming + outgoing > kMaxBlockBytes) {
    beyond_bound(in, 'i', count(block.n_in) + count(block.n_out), record_size);
  }
  if (!particles) {
    // Small blocks lie in the buffer; a larger one is read and let go.
    if (!in.skip_buffered(static_cast<std::size_t>(incoming + outgoing))) {
      read_chunk(in, incoming + outgoing, block.incoming_data);
    }
    block.incoming_data.clear();
    block.outgoing_data.clear();
    return;
  }
  read_chunk(in, incoming, block.incoming_data);
  read_chunk(in, outgoing, block.outgoing_data);
}

void read_end_block(InputFile& in, EndBlock& block) {
  const auto fixed = read_fixed<17>(in);
  block.event_number = load_u32(&fixed[0]);
  std::memcpy(block.extra_word.data(), &fixed[4], 4);
  block.impact_parameter = load_f64(&fixed[8]);
  block.empty = fixed[16] != 0;
}

}  // namespace vetch
