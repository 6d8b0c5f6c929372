#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/accessor.hpp"
#include "io/input_file.hpp"
#include "io/quantities.hpp"
#include "io/records.hpp"

namespace vetch {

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

  void read();

  std::uint64_t record_size() const noexcept { return record_size_; }

 private:
  InputFile file_;
  std::uint64_t record_size_ = 0;
  std::shared_ptr<Accessor> accessor_;
  std::shared_ptr<const Layout> layout_;
  std::vector<std::string> quantities_;
  // Scratch records whose byte buffers keep their capacity from block to block.
  // They are why `read` refuses to be re-entered from one of its own callbacks:
  // a nested read would overwrite the block that the outer one is delivering.
  ParticleBlock particle_block_;
  InteractionBlock interaction_block_;
  EndBlock end_block_;
  std::atomic<bool> reading_{false};
};

}  // namespace vetch
