#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace vetch {

// A read-only binary file with stream semantics: a read that comes up short
// leaves the file failed, and every later read fails at once.
class InputFile {
 public:
  explicit InputFile(const std::string& path);

  bool is_open() const noexcept { return file_ != nullptr; }
  bool failed() const noexcept { return failed_; }

  // Reads exactly n bytes into dst. Returns false (and fails the file) when the
  // file ends first.
  bool read(void* dst, std::size_t n);

  // Moves past n bytes without handing them out (a seek where the file allows
  // it). Returns false (and fails the file) when the file ends first.
  bool skip(std::uint64_t n);

  // Bytes between the current position and the end of the file, when the file
  // has a size (a regular file); empty for pipes and the like.
  std::optional<std::uint64_t> remaining() const noexcept;

  // Gives up on the rest of the file: later reads fail.
  void fail() noexcept { failed_ = true; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  // Moves `n` bytes that the buffer does not hold; false when the file ends first.
  bool read_unbuffered(std::uint8_t* dst, std::size_t n);

  std::unique_ptr<std::FILE, Closer> file_;
  // Our own buffer in front of an unbuffered stream: small reads (tags, fixed
  // parts) are served from it, large byte blocks go straight to their destination.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;  // unread bytes of the buffer are [begin_, end_)
  std::size_t end_ = 0;
  std::optional<std::uint64_t> size_;
  std::uint64_t position_ = 0;  // bytes handed out so far
  bool failed_ = false;
};

}  // namespace vetch
