#include "io/end_block_scan.hpp"

#include <stdexcept>

#include "io/bytes.hpp"
#include "io/decode.hpp"
#include "io/input_file.hpp"

namespace vetch {

namespace {
void skip_records(InputFile& in, std::uint64_t bytes) {
  if (!in.skip(bytes)) throw std::runtime_error("read_chunk: failed");
}
}  // namespace

EndBlockScan scan_end_blocks(const std::string& path, std::uint64_t record_size) {
  InputFile in(path);
  if (!in.is_open()) throw std::runtime_error("Could not open file: " + path);
  read_header(in);
  EndBlockScan scan;
  for (;;) {
    std::uint8_t tag = 0;
    if (!in.read(&tag, 1)) break;
    if (tag == 'p') {
      const auto fixed = read_fixed<12>(in);
      skip_records(in, checked_mul(load_u32(fixed.data() + 8), record_size, "ParticleBlock bytes"));
      ++scan.particle_blocks;
    } else if (tag == 'i') {
      const auto fixed = read_fixed<36>(in);
      const std::int32_t n_in = load_i32(fixed.data());
      const std::int32_t n_out = load_i32(fixed.data() + 4);
      const std::uint64_t in_bytes = checked_mul(n_in > 0 ? static_cast<std::uint64_t>(n_in) : 0,
                                                 record_size, "Interaction incoming");
      const std::uint64_t out_bytes = checked_mul(n_out > 0 ? static_cast<std::uint64_t>(n_out) : 0,
                                                  record_size, "Interaction outgoing");
      skip_records(in, in_bytes);
      skip_records(in, out_bytes);
    } else if (tag == 'f') {
      const auto fixed = read_fixed<17>(in);
      scan.event_numbers.push_back(load_u32(fixed.data()));
      scan.impact_parameters.push_back(load_f64(fixed.data() + 8));
    } else {
      break;
    }
  }
  return scan;
}

}  // namespace vetch
