#include "io/input_file.hpp"

#include <sys/stat.h>

namespace vetch {

namespace {
// Large enough that small blocks cost no system call each; large byte blocks
// bypass it and are read straight into their destination.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;
}  // namespace

InputFile::InputFile(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {
  if (!file_) return;
  buffer_ = std::make_unique<char[]>(kBufferSize);
  std::setvbuf(file_.get(), buffer_.get(), _IOFBF, kBufferSize);
  struct stat info {};
  if (::fstat(::fileno(file_.get()), &info) == 0 && S_ISREG(info.st_mode)) {
    size_ = static_cast<std::uint64_t>(info.st_size);
  }
}

bool InputFile::read(void* dst, std::size_t n) {
  if (failed_) return false;
  if (n == 0) return true;
  const std::size_t got = std::fread(dst, 1, n, file_.get());
  position_ += got;
  if (got != n) failed_ = true;
  return !failed_;
}

std::optional<std::uint64_t> InputFile::remaining() const noexcept {
  if (!size_) return std::nullopt;
  return *size_ > position_ ? *size_ - position_ : 0;
}

}  // namespace vetch
