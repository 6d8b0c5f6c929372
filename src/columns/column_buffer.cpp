#include "columns/column_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#ifndef __linux__
#error "column buffers grow with mremap, which only Linux has"
#endif

namespace vetch::columns {

namespace {
constexpr std::size_t kFirstMapping = std::size_t{16} << 10;
// From this size on a column asks for transparent huge pages: one fault then
// fills 2 MiB instead of 4 KiB.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Mappings of columns that were let go, kept for the next columns. The kernel hands
// out fresh pages zeroed, one fault at a time; a kept mapping's pages are resident
// and need neither. Bounded, so that at most this much memory stays with the process.
class MappingPool {
 public:
  static constexpr std::size_t kLimit = std::size_t{128} << 20;
  static constexpr std::size_t kSmallest = std::size_t{1} << 20;

  void give(std::uint8_t* data, std::size_t bytes) noexcept {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (bytes >= kSmallest && held_ + bytes <= kLimit) {
        try {
          kept_.emplace_back(data, bytes);
          held_ += bytes;
          return;
        } catch (...) {
        }
      }
    }
    ::munmap(data, bytes);
  }

  // The largest kept mapping of at least `bytes`, or none.
  std::pair<std::uint8_t*, std::size_t> take(std::size_t bytes) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->second >= bytes && (best == kept_.end() || it->second > best->second)) best = it;
    }
    if (best == kept_.end()) return {nullptr, 0};
    const auto found = *best;
    kept_.erase(best);
    held_ -= found.second;
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::uint8_t*, std::size_t>> kept_;
  std::size_t held_ = 0;
};

MappingPool& pool() {
  // Never destroyed: columns may be let go during interpreter shutdown.
  static auto* instance = new MappingPool;
  return *instance;
}
}  // namespace

ColumnStorage::~ColumnStorage() {
  if (data_ != nullptr) pool().give(data_, mapped_);
}

void ColumnBuffer::grow(std::size_t n) {
  const std::size_t max_items =
      (std::numeric_limits<std::size_t>::max() / 2 - kHugePage) / item_size_;
  if (n > max_items - size_) throw std::bad_alloc();
  std::size_t want = (size_ + n) * item_size_;
  if (want < 2 * mapped_) want = 2 * mapped_;
  if (want < kFirstMapping) want = kFirstMapping;
  want = round_up(want, want >= kHugePage ? kHugePage : page_size());
  if (mapped_ < MappingPool::kSmallest && want >= MappingPool::kSmallest) {
    // Moving on from small: into the largest kept mapping if there is one, which
    // may well hold the whole column (else it grows below, its pages kept); the few
    // bytes so far are copied over.
    if (const auto [kept, bytes] = pool().take(MappingPool::kSmallest); kept != nullptr) {
      if (size_ != 0) std::memcpy(kept, data_, size_ * item_size_);
      if (data_ != nullptr) ::munmap(data_, mapped_);
      data_ = kept;
      mapped_ = bytes;
      capacity_ = bytes / item_size_;
      if (bytes >= want) return;
    }
  }
  void* grown = data_ == nullptr ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : ::mremap(data_, mapped_, want, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) throw std::bad_alloc();
  if (want >= kHugePage) ::madvise(grown, want, MADV_HUGEPAGE);  // a hint; refusal is harmless
  data_ = static_cast<std::uint8_t*>(grown);
  mapped_ = want;
  capacity_ = want / item_size_;
}

void ColumnBuffer::reserve(std::size_t n) noexcept {
  const std::size_t most = kMostReserved / item_size_;
  if (n > most) n = most;
  try {
    if (n > capacity_ - size_) grow(n);
  } catch (const std::bad_alloc&) {
    // Only a hint: the column grows as it goes.
  }
}

ColumnStorage ColumnBuffer::release() noexcept {
  std::uint8_t* data = std::exchange(data_, nullptr);
  std::size_t mapped = std::exchange(mapped_, 0);
  const std::size_t used = round_up(size_ * item_size_, page_size());
  size_ = capacity_ = 0;
  if (data != nullptr && used < mapped && ::mremap(data, mapped, used, 0) != MAP_FAILED) {
    mapped = used;  // a shrink in place; should it fail, the whole mapping stays
  }
  if (data != nullptr && used == 0) {
    ::munmap(data, mapped);
    return {};
  }
  return {data, mapped};
}

}  // namespace vetch::columns
