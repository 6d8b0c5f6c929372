#include "io/plain_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "io/bytes.hpp"

namespace vetch {

bool plain_particle_file(const std::string& path, const std::vector<std::string>& foreign) {
  // Looked at before it is opened: opening a named pipe would wait for its writer,
  // and would take the stream from the reader that it is meant for.
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::array<std::uint8_t, 12> head{};
  ssize_t got = 0;
  do {
    got = ::pread(fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(head.size())) return false;
  for (const std::string& magic : foreign) {
    if (magic.size() <= head.size() &&
        std::equal(magic.begin(), magic.end(), head.begin(),
                   [](char m, std::uint8_t h) { return static_cast<std::uint8_t>(m) == h; })) {
      return false;
    }
  }
  return 12 + std::uint64_t{load_u32(head.data() + 8)} <= size;
}

}  // namespace vetch
