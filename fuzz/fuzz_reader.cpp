// Reads arbitrary bytes as a particle file, with an arbitrary quantity list, and
// feeds every block to the real built-in analyses through a dispatching accessor,
// as a run does. Each block is first copied into a record of its exact size, so
// a record or field that reaches past the block is an ASan report rather than a
// silent read of a reused buffer's spare capacity. The fields that the accessor
// resolved are also read by the raw rule that every consumer relies on.
//
// Input: byte 0 = number of quantities (mod 16), byte 1 = flags, then one byte
// per quantity (an index into the sorted quantity names), then the file bytes.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/dispatching_accessor.hpp"
#include "analyses/builtin_analyses.hpp"
#include "analyses/histogram.hpp"
#include "analysis/registry.hpp"
#include "fuzz_input.hpp"
#include "io/binary_reader.hpp"
#include "io/bytes.hpp"
#include "io/quantities.hpp"

namespace {

using fuzz_input::Source;

using vetch::ByteBuffer;

enum Flags : std::uint8_t {
  kPipe = 1,                // read from a pipe: no known size, the decoder's unsized path
  kRebind = 2,              // a second reader with another layout takes the accessor first
  kDropRebinder = 4,        // ... and is destroyed before the first one reads
  kReadTwice = 8,           // a second read on the same reader after the first ends
  kSubset = 16,             // set_resolved_fields with a reordered subset before reading
  kStateBetweenReads = 32,  // the analyses report their state after each read, not only at the end
  kPassOver = 64  // the accessor reads no interaction particles: the reader passes over them
};

std::uint64_t g_sink = 0;

void sink_bits(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, std::min<std::size_t>(n, sizeof v));
  g_sink ^= v + 0x9e3779b97f4a7c15ULL + (g_sink << 6) + (g_sink >> 2);
}

// Holds the block's record bytes in an allocation of exactly their size.
class ExactBytes {
 public:
  explicit ExactBytes(const ByteBuffer& bytes)
      : size_(bytes.size()), data_(new std::uint8_t[bytes.size()]) {
    if (size_ != 0) std::memcpy(data_.get(), bytes.data(), size_);
  }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }

 private:
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> data_;
};

class TouchingAccessor final : public vetch::DispatchingAccessor {
 public:
  explicit TouchingAccessor(bool interaction_particles)
      : interaction_particles_(interaction_particles) {}

  bool reads_interaction_particles() const override { return interaction_particles_; }

  void on_header(const vetch::FileHeader& header) override {
    sink_bits(reinterpret_cast<const std::uint8_t*>(header.magic.data()), 4);
    for (const char c : header.text) g_sink += static_cast<unsigned char>(c);
    DispatchingAccessor::on_header(header);
  }

  void on_particle_block(const vetch::ParticleBlock& block) override {
    expect_size(block.particle_data, block.n_particles, block.record_size);
    // A copy's bytes are allocated to their exact size.
    const vetch::ParticleBlock exact = block;
    touch(ExactBytes(block.particle_data), block.n_particles, block.record_size);
    // The analyses may refuse a block whose records do not hold their fields
    // (that ends the read), but never read past it.
    DispatchingAccessor::on_particle_block(exact);
  }

  void on_interaction_block(const vetch::InteractionBlock& block) override {
    if (!interaction_particles_) {
      // Passed over: the counts come, the records do not.
      if (!block.incoming_data.empty() || !block.outgoing_data.empty()) __builtin_trap();
      g_sink += static_cast<std::uint64_t>(block.process);
      DispatchingAccessor::on_interaction_block(block);
      return;
    }
    const auto count = [](std::int32_t n) { return static_cast<std::uint64_t>(std::max(n, 0)); };
    expect_size(block.incoming_data, count(block.n_in), block.record_size);
    expect_size(block.outgoing_data, count(block.n_out), block.record_size);
    touch(ExactBytes(block.incoming_data), count(block.n_in), block.record_size);
    touch(ExactBytes(block.outgoing_data), count(block.n_out), block.record_size);
    g_sink += static_cast<std::uint64_t>(block.process);
    DispatchingAccessor::on_interaction_block(block);
  }

