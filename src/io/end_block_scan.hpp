#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vetch {

// What the end blocks of a file say, found without reading particle records.
struct EndBlockScan {
  std::vector<std::uint32_t> event_numbers;
  std::vector<double> impact_parameters;
  std::uint64_t particle_blocks = 0;
};

// Walks the blocks of a file as the reader does, but seeks over every particle
// record and keeps only the end blocks: the cheap pass that a calibration by
// impact parameter needs. Fails as the reader would ("Could not open file: ",
// "read_pod: failed", "read_chunk: failed", "overflow: ...").
EndBlockScan scan_end_blocks(const std::string& path, std::uint64_t record_size);

}  // namespace vetch
