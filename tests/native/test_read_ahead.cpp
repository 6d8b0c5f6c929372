// Read-ahead over a fake file: bytes come out in order whatever the read sizes,
// a short read met by the worker is met again by the reader at the same byte
// (and reading goes on directly after it), and a reader that stops early does not
// leave the worker hanging.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <numeric>
#include <vector>

#include "io/read_ahead.hpp"

namespace {

using vetch::ReadAhead;

// A file of `size` bytes (byte i is i * 7 mod 251) that comes up short once, at
// `short_at`: the read that reaches it stops there, the next one goes on.
class FakeFile {
 public:
  FakeFile(std::size_t size, std::size_t short_at) : short_at_(short_at) {
    bytes_.resize(size);
    for (std::size_t i = 0; i < size; ++i) bytes_[i] = static_cast<std::uint8_t>(i * 7 % 251);
  }

  std::size_t fetch(void* dst, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t end = std::min(bytes_.size(), position_ + n);
    if (!shorted_ && position_ < short_at_ && end > short_at_) {
      end = short_at_;
      shorted_ = true;
    }
    std::memcpy(dst, bytes_.data() + position_, end - position_);
    const std::size_t got = end - position_;
    position_ = end;
    return got;
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t short_at_;
  std::size_t position_ = 0;
  bool shorted_ = false;
  std::mutex mutex_;
};

struct AlwaysReadAhead : ::testing::Test {
  void SetUp() override { ReadAhead::set_mode(ReadAhead::Mode::kAlways); }
  void TearDown() override { ReadAhead::set_mode(ReadAhead::Mode::kAuto); }
};

// Reads the whole file in pieces of varying sizes; returns the bytes and the
// offsets at which a read came back short.
std::pair<std::vector<std::uint8_t>, std::vector<std::size_t>> read_all(ReadAhead& source) {
  std::vector<std::uint8_t> out;
  std::vector<std::size_t> shorts;
  const std::size_t sizes[] = {1, 17, 4096, 300000, 1 << 20, 3 << 20, 12};
  for (std::size_t k = 0;; ++k) {
    const std::size_t n = sizes[k % std::size(sizes)];
    std::vector<std::uint8_t> piece(n);
    const std::size_t got = source.read(piece.data(), n);
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    if (got < n) {
      shorts.push_back(out.size());
      if (got == 0 && shorts.size() > 1 && shorts[shorts.size() - 2] == out.size()) break;
    }
  }
  return {out, shorts};
}

TEST_F(AlwaysReadAhead, DeliversEveryByteInOrderAndShortReadsWhereTheFileHasThem) {
  const std::size_t size = (20u << 20) + 12345;
  for (const std::size_t short_at :
       {std::size_t{(5u << 20) + 1}, std::size_t{(3u << 20) + 77}, size}) {
    FakeFile file(size, short_at);
    ReadAhead source([&](void* dst, std::size_t n) { return file.fetch(dst, n); }, size);
    const auto [bytes, shorts] = read_all(source);
    EXPECT_TRUE(source.started());
    EXPECT_EQ(bytes, file.bytes()) << "short at " << short_at;
    // The one short read comes at the byte where the file had it, then the end.
    ASSERT_GE(shorts.size(), 2u);
    EXPECT_EQ(shorts.front(), std::min(short_at, size));
    EXPECT_EQ(shorts.back(), size);
  }
}

TEST_F(AlwaysReadAhead, SmallFilesAndUnknownSizesAreReadDirectly) {
  FakeFile file(1000, 1000);
  ReadAhead small([&](void* dst, std::size_t n) { return file.fetch(dst, n); }, 1000);
  std::uint8_t byte = 0;
  EXPECT_EQ(small.read(&byte, 1), 1u);
  EXPECT_FALSE(small.started());
  ReadAhead unsized([&](void* dst, std::size_t n) { return file.fetch(dst, n); }, std::nullopt);
  EXPECT_EQ(unsized.read(&byte, 1), 1u);
  EXPECT_FALSE(unsized.started());
}

TEST(ReadAheadOff, NeverStarts) {
  ReadAhead::set_mode(ReadAhead::Mode::kOff);
  FakeFile file(16u << 20, 16u << 20);
  ReadAhead source([&](void* dst, std::size_t n) { return file.fetch(dst, n); }, 16u << 20);
  const auto [bytes, shorts] = read_all(source);
  ReadAhead::set_mode(ReadAhead::Mode::kAuto);
  EXPECT_FALSE(source.started());
  EXPECT_EQ(bytes, file.bytes());
}

TEST_F(AlwaysReadAhead, StopsCleanlyWhenTheReaderLeavesEarly) {
  FakeFile file(64u << 20, 64u << 20);
  {
    ReadAhead source([&](void* dst, std::size_t n) { return file.fetch(dst, n); }, 64u << 20);
    std::vector<std::uint8_t> piece(100);
    ASSERT_EQ(source.read(piece.data(), piece.size()), piece.size());
    EXPECT_TRUE(source.started());
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), file.bytes().begin()));
  }  // joins a worker that waits on a full ring
}

}  // namespace
