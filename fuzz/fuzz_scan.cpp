// The walk that seeks over the records (scan_file) and the reader that decodes
// every block must agree on any bytes: where they stop, why, and what they
// counted. The read options (last particle block per event, a stop offset)
// must deliver every block exactly once or skip it on purpose.
//
// Input: the number of quantities (mod 16), a flags byte (unused, kept so that
// the reader's seeds serve here too), one byte per quantity, then the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/accessor.hpp"
#include "fuzz_input.hpp"
#include "io/binary_reader.hpp"
#include "io/quantities.hpp"
#include "io/scan.hpp"

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

class MemoryFile {
 public:
  MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(::memfd_create("fuzz_scan", 0)) {
    require(fd_ >= 0);
    if (size != 0) require(::write(fd_, data, size) == static_cast<ssize_t>(size));
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  const std::string& path() const noexcept { return path_; }

 private:
  int fd_;
  std::string path_;
};

struct Counter : vetch::Accessor {
  std::uint64_t particle_blocks = 0;
  std::uint64_t end_blocks = 0;
  void on_particle_block(const vetch::ParticleBlock&) override { ++particle_blocks; }
  void on_end_block(const vetch::EndBlock&) override { ++end_blocks; }
};

bool failed(vetch::WalkStop stop) {
  return stop == vetch::WalkStop::Truncated || stop == vetch::WalkStop::Overflow;
}

struct Read {
  vetch::WalkEnd end;
  vetch::BlockTally tally;
  std::uint64_t skipped = 0;
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
};

Read read(const std::string& path, const std::vector<std::string>& quantities,
          const vetch::ReadOptions& options) {
  Read out;
  vetch::BinaryReader reader(path, quantities, out.counter);
  reader.set_options(options);
  try {
    reader.read();
  } catch (const std::runtime_error&) {
    require(failed(reader.walk_end().stop));
  } catch (const std::bad_alloc&) {
    require(false);  // a regular file: every size is checked against it first
  }
  out.end = reader.walk_end();
  out.tally = reader.tally();
  out.skipped = reader.particle_blocks_skipped();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_input::Input input;
  if (!fuzz_input::parse(data, size, input)) return 0;
  const std::vector<std::string>& quantities = input.quantities;
  const MemoryFile file(input.file, input.file_size);
  const std::uint64_t record_size = vetch::record_size_of(quantities);

  const vetch::ScanResult scan = vetch::scan_file(file.path(), record_size);
  const Read whole = read(file.path(), quantities, vetch::ReadOptions{});

  // Where and why.
  require(failed(scan.end.stop) == failed(whole.end.stop));
  if (!failed(scan.end.stop)) require(scan.end.stop == whole.end.stop);
  require(scan.end.offset == whole.end.offset);
  if (scan.end.stop == vetch::WalkStop::UnknownTag) require(scan.end.tag == whole.end.tag);
  if (failed(scan.end.stop)) require(scan.end.block == whole.end.block);
  // (Inside the header the reader stops at its first short field; the walk counts to 12.)
  if (scan.end.stop == vetch::WalkStop::Truncated && whole.end.stop == vetch::WalkStop::Truncated &&
      scan.end.block != 'h') {
    require(scan.end.missing == whole.end.missing);
  }
  // What was met on the way.
  const vetch::BlockTally& a = scan.tally;
  const vetch::BlockTally& b = whole.tally;
  require(a.particle_blocks == b.particle_blocks && a.interaction_blocks == b.interaction_blocks);
  require(a.end_blocks == b.end_blocks && a.particles == b.particles);
  require(a.incoming == b.incoming && a.outgoing == b.outgoing);
  require(a.events() == b.events() && a.complete_events_end == b.complete_events_end);
  require(a.max_particle_blocks_per_event == b.max_particle_blocks_per_event);
  require(a.has_header == b.has_header);
  if (a.has_header) require(a.text_length == b.text_length && a.text_preview == b.text_preview);
  require(whole.counter->particle_blocks == b.particle_blocks);

  // Only the last particle block of each event: every block delivered or skipped.
  vetch::ReadOptions last;
  last.last_particle_block_per_event = true;
  const Read final_states = read(file.path(), quantities, last);
  require(final_states.end.stop == whole.end.stop);
  if (!failed(whole.end.stop)) {
    require(final_states.counter->particle_blocks + final_states.skipped == b.particle_blocks);
  }
  require(final_states.counter->end_blocks == whole.counter->end_blocks);

  // Up to the end of the last complete event: never a failure, every end block.
  if (a.end_blocks > 0) {
    vetch::ReadOptions complete;
    complete.stop_at = a.complete_events_end;
    const Read kept = read(file.path(), quantities, complete);
    require(!failed(kept.end.stop));
    require(kept.counter->end_blocks == a.end_blocks);
  }
  return 0;
}
