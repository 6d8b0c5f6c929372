#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace vetch::columns {

// Growable storage for one column, left uninitialised: every item is written by
// the decoder right after it is made room for. It lives in malloc memory so that
// growing a large column is a realloc, which the C library serves by remapping
// pages rather than copying them, and so that the storage can be handed over
// (`release`) to an owner that frees it with std::free.
class ColumnBuffer {
 public:
  explicit ColumnBuffer(std::size_t item_size) noexcept : item_size_(item_size) {}
  ~ColumnBuffer() { std::free(data_); }
  ColumnBuffer(ColumnBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        item_size_(other.item_size_) {}
  ColumnBuffer& operator=(ColumnBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(item_size_, other.item_size_);
    return *this;
  }
  ColumnBuffer(const ColumnBuffer&) = delete;
  ColumnBuffer& operator=(const ColumnBuffer&) = delete;

  // Room for n more items at the end; returns where the first of them goes.
  std::uint8_t* extend(std::size_t n) {
    if (n > capacity_ - size_) grow(n);
    std::uint8_t* at = data_ + size_ * item_size_;
    size_ += n;
    return at;
  }

  template <class T>
  void push(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(extend(1), &value, sizeof(T));
  }

  std::size_t size() const noexcept { return size_; }
  std::size_t item_size() const noexcept { return item_size_; }
  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }

  // Hands the storage over, trimmed to its size; the caller frees it with
  // std::free. Null when the column is empty.
  std::uint8_t* release() noexcept {
    std::uint8_t* out = std::exchange(data_, nullptr);
    const std::size_t bytes = size_ * item_size_;
    size_ = capacity_ = 0;
    if (bytes == 0) {
      std::free(out);
      return nullptr;
    }
    // Trimming can only shrink; should it fail, the untrimmed block is as good.
    if (void* trimmed = std::realloc(out, bytes)) out = static_cast<std::uint8_t*>(trimmed);
    return out;
  }

 private:
  void grow(std::size_t n) {
    const std::size_t max_items = std::numeric_limits<std::size_t>::max() / item_size_;
    if (n > max_items - size_) throw std::bad_alloc();
    std::size_t want = capacity_ < max_items / 2 ? capacity_ * 2 : max_items;
    if (want < size_ + n) want = size_ + n;
    if (want < kFirstItems) want = kFirstItems;
    void* grown = std::realloc(data_, want * item_size_);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(grown);
    capacity_ = want;
  }

  static constexpr std::size_t kFirstItems = 512;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;      // items
  std::size_t capacity_ = 0;  // items
  std::size_t item_size_;
};

}  // namespace vetch::columns
