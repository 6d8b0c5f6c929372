#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vetch::columns {

// A file read front to back by plain system calls: positioned reads (pread) on a
// regular file, so that skipping bytes costs nothing, and ordinary reads on a pipe,
// where skipped bytes are read and dropped. No memory map: a file cut short while
// it is read gives short reads, which the caller reports, never a fault.
class FileSource {
 public:
  // Throws std::runtime_error("<path>: cannot open: <reason>").
  explicit FileSource(const std::string& path);
  ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // Reads up to n bytes into dst; fewer only when the file ends first.
  std::size_t read(void* dst, std::size_t n);
  // Moves n bytes forward; returns the bytes passed, fewer only when the file ends.
  std::uint64_t skip(std::uint64_t n);

  std::uint64_t position() const noexcept { return position_; }
  // Bytes after the position, when the file is a regular one (its size at opening).
  std::optional<std::uint64_t> remaining() const noexcept {
    if (!size_) return std::nullopt;
    return *size_ > position_ ? *size_ - position_ : 0;
  }
  // The bytes read ahead and not yet handed out: `held` of them at `held_data`,
  // valid until the next call that reads, skips or refills.
  const std::uint8_t* held_data() const noexcept { return buffer_.get() + begin_; }
  std::size_t held() const noexcept { return end_ - begin_; }
  // Moves the bytes held to the front of the buffer and reads behind them until it is
  // full or the file ends; returns the bytes held now.
  std::size_t refill();
  // Hands out n of the bytes held (n <= held()) without copying them.
  void consume(std::size_t n) noexcept {
    begin_ += n;
    position_ += n;
  }
  // The size of the buffer: what refill() can hold at most.
  static constexpr std::size_t kBufferSize = std::size_t{64} << 10;

  // True when the file now ends before the position reached, i.e. it was cut
  // short under the reader after bytes were skipped that are no longer there.
  bool ends_before_position() const;
  const std::string& path() const noexcept { return path_; }

 private:
  std::size_t read_direct(std::uint8_t* dst, std::size_t n);
  std::size_t fill_buffer();

  std::string path_;
  int fd_ = -1;
  std::optional<std::uint64_t> size_;  // at opening; regular files only
  std::uint64_t position_ = 0;         // bytes handed out or skipped
  std::uint64_t fd_offset_ = 0;        // where the next system call reads
  // Small reads (tags, fixed parts of blocks) are served from this buffer.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace vetch::columns
