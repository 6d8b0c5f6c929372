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

  // Bytes between the current position and the end of the file, when the file
  // has a size (a regular file); empty for pipes and the like.
  std::optional<std::uint64_t> remaining() const noexcept;

  // Gives up on the rest of the file: later reads fail.
  void fail() noexcept { failed_ = true; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
  std::unique_ptr<char[]> buffer_;
  std::optional<std::uint64_t> size_;
  std::uint64_t position_ = 0;
  bool failed_ = false;
};

}  // namespace vetch
