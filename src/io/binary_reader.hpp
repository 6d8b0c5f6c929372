#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/accessor.hpp"
#include "io/block_tally.hpp"
#include "io/input_file.hpp"
#include "io/quantities.hpp"
#include "io/records.hpp"
#include "io/value_check.hpp"
#include "io/walk_end.hpp"

namespace vetch {

// How a read walks the file, beyond the plain walk of every block.
struct ReadOptions {
  // Stop where a tag is due at this offset or later, as if the file ended there.
  std::uint64_t stop_at = std::numeric_limits<std::uint64_t>::max();
  // Of consecutive particle blocks with one event number (one event written at
  // several times), deliver only the last: the event's final state. A particle
  // block is held until the next block shows whether it was the last, so an
  // interaction block between two of them arrives before the one delivered.
  bool last_particle_block_per_event = false;
  // Judge the first particles against the quantity list as they are read; a
  // read whose sample does not fit stops with ValuesDoNotFit before it hands on
  // the block that completed the sample.
  std::shared_ptr<const ValueCheck> value_check;
};

// Walks one particle file once, decoding the header and every block and handing
// each to its accessor in file order.
//
// Threads: a reader may be handed between threads, but reads one file at a
// time: a second `read` while one runs (from another thread, or from one of its
// own callbacks) is refused. A read claims its accessor for its whole duration
// (AccessorUse): another reader that reads with it, or is constructed with it,
// meanwhile is refused, so two readers running together need an accessor each.
class BinaryReader {
 public:
  BinaryReader(const std::string& filename, std::vector<std::string> quantities,
               std::shared_ptr<Accessor> accessor);
  ~BinaryReader();
  BinaryReader(const BinaryReader&) = delete;
  BinaryReader& operator=(const BinaryReader&) = delete;

  // Walks the file. When the walk reaches the end of the file or fails in the
  // file's bytes, the file is closed (a later read fails at once); after an
  // unknown tag or a failing callback it stays open where the walk stopped.
  void read();

  std::uint64_t record_size() const noexcept { return record_size_; }

  void set_options(const ReadOptions& options) noexcept { options_ = options; }
  // See InputFile::set_interruption_check.
  void set_interruption_check(std::function<void()> check) {
    file_.set_interruption_check(std::move(check));
  }
  // Where and why the last read stopped, and what it met on the way.
  const WalkEnd& walk_end() const noexcept { return end_; }
  const BlockTally& tally() const noexcept { return tally_; }
  // Particle blocks held back by `last_particle_block_per_event`.
  std::uint64_t particle_blocks_skipped() const noexcept { return skipped_; }

 private:
  void walk();
  void on_particle_block();
  void deliver_held_particle_block();
  void stop(WalkStop why, std::uint64_t offset, std::uint8_t tag = 0);

  InputFile file_;
  std::uint64_t record_size_ = 0;
  std::shared_ptr<Accessor> accessor_;
  std::shared_ptr<const Layout> layout_;
  std::shared_ptr<const Layout> binding_;  // see layout_binding
  std::vector<std::string> quantities_;
  // Scratch records whose byte buffers keep their capacity from block to block.
  // They are why `read` refuses to be re-entered from one of its own callbacks:
  // a nested read would overwrite the block that the outer one is delivering.
  ParticleBlock particle_block_;
  InteractionBlock interaction_block_;
  EndBlock end_block_;
  std::atomic<bool> reading_{false};

  ReadOptions options_;
  // The particle block held back until the next block shows whether it was the
  // last of its event.
  ParticleBlock held_particle_block_;
  bool holding_ = false;
  std::uint64_t skipped_ = 0;
  std::optional<ValueSample> sample_;
  WalkEnd end_;
  BlockTally tally_;
  char current_block_ = 'h';
  std::uint64_t current_offset_ = 0;
};

}  // namespace vetch
