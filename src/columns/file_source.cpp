/*
 * Hands out a file's bytes in order through one buffer, which large reads bypass. Between calls
 * that succeed, fd_offset_ is ahead of position_ by exactly the bytes held, so read() and skip()
 * use those up before they move fd_offset_. Whether size_ is set selects positioned reads and
 * arithmetic skips, or sequential reads that drop bytes.
 */
#include "columns/file_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vetch::columns {

namespace {
// Reads at least this large go straight to their destination.
constexpr std::size_t kDirectRead = std::size_t{16} << 10;

[[noreturn]] void system_error(const std::string& path, const char* what, int error) {
  throw std::runtime_error(path + ": " + what + ": " + std::strerror(error));
}
}  // namespace

FileSource::FileSource(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) system_error(path, "cannot open", errno);
  struct stat info{};
  if (::fstat(fd_, &info) != 0) {
    // close() may overwrite errno, so the reason is saved first.
    const int error = errno;
    ::close(fd_);
    system_error(path, "cannot open", error);
  }
  // open() accepts a directory for reading, so it is refused here instead of at the first read.
  if (S_ISDIR(info.st_mode)) {
    ::close(fd_);
    system_error(path, "cannot open", EISDIR);
  }
  if (S_ISREG(info.st_mode)) size_ = static_cast<std::uint64_t>(info.st_size);
  // Left uninitialised: every byte is written by a read before it is used.
  buffer_.reset(new std::uint8_t[kBufferSize]);
}

FileSource::~FileSource() { ::close(fd_); }

std::size_t FileSource::read_direct(std::uint8_t* dst, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = size_ ? ::pread(fd_, dst + done, n - done, static_cast<off_t>(fd_offset_))
                              : ::read(fd_, dst + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      system_error(path_, "read failed", errno);
    }
    // A short count just loops again; zero means the end of the file, the one case where the
    // result is below n.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
    fd_offset_ += static_cast<std::uint64_t>(got);
  }
  return done;
}

std::size_t FileSource::fill_buffer() {
  begin_ = 0;
  end_ = read_direct(buffer_.get(), kBufferSize);
  return end_;
}

std::size_t FileSource::refill() {
  const std::size_t kept = end_ - begin_;
  if (begin_ != 0 && kept != 0) std::memmove(buffer_.get(), buffer_.get() + begin_, kept);
  begin_ = 0;
  end_ = kept;
  end_ += read_direct(buffer_.get() + kept, kBufferSize - kept);
  return end_;
}

std::size_t FileSource::read(void* dst, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(dst);
  std::size_t done = 0;
  while (done < n) {
    if (begin_ == end_) {
      // The buffer is empty here, so going around it keeps the order. With 4 KiB held, a 20 KiB
      // read copies those 4 and reads the other 16 directly.
      if (n - done >= kDirectRead) {
        done += read_direct(out + done, n - done);
        break;
      }
      if (fill_buffer() == 0) break;
    }
    const std::size_t take = std::min(n - done, end_ - begin_);
    std::memcpy(out + done, buffer_.get() + begin_, take);
    begin_ += take;
    done += take;
  }
  position_ += done;
  return done;
}

std::uint64_t FileSource::skip(std::uint64_t n) {
  const std::uint64_t held = end_ - begin_;
  if (n <= held) {
    begin_ += static_cast<std::size_t>(n);
    position_ += n;
    return n;
  }
  begin_ = end_ = 0;
  std::uint64_t done = held;
  if (size_) {
    // A regular file: the next positioned read simply starts further on.
    const std::uint64_t left = *size_ > fd_offset_ ? *size_ - fd_offset_ : 0;
    // Clamped to the size at opening: at offset 65536 of 100000 with 536 bytes held, skip(50000)
    // passes 536 + 34464 = 35000.
    const std::uint64_t step = std::min(n - done, left);
    fd_offset_ += step;
    done += step;
  } else {
    while (done < n) {
      const std::size_t got = fill_buffer();
      if (got == 0) break;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, got));
      // What was read beyond the skip stays held for the next read.
      begin_ = take;
      done += take;
    }
  }
  position_ += done;
  return done;
}

// Asks for the size afresh, since skip() relies on the one at opening. A failing fstat answers
// false.
bool FileSource::ends_before_position() const {
  if (!size_) return false;
  struct stat info{};
  if (::fstat(fd_, &info) != 0) return false;
  return static_cast<std::uint64_t>(info.st_size) < position_;
}

}  // namespace vetch::columns
