#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace vetch::columns {

// Memory of a finished column: a private anonymous mapping, unmapped when this
// goes. Whoever takes a column over (a NumPy array) keeps one of these alive.
class ColumnStorage {
 public:
  ColumnStorage() = default;
  ColumnStorage(std::uint8_t* data, std::size_t mapped) noexcept : data_(data), mapped_(mapped) {}
  ~ColumnStorage();
  ColumnStorage(ColumnStorage&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}
  ColumnStorage& operator=(ColumnStorage&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(mapped_, other.mapped_);
    return *this;
  }
  ColumnStorage(const ColumnStorage&) = delete;
  ColumnStorage& operator=(const ColumnStorage&) = delete;

  std::uint8_t* data() const noexcept { return data_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t mapped_ = 0;
};

// Growable storage for one column, left uninitialised: every item is written by the
// decoder right after room is made for it. It is a memory mapping that grows by
// remapping its pages (mremap), so a column of any length is never copied, and the
// pages of the capacity beyond its end are never touched, so they cost no memory.
class ColumnBuffer {
 public:
  explicit ColumnBuffer(std::size_t item_size) noexcept : item_size_(item_size) {}
  // A storage that owns the mapping for one statement unmaps it.
  ~ColumnBuffer() { ColumnStorage(data_, mapped_); }
  ColumnBuffer(ColumnBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        mapped_(std::exchange(other.mapped_, 0)),
        item_size_(other.item_size_) {}
  ColumnBuffer& operator=(ColumnBuffer&&) = delete;
  ColumnBuffer(const ColumnBuffer&) = delete;
  ColumnBuffer& operator=(const ColumnBuffer&) = delete;

  // Room for n more items at the end; returns where the first of them goes.
  std::uint8_t* extend(std::size_t n) {
    if (n > capacity_ - size_) grow(n);
    std::uint8_t* at = data_ + size_ * item_size_;
    size_ += n;
    return at;
  }

  // Room for n more items (at most kMostReserved bytes) in one growth, when the
  // count is known beforehand: a mapping of the whole column, which gets large pages
  // throughout. Only addresses are taken: pages cost memory once items are written
  // to them, and release() gives back those of the room left unused. A hint, that
  // does nothing where the memory cannot be had.
  void reserve(std::size_t n) noexcept;
  static constexpr std::size_t kMostReserved = std::size_t{512} << 20;

  template <class T>
  void push(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(extend(1), &value, sizeof(T));
  }

  std::size_t size() const noexcept { return size_; }
  std::size_t item_size() const noexcept { return item_size_; }
  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }

  // Hands the memory over, trimmed to whole pages around the items; the buffer is
  // empty afterwards.
  ColumnStorage release() noexcept;

 private:
  void grow(std::size_t n);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;      // items
  std::size_t capacity_ = 0;  // items
  std::size_t mapped_ = 0;    // bytes
  std::size_t item_size_;
};

}  // namespace vetch::columns
