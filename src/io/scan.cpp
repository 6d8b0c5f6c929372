/*
 * Walks a particle file from its header through its tagged blocks, using each block's counts and a
 * given record size to work out where the next tag must lie. A Descriptor owns the open file, a
 * Window serves small positional reads from it, and a Scanner holds the position and fills the
 * caller's ScanResult. The walk stops at the exact end of the file, an unknown tag, a cut block or
 * a size that overflows. Trying several record sizes repeats the walk on one descriptor and keeps
 * those that reach the end.
 */
#include "io/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "io/bytes.hpp"

namespace vetch {

namespace {

constexpr std::uint64_t kHeaderFixed = 12;
// The fixed sizes of blocks leave out the tag byte, so the code adds 1 for it when it steps over a
// block.
constexpr std::uint64_t kParticleFixed = 12;
constexpr std::uint64_t kInteractionFixed = 36;
constexpr std::uint64_t kEndFixed = 17;
constexpr std::uint64_t kBlocksPerCheck = 4096;

// A descriptor closed with its owner.
class Descriptor {
 public:
  // A throw here leaves no constructed object, so the destructor does not run and never closes a
  // descriptor of -1.
  explicit Descriptor(const std::string& path) {
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
  }
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// Positional reads through a window, so that the fixed parts of small blocks
// that lie close together cost one system call between them.
class Window {
 public:
  Window(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  // Copies n bytes at `offset` (all inside the file) into dst.
  void copy(std::uint64_t offset, void* dst, std::size_t n) {
    // The window starts empty at offset 0, so the first copy of one byte or more fills it.
    if (offset < start_ || offset + n > start_ + bytes_.size()) fill(offset, n);
    std::memcpy(dst, bytes_.data() + (offset - start_), n);
  }

 private:
  // Blocks that lie close together (small blocks) share a large window; far
  // apart (large particle blocks) each costs one page, not a window of bytes
  // that are never looked at.
  static constexpr std::size_t kNear = std::size_t{64} << 10;
  static constexpr std::size_t kFar = std::size_t{4} << 10;

  void fill(std::uint64_t offset, std::size_t at_least) {
    // Near means ahead of the window's start by less than twice its size: after a 4 KiB window at
    // byte 0, offsets up to 8191 are near. A step backwards counts as far.
    const bool near = offset >= start_ && offset - start_ < 2 * std::max(bytes_.size(), kFar);
    const std::size_t step = near ? kNear : kFar;
    // A request larger than the step widens the window, and the file's end clips it.
    const std::uint64_t want = std::min<std::uint64_t>(std::max(step, at_least), size_ - offset);
    bytes_.resize(static_cast<std::size_t>(want));
    std::size_t have = 0;
    while (have < bytes_.size()) {
      const ssize_t got = ::pread(fd_, bytes_.data() + have, bytes_.size() - have,
                                  static_cast<off_t>(offset + have));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::system_error(errno, std::generic_category(), "pread");
      // The file shrank since it was measured: what is missing reads as no tag.
      if (got == 0) break;
      have += static_cast<std::size_t>(got);
    }
    // The resized buffer may still hold bytes of the previous window; left in place after a short
    // read, they would be taken for blocks at the new offset.
    std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(have), bytes_.end(), std::uint8_t{0});
    start_ = offset;
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t start_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// Dividing the maximum tests the product without computing it, and a record size of 0 is let
// through first to avoid dividing by zero.
bool product_fits(std::uint64_t count, std::uint64_t record_size) {
  return record_size == 0 || count <= std::numeric_limits<std::uint64_t>::max() / record_size;
}

// Each block method either moves pos_ past its block and returns true, or stores the reason in
// out_.end and returns false with pos_ still on the block's tag.
class Scanner {
 public:
  Scanner(int fd, std::uint64_t size, std::uint64_t record_size, ScanResult& out)
      : window_(fd, size), size_(size), record_size_(record_size), out_(out) {}

  void run(std::uint64_t sample_records, const std::function<void()>& check) {
    out_.file_size = size_;
    if (!header()) return;
    std::uint64_t blocks = 0;
    while (pos_ < size_) {
      // First runs at block 4096, so a shorter walk never calls it.
      if (++blocks % kBlocksPerCheck == 0 && check) check();
      std::uint8_t tag = 0;
      window_.copy(pos_, &tag, 1);
      bool ok = false;
      switch (tag) {
        case 'p':
          ok = particle(sample_records);
          break;
        case 'i':
          ok = interaction();
          break;
        case 'f':
          ok = end();
          break;
        default:
          out_.end = WalkEnd{WalkStop::UnknownTag, pos_, tag, 0, 0, false};
          out_.tally.finish();
          return;
      }
      if (!ok) {
        out_.tally.finish();
        return;
      }
    }
    // The block methods move pos_ only after checking that the block fits, so leaving the loop
    // means landing exactly on size_.
    out_.end = WalkEnd{WalkStop::Complete, pos_, 0, 0, 0, false};
    out_.tally.finish();
  }

 private:
  // Whether `n` more bytes from `from` are in the file; records the cut if not.
  bool within(std::uint64_t from, std::uint64_t n, char block) {
    // Comparing n with the bytes left, rather than adding it to from, cannot wrap around. With 100
    // bytes in the file, 12 wanted from byte 95 leave 7 missing.
    if (from <= size_ && n <= size_ - from) return true;
    out_.end = WalkEnd{WalkStop::Truncated, pos_, 0, block, n - (size_ - from), false};
    return false;
  }

  bool overflow(char block) {
    out_.end = WalkEnd{WalkStop::Overflow, pos_, 0, block, 0, false};
    return false;
  }

  bool header() {
    if (!within(0, kHeaderFixed, 'h')) return false;
    std::array<std::uint8_t, kHeaderFixed> fixed{};
    window_.copy(0, fixed.data(), fixed.size());
    FileHeader header;
    std::memcpy(header.magic.data(), fixed.data(), 4);
    header.word1 = load<std::uint16_t>(&fixed[4]);
    header.word2 = load<std::uint16_t>(&fixed[6]);
    const std::uint64_t length = load_u32(&fixed[8]);
    if (!within(kHeaderFixed, length, 'h')) {
      // The claimed length is kept even though the text is cut short.
      out_.tally.text_length = length;
      return false;
    }
    const std::size_t preview =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, BlockTally::kTextPreview));
    header.text.resize(preview);
    if (preview > 0) window_.copy(kHeaderFixed, header.text.data(), preview);
    pos_ = kHeaderFixed + length;
    out_.tally.on_header(header, pos_);
    // The header handed to the tally carries only the preview, so the full length is stored
    // separately.
    out_.tally.text_length = length;
    return true;
  }

