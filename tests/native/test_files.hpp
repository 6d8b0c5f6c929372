/*
 * Builds the bytes of particle files in memory and puts them on disk for the length of a test. The
 * put functions append to one growing buffer, integers in the byte order of the machine, and
 * header() uses them to write magic, two 16-bit words, a 32-bit text length and the text. TempFile
 * then writes such a buffer to a file of its own and removes it when it goes out of scope.
 */
#pragma once

// Bytes of particle files for the native tests, and files that hold them.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace vetch::test_files {

using Bytes = std::vector<std::uint8_t>;

template <class T>
inline void put(Bytes& out, T value) {
  // Going through a byte array copies the object representation as it is, so T has to be trivially
  // copyable.
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  out.insert(out.end(), raw, raw + sizeof(T));
}

inline void put_bytes(Bytes& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

inline Bytes header(const std::string& magic, std::uint16_t w1, std::uint16_t w2,
                    const std::string& text) {
  Bytes out;
  put_bytes(out, magic);
  put(out, w1);
  put(out, w2);
  put(out, static_cast<std::uint32_t>(text.size()));
  put_bytes(out, text);
  return out;
}

// A particle file body on disk, removed again at the end of the test.
class TempFile {
 public:
  explicit TempFile(const Bytes& bytes) {
    // mkstemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/vetch-native-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = name;
    std::size_t written = 0;
    // write may take fewer bytes than asked for, so the loop goes on from where the last call
    // stopped.
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n <= 0) throw std::runtime_error("write failed");
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // A copy would hold the same path, and the first destructor to run would remove the file under
  // the other.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// Exceptions of other types pass through and fail the test.
template <class F>
std::string runtime_message(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace vetch::test_files
