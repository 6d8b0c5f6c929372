#include "io/binary_reader.hpp"

#include <stdexcept>
#include <utility>

#include "io/decode.hpp"

namespace vetch {

BinaryReader::BinaryReader(const std::string& filename, std::vector<std::string> quantities,
                           std::shared_ptr<Accessor> accessor)
    : file_(filename), accessor_(std::move(accessor)), quantities_(std::move(quantities)) {
  if (!file_.is_open()) throw std::runtime_error("Could not open file: " + filename);
  layout_ = std::make_shared<const Layout>(build_layout(quantities_));
  record_size_ = record_size_of(quantities_);
  if (!accessor_) throw std::runtime_error("An accessor is needed!");
  particle_block_.layout = interaction_block_.layout = layout_;
  const AccessorUse binding(*accessor_, AccessorUse::Kind::Exclusive,
                            "BinaryReader: the accessor is in use by a read; readers that run "
                            "at the same time need an accessor each");
  accessor_->set_layout(layout_);
  accessor_->set_resolved_fields(quantities_);
}

// The accessor observes the layout weakly, so it becomes unbound by itself when
// the layout goes with the reader.
BinaryReader::~BinaryReader() = default;

void BinaryReader::read() {
  // Checked and set in one step: the bindings call this without the interpreter
  // lock, so two threads may arrive here together.
  if (reading_.exchange(true)) {
    throw std::runtime_error("BinaryReader::read: this reader is already reading");
  }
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
    accessor_->set_layout(layout_);
    accessor_->set_resolved_fields(quantities_);
  }
  const FileHeader header = read_header(file_);
  accessor_->on_header(header);
  for (;;) {
    char tag = 0;
    if (!file_.read(&tag, 1)) return;
    switch (tag) {
      case 'p':
        read_particle_block(file_, record_size_, particle_block_);
        accessor_->on_particle_block(particle_block_);
        break;
      case 'i':
        read_interaction_block(file_, record_size_, interaction_block_);
        accessor_->on_interaction_block(interaction_block_);
        break;
      case 'f':
        read_end_block(file_, end_block_);
        accessor_->on_end_block(end_block_);
        break;
      default:
        return;
    }
  }
}

}  // namespace vetch
