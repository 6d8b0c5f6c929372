#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "io/block_tally.hpp"
#include "io/walk_end.hpp"

namespace vetch {

// Particle records of one block: `count` records from byte `offset` of the file.
struct RecordSpan {
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
};

struct ScanResult {
  std::uint64_t file_size = 0;
  WalkEnd end;
  BlockTally tally;
  // The records of the first particle blocks, up to the number asked for.
  std::vector<RecordSpan> sample;
};

// Walks the block structure of a regular file for one record size, reading only
// tags and fixed parts and seeking over the records: cheap whatever the file
// size. Throws std::system_error when the file cannot be opened or is no
// regular file. `check` runs every few thousand blocks and may throw.
ScanResult scan_file(const std::string& path, std::uint64_t record_size,
                     std::uint64_t sample_records = 0, const std::function<void()>& check = {});

// The candidate record sizes for which the blocks land exactly on the end of the
// file. A wrong size usually fails within a few blocks, so this costs about one
// scan.
std::vector<std::uint64_t> fitting_record_sizes(const std::string& path,
                                                const std::vector<std::uint64_t>& candidates,
                                                const std::function<void()>& check = {});

}  // namespace vetch
