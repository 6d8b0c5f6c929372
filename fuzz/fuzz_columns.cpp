// Decodes arbitrary bytes as a particle file twice, with the block reader and with
// the column reader, and requires the same outcome: both fail, or both succeed with
// the same particle values, block counts and end blocks, whatever the chunk bounds
// and whether the column reader also hands the blocks on to an accessor; either way
// both walks end at the same offset for the same reason, having met the same end
// blocks. Counting events instead of blocks changes the chunk bounds only.
//
// Input: as for fuzz_reader: byte 0 = number of quantities (mod 16), byte 1 = flags,
// then one byte per quantity (an index into the sorted quantity names), then the file.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/accessor.hpp"
#include "columns/column_reader.hpp"
#include "fuzz_input.hpp"
#include "io/binary_reader.hpp"
#include "io/quantities.hpp"

namespace {

using fuzz_input::Source;

using Bytes = std::vector<std::uint8_t>;

enum Flags : std::uint8_t {
  kPipe = 1,          // read from a pipe: no known size
  kInteractions = 2,  // columns of interaction blocks instead of particle blocks
  kForward = 4,       // the column reader also hands every block to an accessor
  kBlockLimit = 8,    // chunks of at most (flags >> 5) + 1 blocks
  kByteLimit = 16,    // chunks of at most 64 bytes of records
};

template <class T>
void append(Bytes& out, T value) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), raw, raw + sizeof(T));
}

// What the block reader delivers, laid out as the column reader's columns.
class Collector : public vetch::Accessor {
 public:
  Collector(std::vector<std::string> fields, bool interactions)
      : values_(2 * fields.size()), fields_(std::move(fields)), interactions_(interactions) {}

  void on_particle_block(const vetch::ParticleBlock& block) override {
    if (interactions_) return;
    add_records(block.particle_data, block.n_particles, 0);
    append(blocks_, block.event_number);
    append(blocks_, block.n_particles);
  }
  void on_interaction_block(const vetch::InteractionBlock& block) override {
    if (!interactions_) return;
    add_records(block.incoming_data, static_cast<std::uint32_t>(std::max(block.n_in, 0)), 0);
    add_records(block.outgoing_data, static_cast<std::uint32_t>(std::max(block.n_out, 0)),
                fields_.size());
    append(blocks_, block.n_in);
    append(blocks_, block.n_out);
    append(blocks_, block.rho);
    append(blocks_, block.process);
  }
  void on_end_block(const vetch::EndBlock& block) override {
    if (interactions_) return;
    append(ends_, block.event_number);
    append(ends_, block.impact_parameter);
    ends_.push_back(block.empty ? 1 : 0);
  }

  std::vector<Bytes> values_;  // per field (then per outgoing field): the column bytes
  Bytes blocks_;
  Bytes ends_;

 private:
  void add_records(const vetch::ByteBuffer& records, std::uint32_t count, std::size_t first) {
    if (records.empty()) return;
    const std::uint64_t record_size = records.size() / count;
    for (std::size_t j = 0; j < fields_.size(); ++j) {
      const vetch::FieldHandle handle = resolve(fields_[j]);
      const std::size_t size = static_cast<std::size_t>(vetch::quantity_size(handle.type));
      for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint8_t* at = records.data() + k * record_size + handle.offset;
        values_[first + j].insert(values_[first + j].end(), at, at + size);
      }
    }
  }

  std::vector<std::string> fields_;
  bool interactions_;
};

// The same from the column reader's chunks, joined.
struct Joined {
  std::vector<Bytes> values;
  Bytes blocks;
  Bytes ends;
};

const vetch::columns::Column& column(const vetch::columns::ColumnChunk& chunk,
                                     const std::string& name) {
  for (const auto& c : chunk.columns) {
    if (c.name == name) return c;
  }
  __builtin_trap();
}

