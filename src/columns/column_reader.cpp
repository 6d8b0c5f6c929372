#include "columns/column_reader.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "io/bytes.hpp"
#include "io/size_bounds.hpp"

namespace vetch::columns {

namespace {

// Records are decoded from pieces of about this size, which stay in the cache
// between the read that fills them and the passes that split them into columns.
constexpr std::uint64_t kPieceBytes = std::uint64_t{256} << 10;
// A piece is split into columns in tiles of about this size, which stay in the
// first-level cache while every field is taken from them: a field-by-field pass
// over a whole piece would fetch each record's lines once per field.
constexpr std::uint64_t kTileBytes = std::uint64_t{32} << 10;

constexpr std::size_t kParticleFixed = 12;
constexpr std::size_t kInteractionFixed = 36;
constexpr std::size_t kEndFixed = 17;

// Column positions after the record fields of a particle chunk.
enum ParticleColumn : std::size_t {
  kBlockEventNumber,
  kBlockParticles,
  kBlockOffsets,
  kBlockEndIndex,
  kEndEventNumber,
  kEndImpactParameter,
  kEndEmpty,
};
// Column positions before the record fields of an interaction chunk.
enum InteractionColumn : std::size_t {
  kNIn,
  kNOut,
  kRho,
  kSigma,
  kSigmaP,
  kProcess,
  kIncomingOffsets,
  kOutgoingOffsets,
  kInteractionFixedColumns,
};

// The values of an interaction block's fixed part, each copied as it stands into
// its own column: where it lies in the fixed part and how many bytes it has.
struct FixedValue {
  InteractionColumn column;
  std::size_t offset;
  std::size_t size;
};
constexpr FixedValue kInteractionValues[] = {
    {kNIn, 0, 4}, {kNOut, 4, 4}, {kRho, 8, 8}, {kSigma, 16, 8}, {kSigmaP, 24, 8}, {kProcess, 32, 4},
};

// Whether a chunk that holds `blocks` units and `bytes` bytes of records is full
// before a unit of `size` bytes: it always takes its first.
bool chunk_full(const ChunkLimit& limit, std::uint64_t blocks, std::uint64_t bytes,
                std::uint64_t size) {
  return blocks > 0 && (blocks >= limit.blocks ||
                        size > limit.record_bytes - std::min(bytes, limit.record_bytes));
}

std::size_t fixed_size(char tag) {
  switch (tag) {
    case 'p':
      return kParticleFixed;
    case 'i':
      return kInteractionFixed;
    default:
      return kEndFixed;
  }
}

const char* block_name(char tag) {
  switch (tag) {
    case 'p':
      return "particle block";
    case 'i':
      return "interaction block";
    case 'f':
      return "end block";
    default:
      return "header";
  }
}

std::uint64_t multiply(std::uint64_t count, std::uint64_t size, bool& overflow) {
  if (size != 0 && count > std::numeric_limits<std::uint64_t>::max() / size) overflow = true;
  return count * size;
}

template <std::size_t N>
void split_field(const std::uint8_t* records, std::uint64_t count, std::uint64_t record_size,
                 std::uint8_t* out) {
  for (std::uint64_t k = 0; k < count; ++k) {
    std::memcpy(out + k * N, records + k * record_size, N);
  }
}

// Columns of a read larger than the caches go to memory whatever happens to them:
// from this size on they are written past the caches (streaming stores), which
// spares the memory the read of each line before it is overwritten.
constexpr std::uint64_t kStreamBytes = std::uint64_t{64} << 20;

#if defined(__x86_64__)
constexpr bool kCanStream = true;
#else
constexpr bool kCanStream = false;
#endif

// split_field with streaming stores (plain ones where the processor has none).
template <std::size_t N>
void stream_field(const std::uint8_t* records, std::uint64_t count, std::uint64_t record_size,
                  std::uint8_t* out) {
#if defined(__x86_64__)
  for (std::uint64_t k = 0; k < count; ++k) {
    if constexpr (N == 8) {
      long long value;
      std::memcpy(&value, records + k * record_size, 8);
      _mm_stream_si64(reinterpret_cast<long long*>(out + k * 8), value);
    } else {
      static_assert(N == 4);
      int value;
      std::memcpy(&value, records + k * record_size, 4);
      _mm_stream_si32(reinterpret_cast<int*>(out + k * 4), value);
    }
  }
#else
  split_field<N>(records, count, record_size, out);
#endif
}

}  // namespace

ColumnReader::ColumnReader(const std::string& path, std::vector<std::string> quantities,
                           const std::vector<std::string>& fields, BlockKind kind)
    : source_(path), kind_(kind), quantities_(std::move(quantities)) {
  layout_ = std::make_shared<const Layout>(build_layout(quantities_));
  binding_ = layout_binding(layout_);
  record_size_ = record_size_of(quantities_);
  // Blocks handed on carry the layout, so that no accessor reads them with the
  // offsets of another one.
  particle_block_.layout = held_.layout = interaction_block_.layout = layout_;
  const QuantityTable& table = quantity_table();
  for (const std::string& name : fields) {
    const auto at = layout_->find(name);
    if (at == layout_->end()) {
      throw std::invalid_argument("Field " + name + " is not in the quantity list");
    }
    field_names_.push_back(name);
    fields_.push_back({at->second, static_cast<std::size_t>(quantity_size(table.at(name)))});
  }
}

ColumnChunk ColumnReader::new_chunk() const {
  ColumnChunk chunk;
  const QuantityTable& table = quantity_table();
  auto add_fields = [&](const std::string& prefix) {
    for (std::size_t j = 0; j < fields_.size(); ++j) {
      const bool is_double = table.at(field_names_[j]) == QuantityType::Double;
      chunk.columns.emplace_back(prefix + field_names_[j], is_double ? 'f' : 'i', fields_[j].size);
    }
  };
  auto& columns = chunk.columns;
  if (kind_ == BlockKind::Particles) {
    add_fields("");
    columns.emplace_back("block_event_number", 'i', 4);
    columns.emplace_back("block_n_particles", 'u', 4);
    columns.emplace_back("block_offsets", 'i', 8);
    columns.emplace_back("block_end_index", 'i', 8);
    columns.emplace_back("end_event_number", 'u', 4);
    columns.emplace_back("end_impact_parameter", 'f', 8);
    columns.emplace_back("end_empty", 'b', 1);
    columns[fields_.size() + kBlockOffsets].values.push(std::int64_t{0});
  } else {
    columns.emplace_back("n_in", 'i', 4);
    columns.emplace_back("n_out", 'i', 4);
    columns.emplace_back("rho", 'f', 8);
    columns.emplace_back("sigma", 'f', 8);
    columns.emplace_back("sigma_p", 'f', 8);
    columns.emplace_back("process", 'i', 4);
    columns.emplace_back("incoming_offsets", 'i', 8);
    columns.emplace_back("outgoing_offsets", 'i', 8);
    columns[kIncomingOffsets].values.push(std::int64_t{0});
    columns[kOutgoingOffsets].values.push(std::int64_t{0});
    add_fields("incoming:");
    add_fields("outgoing:");
  }
  return chunk;
}

// --- reading the stream --------------------------------------------------------------

void ColumnReader::ended(WalkStop stop, std::uint64_t offset, std::uint8_t tag) {
  end_.stop = stop;
  end_.offset = offset;
  end_.tag = tag;
}

void ColumnReader::cut_short(const BlockHead& head, std::uint64_t missing, bool shrank) {
  end_ =
      WalkEnd{WalkStop::Truncated, head.start, 0, head.tag == 0 ? 'h' : head.tag, missing, shrank};
  throw std::runtime_error(source_.path() + ": the file ends inside the " + block_name(head.tag) +
                           " that starts at byte " + std::to_string(head.start));
}

void ColumnReader::count_overflow(const BlockHead& head) {
  end_ = WalkEnd{WalkStop::Overflow, head.start, 0, head.tag, 0, false};
  throw std::runtime_error(source_.path() + ": the " + block_name(head.tag) +
                           " that starts at byte " + std::to_string(head.start) +
                           " counts more record bytes than 64 bits hold");
}

// Before anything is reserved or read for the block's records.
void ColumnReader::check_bound(const BlockHead& head) {
  if (head.tag != 'p' && head.tag != 'i') return;
  const std::uint64_t bytes = record_bytes(head);  // a count that overflows throws there
  // A claim beyond what a regular file holds is a cut file, refused when it is read.
  const auto left = source_.remaining();
  if (bytes <= kMaxBlockBytes || (left && bytes > *left)) return;
  const std::uint64_t records =
      head.tag == 'p'
          ? std::uint64_t{load_u32(head.fixed.data() + 8)}
          : static_cast<std::uint64_t>(std::max(load_i32(head.fixed.data()), 0)) +
                static_cast<std::uint64_t>(std::max(load_i32(head.fixed.data() + 4), 0));
  beyond_bound(head, records);
}

void ColumnReader::beyond_bound(const BlockHead& head, std::uint64_t claimed) {
  const char block = head.tag == 0 ? 'h' : head.tag;
  end_ = WalkEnd{WalkStop::TooLarge, head.start, 0, block, 0, false, claimed};
  throw SizeBeyondBound(block, claimed, block == 'h' ? 0 : record_size_);
}

// A read came short of bytes that the file's size at opening promised: it lost them.
bool ColumnReader::lost_bytes() const {
  const auto left = source_.remaining();
  return left && *left > 0;
}

void ColumnReader::read_exactly(void* dst, std::uint64_t n, const BlockHead& head) {
  const std::uint64_t from = source_.position();
  request_end_ = std::max(request_end_, from + n);
  if (source_.read(dst, static_cast<std::size_t>(n)) != n) {
    cut_short(head, request_end_ - source_.position(), lost_bytes());
  }
}

void ColumnReader::skip_exactly(std::uint64_t n, const BlockHead& head) {
  const std::uint64_t from = source_.position();
  request_end_ = std::max(request_end_, from + n);
  if (source_.skip(n) != n) cut_short(head, request_end_ - source_.position(), lost_bytes());
}

// Checked before any byte of a block's records is read or skipped: the whole
// request must fit the file (when its size is known) and memory's address range.
void ColumnReader::check_fits(std::uint64_t n, const BlockHead& head) {
  const std::uint64_t from = source_.position();
  request_end_ = std::max(request_end_, from + n);
  if (const auto left = source_.remaining(); left && n > *left) cut_short(head, n - *left, false);
  if (n > std::numeric_limits<std::size_t>::max()) count_overflow(head);
}

// Without a known file size (a pipe), the bytes are taken as they arrive, so that
// a corrupt count costs no more memory than the stream really delivers.
void ColumnReader::read_block_bytes(ByteBuffer& out, std::uint64_t n, const BlockHead& head) {
  check_fits(n, head);
  out.clear();
  std::uint64_t have = 0;
  while (have < n) {
    const std::uint64_t step = std::min(n - have, std::max<std::uint64_t>(have, kPieceBytes));
    out.resize(static_cast<std::size_t>(have + step));
    read_exactly(out.data() + have, step, head);
    have += step;
  }
}

void ColumnReader::read_header(Accessor* forward) {
  BlockHead head;  // tag 0: the header
  std::uint8_t fixed[12];
  read_exactly(fixed, sizeof fixed, head);
  const std::uint64_t text_length = load_u32(fixed + 8);
  if (const auto left = source_.remaining();
      text_length > kMaxHeaderText && !(left && text_length > *left)) {
    beyond_bound(head, text_length);
  }
  if (forward == nullptr) {
    skip_exactly(text_length, head);
  } else {
    FileHeader header;
    std::memcpy(header.magic.data(), fixed, 4);
    header.magic[4] = '\0';
    std::memcpy(&header.word1, fixed + 4, 2);
    std::memcpy(&header.word2, fixed + 6, 2);
    ByteBuffer text;
    read_block_bytes(text, text_length, head);
    header.text.assign(text.begin(), text.end());
    forward->set_layout(binding_);
    forward->set_resolved_fields(quantities_);
    forward->on_header(header);
  }
  header_read_ = true;
}

bool ColumnReader::next_head(BlockHead& head) {
  if (pending_) {
    head = *pending_;
    pending_.reset();
    return true;
  }
  head.start = source_.position();
  head.tag = 0;
  if (head.start >= stop_at_) {
    ended(WalkStop::Limit, head.start);
    return false;
  }
  char tag = 0;
  if (source_.read(&tag, 1) == 0) {
    // Bytes skipped may have gone since: that is a cut file, not its end.
    if (source_.ends_before_position()) {
      end_ = WalkEnd{WalkStop::Truncated, head.start, 0, 0, 0, true};
      throw std::runtime_error(source_.path() +
                               ": the file was cut short while it was read (at byte " +
                               std::to_string(head.start) + ")");
    }
    ended(WalkStop::Complete, head.start);
    return false;
  }
  if (tag != 'p' && tag != 'i' && tag != 'f') {  // the stream ends at any other byte
    unknown_tag_.emplace(head.start, static_cast<std::uint8_t>(tag));
    ended(WalkStop::UnknownTag, head.start, static_cast<std::uint8_t>(tag));
    return false;
  }
  head.tag = tag;
  read_exactly(head.fixed.data(), fixed_size(tag), head);
  if (tag == 'f') ++end_blocks_;
  check_bound(head);
  return true;
}

std::uint64_t ColumnReader::record_bytes(const BlockHead& head) {
  bool overflow = false;
  std::uint64_t bytes = 0;
  if (head.tag == 'p') {
    bytes = multiply(load_u32(head.fixed.data() + 8), record_size_, overflow);
  } else if (head.tag == 'i') {
    const auto n_in = static_cast<std::uint64_t>(std::max(load_i32(head.fixed.data()), 0));
    const auto n_out = static_cast<std::uint64_t>(std::max(load_i32(head.fixed.data() + 4), 0));
    bytes = multiply(n_in + n_out, record_size_, overflow);
  }
  if (overflow) count_overflow(head);
  return bytes;
}

bool ColumnReader::starts_unit(const BlockHead& head) const noexcept {
  if (!by_event_ || head.tag != 'p') return true;
  return !in_event_ || load_i32(head.fixed.data()) != event_number_;
}

void ColumnReader::note_event(const BlockHead& head) noexcept {
  if (head.tag == 'p') {
    in_event_ = true;
    event_number_ = load_i32(head.fixed.data());
  } else if (head.tag == 'f') {
    in_event_ = false;  // an end block closes the event, whatever number comes next
  }
}

std::uint64_t ColumnReader::skip_blocks(std::uint64_t n) {
  if (failed_) throw std::runtime_error(source_.path() + ": reading failed earlier");
  const char wanted = kind_ == BlockKind::Particles ? 'p' : 'i';
  std::uint64_t passed = 0;
  try {
    if (!header_read_) read_header(nullptr);
    skipped_ = true;
    BlockHead head;
    // Counting events, the walk goes on to the first block of the next one: the blocks
    // between (later states, end blocks) belong to the events passed.
    while (!finished_ && (by_event_ || passed < n)) {
      if (!next_head(head)) {
        finished_ = true;
        break;
      }
      if (head.tag == wanted && starts_unit(head)) {
        if (passed == n) {
          pending_ = head;
          break;
        }
        ++passed;
      }
      note_event(head);
      skip_exactly(record_bytes(head), head);
      if (head.tag == wanted) ++blocks_passed_;
    }
  } catch (...) {
    failed_ = true;
    throw;
  }
  units_passed_ += passed;
  return passed;
}

ColumnChunk ColumnReader::read(const ChunkLimit& limit, Accessor* forward) {
  if (failed_) throw std::runtime_error(source_.path() + ": reading failed earlier");
  if (forward != nullptr && skipped_) {
    throw std::logic_error("ColumnReader::read: cannot hand blocks on after skipping some");
  }
  ColumnChunk chunk = new_chunk();
  chunk.first_block = units_passed_;
  if (limit.blocks == 0) return chunk;
  const char wanted = kind_ == BlockKind::Particles ? 'p' : 'i';
  try {
    if (!header_read_) read_header(forward);
    chunk.start_offset = pending_ ? pending_->start : source_.position();
    std::uint64_t bytes = 0;
    BlockHead head;
    awaiting_end_.clear();
    open_blocks_.clear();
    // Runs of interaction blocks are decoded straight from the bytes read ahead; a
    // record size of 0 (no quantities) leaves every block to the way below.
    const bool runs = wanted == 'i' && forward == nullptr && record_size_ != 0;
    // A read of a large file that no bound of blocks cuts short: its columns are
    // larger than the caches, and written with streaming stores.
    const auto left = source_.remaining();
    const bool large = left && limit.blocks == ChunkLimit{}.blocks &&
                       std::min(*left, limit.record_bytes) >= kStreamBytes;
    stream_ = kCanStream && large;
    // Its field columns hold at most as many items as the bytes to read hold records.
    if (large && record_size_ != 0) {
      reserve_fields(chunk, std::min(*left, limit.record_bytes) / record_size_);
    }
    while (!finished_) {
      if (runs && !pending_) decode_interaction_runs(limit, chunk, bytes);
      if (!next_head(head)) {
        finished_ = true;
        if (forward != nullptr) deliver_held(forward);
        break;
      }
      if (head.tag == wanted) {
        // A chunk ends only where a unit (a block, or an event) starts.
        const bool starts = starts_unit(head);
        const std::uint64_t size = record_bytes(head);
        if (starts && chunk_full(limit, chunk.blocks, bytes, size)) {
          pending_ = head;
          break;
        }
        bytes += size;
        note_event(head);
        if (wanted == 'p') {
          decode_particles(head, chunk, forward);
        } else {
          decode_interaction(head, chunk, forward);
        }
        if (starts) {
          ++chunk.blocks;
          ++units_passed_;
        }
        ++blocks_passed_;
      } else if (head.tag == 'f' && kind_ == BlockKind::Particles) {
        note_event(head);
        record_end(head, chunk, forward);
      } else {
        note_event(head);
        pass_block(head, forward);
      }
    }
    chunk.end_offset = pending_ ? pending_->start : source_.position();
    finish_stores();
  } catch (...) {
    finish_stores();
    failed_ = true;
    throw;
  }
  return chunk;
}

// --- blocks whose records are not wanted ---------------------------------------------

void ColumnReader::pass_block(const BlockHead& head, Accessor* forward) {
  const std::uint64_t bytes = record_bytes(head);
  if (forward == nullptr) {
    skip_exactly(bytes, head);
    return;
  }
  const std::uint8_t* fixed = head.fixed.data();
  if (head.tag == 'p') {
    ParticleBlock& block = particle_block_;
    block.event_number = load_i32(fixed);
    std::memcpy(block.extra_word.data(), fixed + 4, 4);
    block.n_particles = load_u32(fixed + 8);
    block.record_size = record_size_;
    read_block_bytes(block.particle_data, bytes, head);
    forward_particle_block(forward);
  } else if (head.tag == 'i') {
    InteractionBlock& block = interaction_block_;
    block.n_in = load_i32(fixed);
    block.n_out = load_i32(fixed + 4);
    block.rho = load_f64(fixed + 8);
    block.sigma = load_f64(fixed + 16);
    block.sigma_p = load_f64(fixed + 24);
    block.process = load_i32(fixed + 32);
    block.record_size = record_size_;
    check_fits(bytes, head);  // both parts at once, as the block reader checks them
    const std::uint64_t incoming =
        static_cast<std::uint64_t>(std::max(block.n_in, 0)) * record_size_;
    read_block_bytes(block.incoming_data, incoming, head);
    read_block_bytes(block.outgoing_data, bytes - incoming, head);
    forward->on_interaction_block(block);
  } else {
    EndBlock block;
    block.event_number = load_u32(fixed);
    std::memcpy(block.extra_word.data(), fixed + 4, 4);
    block.impact_parameter = load_f64(fixed + 8);
    block.empty = fixed[16] != 0;
    deliver_held(forward);
    forward->on_end_block(block);
  }
}

void ColumnReader::forward_particle_block(Accessor* forward) {
  if (!final_states_) {
    forward->on_particle_block(particle_block_);
    return;
  }
  if (holding_ && held_.event_number == particle_block_.event_number) {
    ++held_back_;  // an earlier state of the same event
  } else {
    deliver_held(forward);
  }
  std::swap(held_, particle_block_);
  holding_ = true;
}

void ColumnReader::deliver_held(Accessor* forward) {
  if (!holding_) return;
  holding_ = false;
  forward->on_particle_block(held_);
}

// --- records into columns ------------------------------------------------------------

void ColumnReader::columns_from_bytes(const std::uint8_t* records, std::uint64_t count,
                                      ColumnChunk& chunk, std::size_t first_column) {
  // No records (`records` may be null), or no field (the records may have no bytes).
  if (count == 0 || fields_.empty()) return;
  const std::size_t fields = fields_.size();
  column_out_.resize(fields);
  for (std::size_t j = 0; j < fields; ++j) {
    column_out_[j] = chunk.columns[first_column + j].values.extend(static_cast<std::size_t>(count));
  }
  const std::uint64_t per_tile = std::max<std::uint64_t>(1, kTileBytes / record_size_);
  for (std::uint64_t first = 0; first < count; first += per_tile) {
    const std::uint64_t n = std::min(per_tile, count - first);
    const std::uint8_t* const tile = records + first * record_size_;
    for (std::size_t j = 0; j < fields; ++j) {
      const std::uint8_t* in = tile + fields_[j].offset;
      const bool wide = fields_[j].size == 8;
      std::uint8_t* out = column_out_[j] + (wide ? 8 : 4) * first;
      if (stream_) {
        (wide ? stream_field<8> : stream_field<4>)(in, n, record_size_, out);
      } else {
        (wide ? split_field<8> : split_field<4>)(in, n, record_size_, out);
      }
    }
  }
}

void ColumnReader::reserve_fields(ColumnChunk& chunk, std::uint64_t records) {
  const auto n = static_cast<std::size_t>(
      std::min<std::uint64_t>(records, std::numeric_limits<std::size_t>::max()));
  const std::size_t first =
      kind_ == BlockKind::Particles ? std::size_t{0} : std::size_t{kInteractionFixedColumns};
  const std::size_t columns = kind_ == BlockKind::Particles ? fields_.size() : 2 * fields_.size();
  for (std::size_t j = first; j < first + columns; ++j) chunk.columns[j].values.reserve(n);
}

// Streaming stores are ordered with the stores after them (and seen by other
// threads) only after a fence: the chunk's columns are complete when read returns.
void ColumnReader::finish_stores() noexcept {
#if defined(__x86_64__)
  if (stream_) _mm_sfence();
#endif
  stream_ = false;
}

void ColumnReader::columns_from_source(std::uint64_t count, ColumnChunk& chunk,
                                       std::size_t first_column, const BlockHead& head) {
  const std::uint64_t bytes = count * record_size_;  // checked by record_bytes
  check_fits(bytes, head);
  if (fields_.empty() || bytes == 0) {
    skip_exactly(bytes, head);
    return;
  }
  const std::uint64_t per_piece = std::max<std::uint64_t>(1, kPieceBytes / record_size_);
  const std::size_t piece_bytes = static_cast<std::size_t>(per_piece * record_size_);
  if (scratch_size_ < piece_bytes) {
    scratch_.reset(new std::uint8_t[piece_bytes]);
    scratch_size_ = piece_bytes;
  }
  for (std::uint64_t done = 0; done < count;) {
    const std::uint64_t n = std::min(per_piece, count - done);
    read_exactly(scratch_.get(), n * record_size_, head);
    columns_from_bytes(scratch_.get(), n, chunk, first_column);
    done += n;
  }
}

void ColumnReader::decode_particles(const BlockHead& head, ColumnChunk& chunk, Accessor* forward) {
  const std::size_t base = fields_.size();
  const std::uint32_t count = load_u32(head.fixed.data() + 8);
  auto& columns = chunk.columns;
  if (forward != nullptr) {
    pass_block(head, forward);
    columns_from_bytes(last_particle_block().particle_data.data(), count, chunk, 0);
  } else {
    columns_from_source(count, chunk, 0, head);
  }
  const auto previous = load<std::int64_t>(columns[base + kBlockOffsets].values.data() +
                                           8 * (columns[base + kBlockOffsets].values.size() - 1));
  const std::uint32_t event = load_u32(head.fixed.data());
  const std::uint64_t index = columns[base + kBlockEventNumber].values.size();  // in the chunk
  columns[base + kBlockEventNumber].values.push(static_cast<std::int32_t>(event));
  columns[base + kBlockParticles].values.push(count);
  columns[base + kBlockOffsets].values.push(previous + std::int64_t{count});
  columns[base + kBlockEndIndex].values.push(std::int64_t{-1});
  if (!open_blocks_.empty() && event != open_event_) {
    // Another event before the end block of the last: its blocks wait by number.
    std::vector<std::uint64_t>& waiting = awaiting_end_[open_event_];
    waiting.insert(waiting.end(), open_blocks_.begin(), open_blocks_.end());
    open_blocks_.clear();
  }
  open_event_ = event;
  open_blocks_.push_back(index);
}

void ColumnReader::record_end(const BlockHead& head, ColumnChunk& chunk, Accessor* forward) {
  if (forward != nullptr) pass_block(head, forward);
  const std::size_t base = fields_.size();
  auto& columns = chunk.columns;
  const std::uint8_t* fixed = head.fixed.data();
  const std::uint32_t event = load_u32(fixed);
  const auto index = static_cast<std::int64_t>(columns[base + kEndEventNumber].values.size());
  columns[base + kEndEventNumber].values.push(event);
  columns[base + kEndImpactParameter].values.push(load_f64(fixed + 8));
  columns[base + kEndEmpty].values.push(static_cast<std::uint8_t>(fixed[16] != 0));
  // The end block closes the particle blocks of its event that came before it.
  std::uint8_t* ends = columns[base + kBlockEndIndex].values.data();
  if (!open_blocks_.empty() && open_event_ == event) {
    for (const std::uint64_t block : open_blocks_) std::memcpy(ends + 8 * block, &index, 8);
    open_blocks_.clear();
  }
  if (awaiting_end_.empty()) return;
  if (const auto waiting = awaiting_end_.find(event); waiting != awaiting_end_.end()) {
    for (const std::uint64_t block : waiting->second) std::memcpy(ends + 8 * block, &index, 8);
    awaiting_end_.erase(waiting);
  }
}

void ColumnReader::decode_interaction(const BlockHead& head, ColumnChunk& chunk,
                                      Accessor* forward) {
  const std::uint8_t* fixed = head.fixed.data();
  const std::int32_t n_in = load_i32(fixed);
  const std::int32_t n_out = load_i32(fixed + 4);
  const auto incoming = static_cast<std::uint64_t>(std::max(n_in, 0));
  const auto outgoing = static_cast<std::uint64_t>(std::max(n_out, 0));
  const std::size_t in_fields = kInteractionFixedColumns;
  const std::size_t out_fields = kInteractionFixedColumns + fields_.size();
  if (forward != nullptr) {
    pass_block(head, forward);
    columns_from_bytes(interaction_block_.incoming_data.data(), incoming, chunk, in_fields);
    columns_from_bytes(interaction_block_.outgoing_data.data(), outgoing, chunk, out_fields);
  } else {
    check_fits(record_bytes(head), head);
    columns_from_source(incoming, chunk, in_fields, head);
    columns_from_source(outgoing, chunk, out_fields, head);
  }
  auto& columns = chunk.columns;
  for (const FixedValue& value : kInteractionValues) {
    std::memcpy(columns[value.column].values.extend(1), fixed + value.offset, value.size);
  }
  for (const auto& [column, added] :
       {std::pair{kIncomingOffsets, incoming}, std::pair{kOutgoingOffsets, outgoing}}) {
    ColumnBuffer& offsets = columns[column].values;
    const auto previous = load<std::int64_t>(offsets.data() + 8 * (offsets.size() - 1));
    offsets.push(previous + static_cast<std::int64_t>(added));
  }
}

// --- runs of interaction blocks in the bytes read ahead ------------------------------

void ColumnReader::decode_interaction_runs(const ChunkLimit& limit, ColumnChunk& chunk,
                                           std::uint64_t& bytes) {
  while (interaction_run(limit, chunk, bytes) == RunEnd::NeedBytes) {
    const std::size_t held = source_.held();
    // A block larger than the buffer, or the end of the file: block by block.
    if (held == FileSource::kBufferSize || source_.refill() == held) return;
  }
}

ColumnReader::RunEnd ColumnReader::interaction_run(const ChunkLimit& limit, ColumnChunk& chunk,
                                                   std::uint64_t& bytes) {
  const std::uint8_t* const data = source_.held_data();
  std::size_t size = source_.held();
  // Only bytes within the file's size at opening, as check_fits counts them.
  if (const auto left = source_.remaining(); left && *left < size) {
    size = static_cast<std::size_t>(*left);
  }
  const std::uint64_t start = source_.position();
  constexpr std::size_t kHead = 1 + kInteractionFixed;
  // Each block's records lie within the bytes held, at most a buffer's: within
  // kMaxBlockBytes (check_bound has nothing to refuse) and far from any overflow.
  static_assert(FileSource::kBufferSize <= kMaxBlockBytes);
  run_.clear();
  std::uint64_t incoming = 0;
  std::uint64_t outgoing = 0;
  std::size_t pos = 0;
  RunEnd why = RunEnd::Block;
  for (;;) {
    if (size - pos < kHead) {
      why = RunEnd::NeedBytes;
      break;
    }
    if (data[pos] != 'i' || start + pos >= stop_at_) break;
    const std::uint8_t* const fixed = data + pos + 1;
    const auto n_in = static_cast<std::uint32_t>(std::max(load_i32(fixed), 0));
    const auto n_out = static_cast<std::uint32_t>(std::max(load_i32(fixed + 4), 0));
    const std::uint64_t records = std::uint64_t{n_in} + n_out;
    if (records > (size - pos - kHead) / record_size_) {
      why = RunEnd::NeedBytes;
      break;
    }
    const std::uint64_t block_bytes = records * record_size_;
    // The chunk's limits, as read() applies them to a block read on its own.
    if (chunk_full(limit, chunk.blocks + run_.size(), bytes, block_bytes)) break;
    bytes += block_bytes;
    run_.push_back(RunBlock{pos, n_in, n_out});
    incoming += n_in;
    outgoing += n_out;
    pos += kHead + static_cast<std::size_t>(block_bytes);
  }
  if (!run_.empty()) {
    columns_of_run(data, chunk, incoming, outgoing);
    source_.consume(pos);
    chunk.blocks += run_.size();
    units_passed_ += run_.size();
    blocks_passed_ += run_.size();
  }
  return why;
}

namespace {

// One value of `size` bytes at `offset` from the start of each block of a run.
template <class Blocks>
void scalar_column(const std::uint8_t* data, const Blocks& blocks, std::size_t offset,
                   std::size_t size, std::uint8_t* out) {
  for (const auto& block : blocks) {
    std::memcpy(out, data + block.at + offset, size);
    out += size;
  }
}

// The field of N bytes at `field` of each record that starts at one of `at`.
template <std::size_t N>
void gather_field(const std::uint8_t* field, const std::vector<std::size_t>& at,
                  std::uint8_t* out) {
  for (const std::size_t record : at) {
    std::memcpy(out, field + record, N);
    out += N;
  }
}

}  // namespace

// Every column grows once for the whole run; each is then filled in one pass over the
// run's blocks, which stay in the cache.
void ColumnReader::columns_of_run(const std::uint8_t* data, ColumnChunk& chunk,
                                  std::uint64_t incoming, std::uint64_t outgoing) {
  auto& columns = chunk.columns;
  const std::size_t n = run_.size();
  const auto grow = [&](std::size_t column, std::uint64_t items) {
    return columns[column].values.extend(static_cast<std::size_t>(items));
  };
  // The fixed part of a block starts one byte after its tag.
  for (const FixedValue& value : kInteractionValues) {
    scalar_column(data, run_, 1 + value.offset, value.size, grow(value.column, n));
  }
  for (const std::size_t column : {kIncomingOffsets, kOutgoingOffsets}) {
    ColumnBuffer& offsets = columns[column].values;
    auto total = load<std::int64_t>(offsets.data() + 8 * (offsets.size() - 1));
    std::uint8_t* out = offsets.extend(n);
    for (std::size_t b = 0; b < n; ++b) {
      total += column == kIncomingOffsets ? run_[b].incoming : run_[b].outgoing;
      std::memcpy(out + 8 * b, &total, 8);
    }
  }
  // Where each record of the run starts, of either direction, in file order: the
  // columns of every field are then one plain loop each.
  constexpr std::size_t kRecords = 1 + kInteractionFixed;
  incoming_at_.resize(static_cast<std::size_t>(incoming));
  outgoing_at_.resize(static_cast<std::size_t>(outgoing));
  std::size_t* in_at = incoming_at_.data();
  std::size_t* out_at = outgoing_at_.data();
  for (const RunBlock& block : run_) {
    std::size_t at = block.at + kRecords;
    for (std::uint32_t k = 0; k < block.incoming; ++k, at += record_size_) *in_at++ = at;
    for (std::uint32_t k = 0; k < block.outgoing; ++k, at += record_size_) *out_at++ = at;
  }
  const std::size_t fields = fields_.size();
  for (std::size_t j = 0; j < fields; ++j) {
    const std::uint8_t* const field = data + fields_[j].offset;
    std::uint8_t* const in_out = grow(kInteractionFixedColumns + j, incoming);
    std::uint8_t* const out_out = grow(kInteractionFixedColumns + fields + j, outgoing);
    if (fields_[j].size == 8) {
      gather_field<8>(field, incoming_at_, in_out);
      gather_field<8>(field, outgoing_at_, out_out);
    } else {
      gather_field<4>(field, incoming_at_, in_out);
      gather_field<4>(field, outgoing_at_, out_out);
    }
  }
}

}  // namespace vetch::columns
