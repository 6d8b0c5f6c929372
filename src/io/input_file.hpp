#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "io/read_ahead.hpp"

namespace vetch {

// A read-only binary file with stream semantics: a read that comes up short
// leaves the file failed, and every later read fails at once.
//
// Reads go through the system's `read`, so a pipe delivers what it holds as soon
// as it holds it (a block is never held back waiting for more data), and a read
// interrupted by a signal is retried after the interruption check has run.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool is_open() const noexcept { return fd_ >= 0; }
  // The system's error number of a failed open, or of the last failed read.
  int error_number() const noexcept { return error_number_; }
  bool failed() const noexcept { return failed_; }

  // Reads exactly n bytes into dst. Returns false (and fails the file) when the
  // file ends first. Inline where the buffer holds them: a file of small blocks
  // makes several such reads per block.
  bool read(void* dst, std::size_t n) {
    if (failed_) return false;
    if (n <= end_ - begin_) {
      std::memcpy(dst, buffer_.get() + begin_, n);
      begin_ += n;
      position_ += n;
      return true;
    }
    return read_unbuffered(static_cast<std::uint8_t*>(dst), n);
  }

  // Passes over the next n bytes when the buffer holds them all; false (and
  // nothing passed) otherwise.
  bool skip_buffered(std::size_t n) noexcept {
    if (failed_ || n > end_ - begin_) return false;
    begin_ += n;
    position_ += n;
    return true;
  }

  // Bytes between the current position and the end of the file as it was last
  // measured, when the file has a size (a regular file); empty for pipes.
  std::optional<std::uint64_t> remaining() const noexcept {
    if (!size_) return std::nullopt;
    return *size_ > position_ ? *size_ - position_ : 0;
  }
  // Whether the next n bytes can be in the file: always for a pipe; for a regular
  // file, the size is measured again before saying no, since a writer may still
  // be appending to it.
  bool may_hold(std::uint64_t n) {
    if (!size_ || (*size_ > position_ && n <= *size_ - position_)) return true;
    return may_hold_after_measuring(n);
  }

  // Gives up on the rest of the file: later reads fail.
  void fail() noexcept { failed_ = true; }
  // Releases the descriptor; later reads fail.
  void close() noexcept;

  // Bytes handed out so far: the offset of the next byte to be read.
  std::uint64_t position() const noexcept { return position_; }
  // Bytes a failed read still wanted when the file ended.
  std::uint64_t missing() const noexcept { return missing_; }
  // True when the file ended before the size it had: it was cut under the reader.
  bool shrank() const noexcept { return shrank_; }

  // Called at each fetch from the system once kCheckPeriod has passed since the
  // last call (or kCheckInterval bytes arrived), and whenever a signal interrupts a
  // read; it may throw to abandon the read (the file is then left failed). Time
  // rather than bytes alone: the work between two fetches grows with the analyses'
  // cost per byte, and an interrupt must not wait for it.
  void set_interruption_check(std::function<void()> check) { check_ = std::move(check); }
  static constexpr std::uint64_t kCheckInterval = std::uint64_t{4} << 20;
  static constexpr std::chrono::milliseconds kCheckPeriod{50};

 private:
  // Moves `n` bytes that the buffer does not hold; false when the file ends first.
  bool read_unbuffered(std::uint8_t* dst, std::size_t n);
  bool may_hold_after_measuring(std::uint64_t n);
  // One system read of up to n bytes, retried after signals; 0 at the end.
  std::size_t read_some(std::uint8_t* dst, std::size_t n);
  void count_and_check(std::size_t n);
  void run_check();
  // Records that the file ended `wanted` bytes early.
  bool ended_early(std::uint64_t wanted);

  int fd_ = -1;
  int error_number_ = 0;
  // Our own buffer: small reads (tags, fixed parts) are served from it, large
  // byte blocks go straight to their destination.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;  // unread bytes of the buffer are [begin_, end_)
  std::size_t end_ = 0;
  std::optional<std::uint64_t> size_;
  std::uint64_t position_ = 0;  // bytes handed out so far
  std::uint64_t fetched_ = 0;   // bytes taken from the system so far
  std::uint64_t unchecked_ = 0;
  std::chrono::steady_clock::time_point last_check_ = std::chrono::steady_clock::now();
  std::uint64_t missing_ = 0;
  std::function<void()> check_;
  bool failed_ = false;
  bool shrank_ = false;
  // Reads a large regular file ahead on a second thread when a core is free (see
  // ReadAhead); declared last, so that its worker stops before anything it uses goes.
  std::unique_ptr<ReadAhead> ahead_;
};

}  // namespace vetch
