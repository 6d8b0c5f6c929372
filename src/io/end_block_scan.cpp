#include "io/end_block_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "io/bytes.hpp"
#include "io/decode.hpp"
#include "io/input_file.hpp"
#include "io/size_bounds.hpp"

namespace vetch {

namespace {

constexpr std::uint64_t kParticleFixed = 12;
constexpr std::uint64_t kInteractionFixed = 36;
constexpr std::uint64_t kEndFixed = 17;

[[noreturn]] void cut_short() { throw std::runtime_error("read_chunk: failed"); }

// Closes the descriptor whatever way the scan ends.
class Descriptor {
 public:
  explicit Descriptor(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Reads up to n bytes at offset; returns how many the file held there.
std::size_t read_at(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t step = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (step < 0) throw std::runtime_error("read_chunk: failed");
    if (step == 0) break;
    got += static_cast<std::size_t>(step);
  }
  return got;
}

// The bytes of records that follow a block's fixed part.
std::uint64_t record_bytes(std::uint8_t tag, const std::uint8_t* fixed, std::uint64_t record_size) {
  if (tag == 'p') return checked_mul(load_u32(fixed + 8), record_size, "ParticleBlock bytes");
  const std::int32_t n_in = load_i32(fixed);
  const std::int32_t n_out = load_i32(fixed + 4);
  // Both sizes are checked before either is used, as the reader does.
  const std::uint64_t in = checked_mul(n_in > 0 ? static_cast<std::uint64_t>(n_in) : 0, record_size,
                                       "Interaction incoming");
  const std::uint64_t out = checked_mul(n_out > 0 ? static_cast<std::uint64_t>(n_out) : 0,
                                        record_size, "Interaction outgoing");
  if (in > UINT64_MAX - out) cut_short();
  return in + out;
}

// A regular file: one positioned read of a few bytes per block, jumping over
// the records by offset arithmetic.
EndBlockScan scan_regular(int fd, std::uint64_t size, std::uint64_t record_size) {
  std::array<std::uint8_t, 12> header{};
  const std::size_t got = read_at(fd, header.data(), header.size(), 0);
  if (got < header.size()) throw std::runtime_error("read_pod: failed");
  std::uint64_t offset = 12 + std::uint64_t{load_u32(header.data() + 8)};
  if (offset > size) cut_short();
  EndBlockScan scan;
  std::array<std::uint8_t, 1 + kInteractionFixed> block{};
  while (offset < size) {
    const std::size_t have = read_at(fd, block.data(), block.size(), offset);
    const std::uint8_t tag = block[0];
    std::uint64_t fixed = 0;
    if (tag == 'p') {
      fixed = kParticleFixed;
    } else if (tag == 'i') {
      fixed = kInteractionFixed;
    } else if (tag == 'f') {
      fixed = kEndFixed;
    } else {
      break;  // not a tag: the stream ends here, as for the reader
    }
    if (have < 1 + fixed) cut_short();
    std::uint64_t next = offset + 1 + fixed;
    if (tag == 'f') {
      scan.event_numbers.push_back(load_u32(block.data() + 1));
      scan.impact_parameters.push_back(load_f64(block.data() + 9));
    } else {
      const std::uint64_t bytes = record_bytes(tag, block.data() + 1, record_size);
      if (bytes > size - next) cut_short();
      next += bytes;
      if (tag == 'p') ++scan.particle_blocks;
    }
    offset = next;
  }
  return scan;
}

// Reads and drops n bytes of a stream, a buffer at a time.
bool drop(InputFile& in, std::uint64_t n) {
  std::array<std::uint8_t, 64 * 1024> sink{};
  while (n > 0) {
    const std::size_t step = n < sink.size() ? static_cast<std::size_t>(n) : sink.size();
    if (!in.read(sink.data(), step)) return false;
    n -= step;
  }
  return true;
}

// Anything else (a pipe): the blocks in order, the records read and dropped.
EndBlockScan scan_stream(const std::string& path, std::uint64_t record_size) {
  InputFile in(path);
  if (!in.is_open()) throw std::runtime_error("Could not open file: " + path);
  read_header(in);
  EndBlockScan scan;
  for (;;) {
    std::uint8_t tag = 0;
    if (!in.read(&tag, 1)) break;
    if (tag == 'p' || tag == 'i') {
      std::array<std::uint8_t, kInteractionFixed> fixed{};
      if (!in.read(fixed.data(), tag == 'p' ? kParticleFixed : kInteractionFixed)) cut_short();
      const std::uint64_t bytes = record_bytes(tag, fixed.data(), record_size);
      // A stream's claims are bounded before its bytes are read through.
      const std::uint64_t records =
          tag == 'p' ? std::uint64_t{load_u32(fixed.data() + 8)}
                     : static_cast<std::uint64_t>(std::max(load_i32(fixed.data()), 0)) +
                           static_cast<std::uint64_t>(std::max(load_i32(fixed.data() + 4), 0));
      if (bytes > kMaxBlockBytes) {
        throw SizeBeyondBound(static_cast<char>(tag), records, record_size);
      }
      if (!drop(in, bytes)) cut_short();
      if (tag == 'p') ++scan.particle_blocks;
    } else if (tag == 'f') {
      const auto fixed = read_fixed<kEndFixed>(in);
      scan.event_numbers.push_back(load_u32(fixed.data()));
      scan.impact_parameters.push_back(load_f64(fixed.data() + 8));
    } else {
      break;
    }
  }
  return scan;
}

}  // namespace

EndBlockScan scan_end_blocks(const std::string& path, std::uint64_t record_size) {
  const Descriptor file(path);
  if (file.get() < 0) throw std::runtime_error("Could not open file: " + path);
  struct stat info{};
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode)) {
    return scan_regular(file.get(), static_cast<std::uint64_t>(info.st_size), record_size);
  }
  return scan_stream(path, record_size);
}

}  // namespace vetch
