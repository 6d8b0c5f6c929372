#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vetch {

// Sizes that a file claims, bounded before any memory is reserved for them. A
// stream (a pipe, a decompressed file) has no size to check a claim against, so
// without these a damaged or random file would make a reader take in gigabytes
// before it finds the stream too short. The bounds lie far above any real file:
// a header text is a line or two of metadata, and an event of the largest
// collisions has some tens of thousands of particles, a few megabytes of records.
inline constexpr std::uint64_t kMaxHeaderText = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMaxBlockBytes = std::uint64_t{128} << 20;

// A size claimed by the header ('h') or a block ('p', 'i') beyond its bound.
// `claimed` is the header's text bytes or the block's records.
class SizeBeyondBound : public std::runtime_error {
 public:
  SizeBeyondBound(char block, std::uint64_t claimed, std::uint64_t record_size = 0)
      : std::runtime_error(message(block, claimed, record_size)),
        block_(block),
        claimed_(claimed) {}
  char block() const noexcept { return block_; }
  std::uint64_t claimed() const noexcept { return claimed_; }

 private:
  static std::string message(char block, std::uint64_t claimed, std::uint64_t record_size) {
    if (block == 'h') {
      return "the header claims " + std::to_string(claimed) + " bytes of text, more than the " +
             std::to_string(kMaxHeaderText) + " a header may have";
    }
    return std::string(block == 'p' ? "a particle" : "an interaction") + " block claims " +
           std::to_string(claimed) + " particles of " + std::to_string(record_size) +
           " bytes, more than the " + std::to_string(kMaxBlockBytes) + " bytes a block may have";
  }
  char block_;
  std::uint64_t claimed_;
};

}  // namespace vetch
