/*
 * Drives one pass over a particle file: read() claims the reader and its accessor, clears the
 * results of the previous pass and runs walk(), which decodes a block, tallies it and passes it to
 * the accessor. An exception is turned into a WalkEnd and then rethrown, so walk_end() and tally()
 * can be consulted after a failure too. With last_particle_block_per_event, particle blocks take a
 * detour through a one-block hold, which has to be emptied before the walk ends normally.
 */
#include "io/binary_reader.hpp"

#include <stdexcept>
#include <utility>

#include "io/decode.hpp"
#include "io/size_bounds.hpp"

namespace vetch {

BinaryReader::BinaryReader(const std::string& filename, std::vector<std::string> quantities,
                           std::shared_ptr<Accessor> accessor)
    : file_(filename), accessor_(std::move(accessor)), quantities_(std::move(quantities)) {
  if (!file_.is_open()) throw std::runtime_error("Could not open file: " + filename);
  layout_ = std::make_shared<const Layout>(build_layout(quantities_));
  binding_ = layout_binding(layout_);
  record_size_ = record_size_of(quantities_);
  if (!accessor_) throw std::runtime_error("An accessor is needed!");
  particle_block_.layout = interaction_block_.layout = layout_;
  // A local claim: it covers the two calls that bind the accessor and ends with the constructor,
  // so constructing a reader does not reserve the accessor until its read.
  const AccessorUse binding(*accessor_, AccessorUse::Kind::Exclusive,
                            "BinaryReader: the accessor is in use by a read; readers that run "
                            "at the same time need an accessor each");
  accessor_->set_layout(binding_);
  accessor_->set_resolved_fields(quantities_);
}

// The accessor observes the binding weakly, so it becomes unbound by itself when
// the binding goes with the reader (the layout itself stays with kept blocks).
BinaryReader::~BinaryReader() = default;

void BinaryReader::read() {
  // Checked and set in one step: the bindings call this without the interpreter
  // lock, so two threads may arrive here together.
  if (reading_.exchange(true)) {
    throw std::runtime_error("BinaryReader::read: this reader is already reading");
  }
  // Clears the flag on every way out, exceptions included. It is set up after the check above, so
  // a refused call cannot clear the flag of the read that is running.
  struct ReadingFlag {
    std::atomic<bool>& flag;
    ~ReadingFlag() { flag = false; }
  } reading{reading_};
  const AccessorUse use(*accessor_, AccessorUse::Kind::Exclusive,
                        "BinaryReader::read: the accessor is in use by another read; readers "
                        "that run at the same time need an accessor each");
  // A later reader may have re-bound the accessor; its consumers must see this
  // reader's offsets, never another layout's.
  if (!accessor_->is_bound_to(layout_.get())) {
    accessor_->set_layout(binding_);
    accessor_->set_resolved_fields(quantities_);
  }
  // Reset before the walk because the handlers below take NotStarted to mean that no stop has been
  // recorded yet.
  end_ = WalkEnd{};
  tally_ = BlockTally{};
  skipped_ = 0;
  holding_ = false;
  try {
    walk();
  } catch (const SizeBeyondBound& error) {
    end_ =
        WalkEnd{WalkStop::TooLarge, current_offset_, 0, current_block_, 0, false, error.claimed()};
    tally_.finish();
    file_.close();
    throw;
  } catch (const std::runtime_error& error) {
    // The file's own bytes failed (the file, not a callback, is the cause when
    // it is left failed): nothing more can be read from it.
    if (file_.failed() && end_.stop == WalkStop::NotStarted) {
      const bool overflow = std::string(error.what()).rfind("overflow: ", 0) == 0;
      end_ = WalkEnd{overflow ? WalkStop::Overflow : WalkStop::Truncated,
                     current_offset_,
                     0,
                     current_block_,
                     file_.missing(),
                     file_.shrank()};
      tally_.finish();
      file_.close();
    } else if (end_.stop == WalkStop::NotStarted) {
      stop(WalkStop::Interrupted, current_offset_);
    }
    throw;
  } catch (...) {
    // Anything else thrown, such as a callback's own exception type, still leaves a recorded stop
    // and a closed tally.
    if (end_.stop == WalkStop::NotStarted) stop(WalkStop::Interrupted, current_offset_);
    throw;
  }
}

void BinaryReader::stop(WalkStop why, std::uint64_t offset, std::uint8_t tag) {
  // The block kind is kept only for an interruption. The other stops made here fall where a tag is
  // due, when current_block_ may still name the block before.
  const char block = why == WalkStop::Interrupted ? current_block_ : 0;
  end_ = WalkEnd{why, offset, tag, block, 0, file_.shrank()};
  tally_.finish();
}

void BinaryReader::walk() {
  current_block_ = 'h';
  current_offset_ = file_.position();
  const FileHeader header = read_header(file_);
  tally_.on_header(header, file_.position() - current_offset_);
  accessor_->on_header(header);
  // A sample left from an earlier read must not carry over; the new one starts at the first tag,
  // just past the header.
  sample_.reset();
  if (options_.value_check)
    sample_.emplace(*options_.value_check, file_.position(), file_.remaining());
  for (;;) {
    // Taken before the tag is read, so a failure inside a block is reported at the block's start.
    current_offset_ = file_.position();
    // Tested only between blocks, so a block begun before the limit is read whole: with stop_at
    // 1000, a block from 900 to 1200 is delivered and the walk stops at 1200.
    if (current_offset_ >= options_.stop_at) {
      if (sample_) sample_->finish();
      deliver_held_particle_block();
      stop(WalkStop::Limit, current_offset_);
      return;
    }
    char tag = 0;
    if (!file_.read(&tag, 1)) {
      if (sample_) sample_->finish();
      deliver_held_particle_block();
      stop(WalkStop::Complete, current_offset_);
      file_.close();
      return;
    }
    current_block_ = tag;
    switch (tag) {
      case 'p':
        read_particle_block(file_, record_size_, particle_block_);
        tally_.on_particle_block(particle_block_.event_number, particle_block_.n_particles);
        if (sample_ && sample_->judging()) {
          sample_->on_particle_block(current_offset_, particle_block_.particle_data.data(),
                                     particle_block_.n_particles);
        }
        on_particle_block();
        break;
      case 'i':
        // When the accessor does not want the particles, the block still arrives with its counts,
        // but both data buffers are empty.
        read_interaction_block(file_, record_size_, interaction_block_,
                               accessor_->reads_interaction_particles());
        tally_.on_interaction_block(interaction_block_.n_in, interaction_block_.n_out);
        if (sample_ && sample_->judging()) sample_->on_interaction_block(current_offset_);
        accessor_->on_interaction_block(interaction_block_);
        break;
      case 'f':
        read_end_block(file_, end_block_);
        // The end block's number is loaded unsigned, the particle block's signed. The cast makes
        // equal bytes compare equal: 0xFFFFFFFF becomes -1 in both.
        tally_.on_end_block(static_cast<std::int32_t>(end_block_.event_number), file_.position());
        // The end block shows that the held block was the last of its event, and the accessor must
        // get it before the event's end.
        deliver_held_particle_block();
        accessor_->on_end_block(end_block_);
        break;
      default:
        current_block_ = 0;
        if (sample_) sample_->finish();
        // Delivered before the stop is recorded: if the callback throws, read() still finds
        // NotStarted and records Interrupted.
        deliver_held_particle_block();
        stop(WalkStop::UnknownTag, current_offset_, static_cast<std::uint8_t>(tag));
        return;
    }
  }
}

void BinaryReader::on_particle_block() {
  if (!options_.last_particle_block_per_event) {
    accessor_->on_particle_block(particle_block_);
    return;
  }
  // For event numbers 5, 5, 6 the second 5 replaces the first and skipped_ becomes 1; the 6 then
  // causes the second 5 to be delivered.
  if (holding_ && held_particle_block_.event_number == particle_block_.event_number) {
    ++skipped_;  // an earlier state of the same event
  } else {
    deliver_held_particle_block();
  }
  std::swap(held_particle_block_, particle_block_);
  holding_ = true;
}

void BinaryReader::deliver_held_particle_block() {
  if (!holding_) return;
  // Cleared before the callback, so one that throws leaves no block marked as held.
  holding_ = false;
  accessor_->on_particle_block(held_particle_block_);
}

}  // namespace vetch
