#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "access/accessor.hpp"
#include "columns/column_chunk.hpp"
#include "columns/file_source.hpp"
#include "io/byte_buffer.hpp"
#include "io/quantities.hpp"
#include "io/records.hpp"
#include "io/walk_end.hpp"

namespace vetch::columns {

// Which blocks' particles become columns: those of particle blocks (with the end
// blocks' values beside them) or the incoming and outgoing ones of interaction blocks.
enum class BlockKind { Particles, Interactions };

// Where a chunk ends: before the block of the reader's kind that would take it past
// either bound. A chunk holds at least one such block, whatever its size, unless
// `blocks` is 0: then it holds nothing.
struct ChunkLimit {
  std::uint64_t record_bytes = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t blocks = std::numeric_limits<std::uint64_t>::max();
};

// Decodes a particle file into columns, chunk by chunk, front to back: each record
// field that was asked for goes straight from a cache-sized piece of the file into
// its column; records of other blocks, and those before a chosen block, are
// skipped without being read. It can at the same time hand every block, whole, to
// an accessor, so that one read of a file feeds both columns and analyses.
//
// Errors are std::runtime_error messages that start with the file's path and name
// the byte offset of the block at fault; a failed reader refuses to go on. Where
// and why the walk stopped (a cut, a count beyond 64 bits, a byte that is no tag,
// the end) is kept as a WalkEnd of the same meaning as the block reader's, so
// that callers judge both readers' files alike.
class ColumnReader {
 public:
  // Throws std::runtime_error for a file that cannot be opened or an unknown
  // quantity, std::invalid_argument for a field not in the quantity list.
  ColumnReader(const std::string& path, std::vector<std::string> quantities,
               const std::vector<std::string>& fields, BlockKind kind);

  // Passes the next n blocks of the reader's kind (or events, see count_events),
  // and every block before them, without reading their records. Returns how many
  // it passed (fewer at the end).
  std::uint64_t skip_blocks(std::uint64_t n);

  // Count events instead of particle blocks: ChunkLimit::blocks, skip_blocks and a
  // chunk's first_block and blocks then count events, and a chunk holds whole
  // events. An event is a run of particle blocks of one event number that no end
  // block interrupts (an event written at several times has several). Interaction
  // blocks are always counted as blocks. Set before the first read.
  void count_events(bool on) noexcept { by_event_ = on; }

  // Decodes whole blocks up to the limit. With `forward`, every block read (of
  // either kind, end blocks too) and, first, the header also go to that accessor,
  // bound to this reader's layout; forwarding is refused after a skip.
  ColumnChunk read(const ChunkLimit& limit, Accessor* forward = nullptr);

  // Of consecutive particle blocks with one event number (one event written at
  // several times), hand on only the last to the `forward` accessor, as the block
  // reader does with ReadOptions::last_particle_block_per_event: a particle block
  // is held until the next block shows whether it was the last of its event (an
  // interaction block between two of them goes on first), across chunks. The
  // columns still get every block. Set before the first read.
  void forward_final_states(bool on) noexcept { final_states_ = on; }
  // Particle blocks held back from the forward accessor so far.
  std::uint64_t particle_blocks_held_back() const noexcept { return held_back_; }

  // Treat the block that starts at this offset, or any later one, as the end of
  // the file (the end of the last complete event of a cut file). Set before the
  // first read.
  void stop_at(std::uint64_t offset) noexcept { stop_at_ = offset; }
  // Where and why the walk stopped; NotStarted while it goes on.
  const WalkEnd& walk_end() const noexcept { return end_; }
  // End blocks met so far (skipped or read): the complete events before a cut.
  std::uint64_t end_blocks() const noexcept { return end_blocks_; }

  bool finished() const noexcept { return finished_; }
  // Blocks of the reader's kind read or passed so far (blocks, whatever count_events says).
  std::uint64_t blocks_passed() const noexcept { return blocks_passed_; }
  // Where the stream ended at a byte that is no block tag (its offset and value):
  // the format calls that the end, but the callers decide whether bytes were left.
  const std::optional<std::pair<std::uint64_t, std::uint8_t>>& stopped_at_unknown_tag()
      const noexcept {
    return unknown_tag_;
  }
  std::uint64_t record_size() const noexcept { return record_size_; }
  const std::string& path() const noexcept { return source_.path(); }

 private:
  struct FieldSlot {
    std::uint64_t offset;
    std::size_t size;
  };
  // A block whose tag and fixed part are read.
  struct BlockHead {
    char tag = 0;
    std::uint64_t start = 0;  // byte offset of the tag
    std::array<std::uint8_t, 36> fixed{};
  };