void join(const vetch::columns::ColumnChunk& chunk, const std::vector<std::string>& fields,
          bool interactions, Joined& out) {
  auto bytes_of = [&](const std::string& name) {
    const auto& values = column(chunk, name).values;
    return Bytes(values.data(), values.data() + values.size() * values.item_size());
  };
  for (std::size_t j = 0; j < fields.size(); ++j) {
    const Bytes in = bytes_of(interactions ? "incoming:" + fields[j] : fields[j]);
    out.values[j].insert(out.values[j].end(), in.begin(), in.end());
    if (interactions) {
      const Bytes outgoing = bytes_of("outgoing:" + fields[j]);
      auto& target = out.values[fields.size() + j];
      target.insert(target.end(), outgoing.begin(), outgoing.end());
    }
  }
  const auto load = [&](const std::string& name, std::size_t k, std::size_t size) {
    const auto& values = column(chunk, name).values;
    return Bytes(values.data() + k * size, values.data() + (k + 1) * size);
  };
  // Blocks, not chunk.blocks: a reader that counts events counts those there.
  const std::size_t n_blocks =
      column(chunk, interactions ? "n_in" : "block_event_number").values.size();
  for (std::size_t k = 0; k < n_blocks; ++k) {
    const char* names[] = {"block_event_number", "block_n_particles"};
    const char* interaction_names[] = {"n_in", "n_out", "rho", "process"};
    const std::size_t sizes[] = {4, 4, 8, 4};
    for (std::size_t c = 0; c < (interactions ? 4u : 2u); ++c) {
      const Bytes one = load(interactions ? interaction_names[c] : names[c], k, sizes[c]);
      out.blocks.insert(out.blocks.end(), one.begin(), one.end());
    }
  }
  if (interactions) return;
  for (std::size_t k = 0; k < column(chunk, "end_event_number").values.size(); ++k) {
    for (const auto& [name, size] : {std::pair<const char*, std::size_t>{"end_event_number", 4},
                                     {"end_impact_parameter", 8},
                                     {"end_empty", 1}}) {
      const Bytes one = load(name, k, size);
      out.ends.insert(out.ends.end(), one.begin(), one.end());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz_input::parse(data, size);
  if (!input) return 0;
  const std::vector<std::string>& quantities = input->quantities;
  const std::uint8_t flags = input->flags;
  const std::uint8_t* file = input->file;
  const std::size_t file_size = input->file_size;
  std::vector<std::string> fields;
  for (const std::string& name : quantities) {
    if (std::find(fields.begin(), fields.end(), name) == fields.end()) fields.push_back(name);
  }
  const bool interactions = (flags & kInteractions) != 0;

  auto expected = std::make_shared<Collector>(fields, interactions);
  bool expected_ok = true;
  vetch::WalkEnd expected_end;
  std::uint64_t expected_end_blocks = 0;
  try {
    const Source source(file, file_size, (flags & kPipe) != 0);
    vetch::BinaryReader reader(source.path(), quantities, expected);
    try {
      reader.read();
    } catch (const std::runtime_error&) {
      expected_ok = false;
    }
    expected_end = reader.walk_end();
    expected_end_blocks = reader.tally().end_blocks;
  } catch (const std::runtime_error&) {
    return 0;  // the file could not be opened
  } catch (const std::bad_alloc&) {
    return 0;  // a count the allocator cannot serve: no outcome to compare
  }

  vetch::columns::ChunkLimit limit;
  if (flags & kBlockLimit) limit.blocks = static_cast<std::uint64_t>(flags >> 5) + 1;
  if (flags & kByteLimit) limit.record_bytes = 64;
  auto read_columns = [&](bool events, vetch::Accessor* forward, Joined& got, vetch::WalkEnd& end,
                          std::uint64_t& end_blocks) {
    const Source source(file, file_size, (flags & kPipe) != 0);
    vetch::columns::ColumnReader reader(source.path(), quantities, fields,
                                        interactions ? vetch::columns::BlockKind::Interactions
                                                     : vetch::columns::BlockKind::Particles);
    reader.count_events(events);
    try {
      while (!reader.finished()) join(reader.read(limit, forward), fields, interactions, got);
    } catch (const std::runtime_error&) {
      end = reader.walk_end();
      end_blocks = reader.end_blocks();
      throw;
    }
    end = reader.walk_end();
    end_blocks = reader.end_blocks();
  };

  Joined got{std::vector<Bytes>(2 * fields.size()), {}, {}};
  auto forwarded = std::make_shared<Collector>(fields, interactions);
  bool got_ok = true;
  vetch::WalkEnd got_end;
  std::uint64_t got_end_blocks = 0;
  try {
    read_columns(false, (flags & kForward) ? forwarded.get() : nullptr, got, got_end,
                 got_end_blocks);
  } catch (const std::runtime_error&) {
    got_ok = false;
  } catch (const std::bad_alloc&) {
    return 0;
  }

  if (expected_ok != got_ok) __builtin_trap();
  // Where and why both walks stopped: what callers judge a file by. The bytes a cut
  // block still needed are compared where the file's size is known and the cut is in
  // a block (a pipe, and the header, are read in pieces of different sizes by the two
  // readers; a cut header is told without that number).
  if (got_end.stop != expected_end.stop || got_end.offset != expected_end.offset ||
      got_end.tag != expected_end.tag || got_end_blocks != expected_end_blocks) {
    __builtin_trap();
  }
  if (!expected_ok &&
      (got_end.block != expected_end.block ||
       (!(flags & kPipe) && got_end.block != 'h' && got_end.missing != expected_end.missing))) {
    __builtin_trap();
  }
  if (!expected_ok) return 0;
  if (!interactions) {
    // Chunks of whole events hold the same blocks, in the same order.
    Joined by_event{std::vector<Bytes>(2 * fields.size()), {}, {}};
    vetch::WalkEnd end;
    std::uint64_t end_blocks = 0;
    try {
      read_columns(true, nullptr, by_event, end, end_blocks);
    } catch (const std::runtime_error&) {
      __builtin_trap();
    } catch (const std::bad_alloc&) {
      return 0;
    }
    if (by_event.values != got.values || by_event.blocks != got.blocks ||
        by_event.ends != got.ends) {
      __builtin_trap();
    }
  }
  if (got.values != expected->values_ || got.blocks != expected->blocks_ ||
      (!interactions && got.ends != expected->ends_)) {
    __builtin_trap();
  }
  if ((flags & kForward) &&
      (forwarded->values_ != expected->values_ || forwarded->blocks_ != expected->blocks_ ||
       forwarded->ends_ != expected->ends_)) {
    __builtin_trap();
  }
  return 0;
}