  bool particle(std::uint64_t sample_records) {
    if (!within(pos_ + 1, kParticleFixed, 'p')) return false;
    std::array<std::uint8_t, kParticleFixed> fixed{};
    window_.copy(pos_ + 1, fixed.data(), fixed.size());
    const std::uint64_t count = load_u32(&fixed[8]);
    if (!product_fits(count, record_size_)) return overflow('p');
    const std::uint64_t body = count * record_size_;
    // With the tag at byte 50, 10 records of 60 bytes start at byte 63 and the next tag is due at
    // 663.
    const std::uint64_t records = pos_ + 1 + kParticleFixed;
    if (!within(records, body, 'p')) return false;
    out_.tally.on_particle_block(load_i32(&fixed[0]), count);
    if (sampled_ < sample_records && count > 0) {
      // The last span is cut to what is still wanted: asking for 100 records from blocks of 80 and
      // 50 gives spans of 80 and 20.
      const std::uint64_t take = std::min(count, sample_records - sampled_);
      out_.sample.push_back(RecordSpan{records, take});
      sampled_ += take;
    }
    pos_ = records + body;
    return true;
  }

  bool interaction() {
    if (!within(pos_ + 1, kInteractionFixed, 'i')) return false;
    std::array<std::uint8_t, kInteractionFixed> fixed{};
    window_.copy(pos_ + 1, fixed.data(), fixed.size());
    const std::int32_t n_in = load_i32(&fixed[0]);
    const std::int32_t n_out = load_i32(&fixed[4]);
    // A negative count takes up no bytes here, while the tally below still receives the number as
    // read.
    const auto count = [](std::int32_t n) { return static_cast<std::uint64_t>(std::max(n, 0)); };
    // Counts of 2^31 at most times a 64-bit size: checked as the reader checks them.
    if (!product_fits(count(n_in), record_size_) || !product_fits(count(n_out), record_size_)) {
      return overflow('i');
    }
    const std::uint64_t incoming = count(n_in) * record_size_;
    const std::uint64_t outgoing = count(n_out) * record_size_;
    // Each product may fit in 64 bits while their sum does not, and a wrapped sum would pass the
    // length check.
    if (incoming > std::numeric_limits<std::uint64_t>::max() - outgoing) return overflow('i');
    const std::uint64_t records = pos_ + 1 + kInteractionFixed;
    if (!within(records, incoming + outgoing, 'i')) return false;
    out_.tally.on_interaction_block(n_in, n_out);
    pos_ = records + incoming + outgoing;
    return true;
  }

  bool end() {
    if (!within(pos_ + 1, kEndFixed, 'f')) return false;
    std::array<std::uint8_t, 4> number{};
    // Only the event number is read; the rest of the fixed part is checked for presence and
    // stepped over.
    window_.copy(pos_ + 1, number.data(), number.size());
    pos_ += 1 + kEndFixed;
    out_.tally.on_end_block(load_i32(number.data()), pos_);
    return true;
  }

  Window window_;
  std::uint64_t size_;
  std::uint64_t record_size_;
  ScanResult& out_;
  // Offset of the tag being handled, which is the position reported when the walk stops.
  std::uint64_t pos_ = 0;
  std::uint64_t sampled_ = 0;
};

std::uint64_t regular_file_size(int fd, const std::string& path) {
  struct stat info{};
  if (::fstat(fd, &info) != 0) throw std::system_error(errno, std::generic_category(), path);
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(info.st_mode)) throw std::system_error(EISDIR, std::generic_category(), path);
  if (!S_ISREG(info.st_mode)) {
    throw std::system_error(ESPIPE, std::generic_category(), path + " (not a regular file)");
  }
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

ScanResult scan_file(const std::string& path, std::uint64_t record_size,
                     std::uint64_t sample_records, const std::function<void()>& check) {
  const Descriptor fd(path);
  ScanResult result;
  Scanner(fd.get(), regular_file_size(fd.get(), path), record_size, result)
      .run(sample_records, check);
  return result;
}

// Results keep the order of the candidates. Several can fit at once: in a file whose blocks hold
// no records, the record size never moves the position.
std::vector<std::uint64_t> fitting_record_sizes(const std::string& path,
                                                const std::vector<std::uint64_t>& candidates,
                                                const std::function<void()>& check) {
  const Descriptor fd(path);
  const std::uint64_t size = regular_file_size(fd.get(), path);
  std::vector<std::uint64_t> fits;
  for (const std::uint64_t record_size : candidates) {
    ScanResult result;
    // Each candidate gets its own result and Scanner, so the walk restarts at byte 0 and the count
    // towards the next check restarts too.
    Scanner(fd.get(), size, record_size, result).run(0, check);
    if (result.end.stop == WalkStop::Complete) fits.push_back(record_size);
  }
  return fits;
}

}  // namespace vetch
