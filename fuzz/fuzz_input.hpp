#pragma once
// What the reader fuzz targets share: their input's quantity list, and the file
// bytes behind a path that a reader opens like any other file.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/quantities.hpp"

namespace fuzz_input {

// The known quantity names, sorted: a quantity byte of the input indexes them.
inline const std::vector<std::string>& quantity_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& entry : vetch::quantity_table()) out.push_back(entry.first);
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}

// A fuzz input: byte 0 = number of quantities (mod 16), byte 1 = flags, then one
// byte per quantity (an index into the sorted names), then the file bytes.
struct Input {
  std::vector<std::string> quantities;
  std::uint8_t flags = 0;
  const std::uint8_t* file = nullptr;
  std::size_t file_size = 0;
};

inline std::optional<Input> parse(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return std::nullopt;
  const std::size_t n_quantities = data[0] % 16;
  if (size < 2 + n_quantities) return std::nullopt;
  Input input;
  input.flags = data[1];
  const auto& names = quantity_names();
  for (std::size_t i = 0; i < n_quantities; ++i) {
    input.quantities.push_back(names[data[2 + i] % names.size()]);
  }
  input.file = data + 2 + n_quantities;
  input.file_size = size - 2 - n_quantities;
  return input;
}

// The file bytes as an anonymous in-memory file (a regular file with a size), or
// as a pipe.
class Source {
 public:
  Source(const std::uint8_t* data, std::size_t size, bool pipe) {
    // A pipe holds 64 KiB without a reader; larger inputs go to a memory file.
    if (pipe && size <= 60000) {
      int fds[2];
      if (::pipe(fds) != 0) __builtin_trap();
      if (size != 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size)) {
        __builtin_trap();
      }
      ::close(fds[1]);
      fd_ = fds[0];
    } else {
      fd_ = ::memfd_create("fuzz_input", 0);
      if (fd_ < 0) __builtin_trap();
      if (size != 0 && ::write(fd_, data, size) != static_cast<ssize_t>(size)) __builtin_trap();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~Source() { ::close(fd_); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  const std::string& path() const noexcept { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace fuzz_input