  void on_end_block(const vetch::EndBlock& block) override {
    sink_bits(reinterpret_cast<const std::uint8_t*>(&block.impact_parameter), 8);
    g_sink += block.event_number + (block.empty ? 1U : 0U);
    DispatchingAccessor::on_end_block(block);
  }

 private:
  // The decoder promises count * record_size bytes, exactly.
  static void expect_size(const ByteBuffer& bytes, std::uint64_t count, std::uint64_t record_size) {
    if (record_size != 0 && bytes.size() / record_size != count) __builtin_trap();
    if (bytes.size() % (record_size == 0 ? 1 : record_size) != 0) __builtin_trap();
    if (record_size == 0 && !bytes.empty()) __builtin_trap();
  }

  // The raw rule for reading a field: record i at i * record_size, the field at
  // its handle's offset, no check per read. The handles must fit the block's
  // records; a handle of another layout is the fault this looks for.
  void touch(const ExactBytes& bytes, std::uint64_t count, std::uint64_t record_size) {
    const auto& fields = resolved_fields();
    if (fields.empty()) return;
    for (const auto& [name, handle] : fields) {
      if (handle.offset + vetch::quantity_size(handle.type) > record_size) __builtin_trap();
    }
    const std::uint8_t* record = bytes.data();
    for (std::uint64_t i = 0; i < count; ++i, record += record_size) {
      for (const auto& [name, handle] : fields) {
        if (handle.type == vetch::QuantityType::Double) {
          histogram_.fill(vetch::load_f64(record + handle.offset), 0.5);
        } else {
          g_sink += static_cast<std::uint32_t>(vetch::load_i32(record + handle.offset));
        }
      }
    }
  }

  vetch::Histogram2D histogram_{0.0, 3.0, 30, -4.0, 4.0, 30};
  bool interaction_particles_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz_input::parse(data, size);
  if (!input) return 0;
  const std::vector<std::string>& quantities = input->quantities;
  const std::uint8_t flags = input->flags;
  const std::uint8_t* file = input->file;
  const std::size_t file_size = input->file_size;

  const Source source(file, file_size, (flags & kPipe) != 0);
  auto accessor = std::make_shared<TouchingAccessor>((flags & kPassOver) == 0);
  vetch::register_builtin_analyses();
  const std::vector<vetch::AnalysisPtr> analyses{
      vetch::AnalysisRegistry::instance().create("bulk"),
      vetch::AnalysisRegistry::instance().create("centrality")};
  for (const auto& analysis : analyses) accessor->register_analysis(analysis);
  const auto report_states = [&] {
    for (const auto& analysis : analyses) {
      const vetch::State state = dynamic_cast<const vetch::NativeAnalysis&>(*analysis).to_state();
      g_sink += static_cast<std::uint64_t>(state.at("n_events").as_int());
    }
  };
  try {
    vetch::BinaryReader reader(source.path(), quantities, accessor);
    if (flags & kSubset) {
      std::vector<std::string> subset(quantities.rbegin(), quantities.rend());
      subset.resize(subset.size() / 2);
      accessor->set_resolved_fields(subset);
    }
    std::unique_ptr<vetch::BinaryReader> rebinder;
    if (flags & kRebind) {
      // Another layout, whose offsets are wider than this file's records.
      std::vector<std::string> other{"pdg"};
      other.insert(other.end(), quantities.rbegin(), quantities.rend());
      other.emplace_back("perturbative_weight");
      rebinder = std::make_unique<vetch::BinaryReader>("/dev/null", other, accessor);
      if (flags & kDropRebinder) rebinder.reset();
    }
    reader.read();
    if (flags & kStateBetweenReads) report_states();
    if (flags & kReadTwice) reader.read();
  } catch (const std::runtime_error&) {
    // The reader's own failures: a cut-short file, an overflowing count.
  } catch (const std::bad_alloc&) {
    // A count that the allocator cannot serve (only without a known file size).
  }
  report_states();
  return 0;
}
