#include "io/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// A large block is fetched in steps of this size, so that the interruption check
// runs while it arrives.
constexpr std::size_t kDirectStep = std::size_t{4} << 20;

std::optional<std::uint64_t> regular_size(int fd) {
  struct stat info{};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    return static_cast<std::uint64_t>(info.st_size);
  }
  return std::nullopt;
}

// All of n bytes unless the file ends or fails first; signals are retried. This is
// what the read-ahead worker runs: no interruption check, which needs the caller's thread.
std::size_t read_fully(int fd, void* dst, std::size_t n) {
  auto* bytes = static_cast<std::uint8_t*>(dst);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, bytes + done, n - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  return done;
}
}  // namespace

InputFile::InputFile(const std::string& path) {
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    error_number_ = errno;
    return;
  }
  // Left uninitialised: every byte is written by a read before it is used.
  buffer_.reset(new std::uint8_t[kBufferSize]);
  size_ = regular_size(fd_);
  if (size_) {
    advise_sequential(fd_);
    // Only regular files: a pipe's bytes are handed on as soon as they arrive.
    ahead_ = std::make_unique<ReadAhead>(
        [fd = fd_](void* dst, std::size_t n) { return read_fully(fd, dst, n); }, size_);
  }
}

InputFile::~InputFile() { close(); }

void InputFile::close() noexcept {
  ahead_.reset();  // its worker reads this descriptor
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  failed_ = true;
}

std::size_t InputFile::read_some(std::uint8_t* dst, std::size_t n) {
  if (ahead_) {
    // Short only at the end of the file (or a failure): the file is a regular one.
    const std::size_t got = ahead_->read(dst, n);
    count_and_check(got);
    return got;
  }
  for (;;) {
    const ssize_t got = ::read(fd_, dst, n);
    if (got >= 0) {
      count_and_check(static_cast<std::size_t>(got));
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      error_number_ = errno;
      return 0;
    }
    // A signal handler may want the read abandoned (an interrupt from the user).
    run_check();
  }
}

void InputFile::count_and_check(std::size_t n) {
  fetched_ += n;
  unchecked_ += n;
  if (!check_) return;
  // The clock is read once per fetch (a buffer refill or one large block's step),
  // a few nanoseconds against the copy of kilobytes.
  if (unchecked_ >= kCheckInterval ||
      std::chrono::steady_clock::now() - last_check_ >= kCheckPeriod) {
    run_check();
  }
}

void InputFile::run_check() {
  unchecked_ = 0;
  last_check_ = std::chrono::steady_clock::now();
  if (!check_) return;
  try {
    check_();
  } catch (...) {
    // The bytes of the read under way are lost: nothing later may pass as intact.
    failed_ = true;
    throw;
  }
}

bool InputFile::ended_early(std::uint64_t wanted) {
  failed_ = true;
  missing_ = wanted;
  // The size was measured at least once; ending before it means the file lost bytes.
  if (size_ && fetched_ < *size_) shrank_ = true;
  return false;
}

bool InputFile::read_unbuffered(std::uint8_t* dst, std::size_t n) {
  const std::size_t held = end_ - begin_;
  if (held > 0) std::memcpy(dst, buffer_.get() + begin_, held);
  begin_ = end_ = 0;
  position_ += held;
  dst += held;
  n -= held;
  if (n >= kDirectRead) {
    while (n > 0) {
      const std::size_t got = read_some(dst, std::min(n, kDirectStep));
      if (got == 0) return ended_early(n);
      position_ += got;
      dst += got;
      n -= got;
    }
    return true;
  }
  // Refill with whatever the file has now, until the n bytes are in: a pipe's
  // block is delivered as soon as its last byte arrives.
  while (end_ < n) {
    const std::size_t got = read_some(buffer_.get() + end_, kBufferSize - end_);
    if (got == 0) {
      position_ += end_;
      const std::uint64_t wanted = n - end_;
      end_ = 0;
      return ended_early(wanted);
    }
    end_ += got;
  }
  std::memcpy(dst, buffer_.get(), n);
  begin_ = n;
  position_ += n;
  return true;
}

bool InputFile::may_hold_after_measuring(std::uint64_t n) {
  if (fd_ >= 0) {
    if (const auto now = regular_size(fd_)) size_ = now;
  }
  const std::uint64_t left = *size_ > position_ ? *size_ - position_ : 0;
  if (n <= left) return true;
  missing_ = n - left;
  return false;
}

}  // namespace vetch
