#pragma once

#include <cstdint>

namespace vetch {

// Where and why a walk over a file's blocks stopped.
enum class WalkStop : std::uint8_t {
  NotStarted,   // nothing read yet
  Complete,     // the file ended where a tag was due
  UnknownTag,   // a byte that is no tag stood where a tag was due
  Limit,        // the walk was told to stop at this offset
  Truncated,    // the file ended inside the header or a block
  Overflow,     // a block's counts give a size beyond 64 bits
  TooLarge,     // the header or a block claims more than its bound (size_bounds.hpp)
  Interrupted,  // a callback or the interruption check threw
};

struct WalkEnd {
  WalkStop stop = WalkStop::NotStarted;
  // Complete, Limit: the end offset. UnknownTag: the offset of the byte.
  // Truncated, Overflow, Interrupted: the offset of the block (or header) the walk was in.
  std::uint64_t offset = 0;
  std::uint8_t tag = 0;  // UnknownTag: the byte
  // The block the walk was in: 'p', 'i', 'f', or 'h' for the header.
  char block = 0;
  std::uint64_t missing = 0;  // Truncated: bytes the block still needed (when known)
  bool shrank = false;        // the file lost bytes while it was read
  std::uint64_t claimed = 0;  // TooLarge: the header's text bytes, or the block's records
};

}  // namespace vetch