  void read_header(Accessor* forward);
  // Whether a block of the reader's kind starts a unit (always, counting blocks).
  bool starts_unit(const BlockHead& head) const noexcept;
  void note_event(const BlockHead& head) noexcept;
  bool next_head(BlockHead& head);
  std::uint64_t record_bytes(const BlockHead& head);
  void pass_block(const BlockHead& head, Accessor* forward);
  void forward_particle_block(Accessor* forward);
  void deliver_held(Accessor* forward);
  // The particle block read last (held, when final states are forwarded).
  const ParticleBlock& last_particle_block() const noexcept {
    return final_states_ ? held_ : particle_block_;
  }
  void decode_particles(const BlockHead& head, ColumnChunk& chunk, Accessor* forward);
  void decode_interaction(const BlockHead& head, ColumnChunk& chunk, Accessor* forward);
  // Why a run of interaction blocks in the bytes read ahead stopped: at a block that is
  // not for it (another tag, the chunk's limit, the offset to stop at), or where the
  // bytes held end inside the next block.
  enum class RunEnd { Block, NeedBytes };
  // Decodes the interaction blocks that follow, as long as each lies whole in the bytes
  // the source holds, reading more into it as they run out; what is left (a block of
  // another kind or larger than the buffer, the end of a chunk or of the file) goes
  // the block-by-block way. `bytes` is the chunk's record bytes so far.
  void decode_interaction_runs(const ChunkLimit& limit, ColumnChunk& chunk, std::uint64_t& bytes);
  RunEnd interaction_run(const ChunkLimit& limit, ColumnChunk& chunk, std::uint64_t& bytes);
  void finish_stores() noexcept;
  // Room in every field column of the chunk for this many records.
  void reserve_fields(ColumnChunk& chunk, std::uint64_t records);
  void columns_of_run(const std::uint8_t* data, ColumnChunk& chunk, std::uint64_t incoming,
                      std::uint64_t outgoing);
  void record_end(const BlockHead& head, ColumnChunk& chunk, Accessor* forward);
  void columns_from_source(std::uint64_t count, ColumnChunk& chunk, std::size_t first_column,
                           const BlockHead& head);
  void columns_from_bytes(const std::uint8_t* records, std::uint64_t count, ColumnChunk& chunk,
                          std::size_t first_column);
  void read_exactly(void* dst, std::uint64_t n, const BlockHead& head);
  void read_block_bytes(ByteBuffer& out, std::uint64_t n, const BlockHead& head);
  void skip_exactly(std::uint64_t n, const BlockHead& head);
  void check_fits(std::uint64_t n, const BlockHead& head);
  [[noreturn]] void cut_short(const BlockHead& head, std::uint64_t missing, bool shrank);
  bool lost_bytes() const;
  [[noreturn]] void count_overflow(const BlockHead& head);
  // A header text or a block's records beyond their bound (size_bounds.hpp).
  void check_bound(const BlockHead& head);
  [[noreturn]] void beyond_bound(const BlockHead& head, std::uint64_t claimed);
  void ended(WalkStop stop, std::uint64_t offset, std::uint8_t tag = 0);
  ColumnChunk new_chunk() const;

  FileSource source_;
  BlockKind kind_;
  std::vector<std::string> quantities_;
  std::shared_ptr<const Layout> layout_;
  std::shared_ptr<const Layout> binding_;  // see layout_binding
  std::uint64_t record_size_ = 0;
  std::vector<std::string> field_names_;
  std::vector<FieldSlot> fields_;
  // The interaction blocks of a run: where each starts in the bytes held, and its
  // incoming and outgoing records (a negative count as none). Kept between runs.
  struct RunBlock {
    std::size_t at;
    std::uint32_t incoming;
    std::uint32_t outgoing;
  };
  std::vector<RunBlock> run_;
  std::vector<std::size_t> incoming_at_;  // where the run's records start, by direction
  std::vector<std::size_t> outgoing_at_;
  bool stream_ = false;  // columns of the read under way are written past the caches
  std::vector<std::uint8_t*> column_out_;    // where columns_from_bytes writes each field
  std::unique_ptr<std::uint8_t[]> scratch_;  // uninitialised: always read into first
  std::size_t scratch_size_ = 0;
  ParticleBlock particle_block_;
  InteractionBlock interaction_block_;
  bool final_states_ = false;
  ParticleBlock held_;
  bool holding_ = false;
  std::uint64_t held_back_ = 0;
  std::optional<BlockHead> pending_;  // the head that ended the previous chunk
  // Particle blocks of the chunk still waiting for their end block: those of the last
  // event number read (an event's blocks, then its end block: the usual order, which
  // costs no lookup), and the others by event number.
  std::uint32_t open_event_ = 0;
  std::vector<std::uint64_t> open_blocks_;
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> awaiting_end_;
  bool header_read_ = false;
  bool skipped_ = false;
  bool finished_ = false;
  std::optional<std::pair<std::uint64_t, std::uint8_t>> unknown_tag_;
  bool failed_ = false;
  std::uint64_t blocks_passed_ = 0;
  std::uint64_t units_passed_ = 0;
  bool by_event_ = false;
  bool in_event_ = false;  // a particle block came after the last end block
  std::int32_t event_number_ = 0;
  std::uint64_t stop_at_ = std::numeric_limits<std::uint64_t>::max();
  WalkEnd end_;
  std::uint64_t end_blocks_ = 0;
  // Where the bytes of the read under way end: what a cut leaves missing is
  // counted up to there, as the block reader counts it.
  std::uint64_t request_end_ = 0;
};

}  // namespace vetch::columns
