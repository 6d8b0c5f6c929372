#include "io/input_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace vetch {

namespace {
// Small blocks cost one system call per buffer refill rather than one each. The
// buffer is kept small because the part of a large block that a refill has
// already fetched gets copied twice, and to leave the caches to the analyses.
constexpr std::size_t kBufferSize = std::size_t{32} << 10;
// Reads at least this large skip the buffer: one system call copies them straight
// into their destination, instead of a copy into the buffer and a second one out.
constexpr std::size_t kDirectRead = std::size_t{16} << 10;
}  // namespace

InputFile::InputFile(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
  if (!file_) return;
  std::setvbuf(file_.get(), nullptr, _IONBF, 0);
  // Left uninitialised: every byte is written by a read before it is used.
  buffer_.reset(new std::uint8_t[kBufferSize]);
  struct stat info {};
  if (::fstat(::fileno(file_.get()), &info) == 0 && S_ISREG(info.st_mode)) {
    size_ = static_cast<std::uint64_t>(info.st_size);
  }
}

bool InputFile::read(void* dst, std::size_t n) {
  if (failed_) return false;
  if (n <= end_ - begin_) {
    std::memcpy(dst, buffer_.get() + begin_, n);
    begin_ += n;
    position_ += n;
    return true;
  }
  return read_unbuffered(static_cast<std::uint8_t*>(dst), n);
}

bool InputFile::read_unbuffered(std::uint8_t* dst, std::size_t n) {
  const std::size_t held = end_ - begin_;
  if (held > 0) std::memcpy(dst, buffer_.get() + begin_, held);
  begin_ = end_ = 0;
  position_ += held;
  dst += held;
  n -= held;
  if (n >= kDirectRead) {
    const std::size_t got = std::fread(dst, 1, n, file_.get());
    position_ += got;
    if (got != n) failed_ = true;
    return !failed_;
  }
  end_ = std::fread(buffer_.get(), 1, kBufferSize, file_.get());
  const std::size_t take = n < end_ ? n : end_;
  std::memcpy(dst, buffer_.get(), take);
  begin_ = take;
  position_ += take;
  if (take != n) failed_ = true;
  return !failed_;
}

bool InputFile::skip(std::uint64_t n) {
  if (failed_) return false;
  const std::size_t held = end_ - begin_;
  if (n <= held) {
    begin_ += static_cast<std::size_t>(n);
    position_ += n;
    return true;
  }
  begin_ = end_ = 0;
  position_ += held;
  n -= held;
  if (size_) {
    if (n > *size_ - std::min(*size_, position_) ||
        ::fseeko(file_.get(), static_cast<off_t>(n), SEEK_CUR) != 0) {
      failed_ = true;
      return false;
    }
    position_ += n;
    return true;
  }
  // A pipe: read and drop.
  while (n > 0) {
    const std::size_t step = n < kBufferSize ? static_cast<std::size_t>(n) : kBufferSize;
    const std::size_t got = std::fread(buffer_.get(), 1, step, file_.get());
    position_ += got;
    n -= got;
    if (got != step) {
      failed_ = true;
      return false;
    }
  }
  return true;
}

std::optional<std::uint64_t> InputFile::remaining() const noexcept {
  if (!size_) return std::nullopt;
  return *size_ > position_ ? *size_ - position_ : 0;
}

}  // namespace vetch
