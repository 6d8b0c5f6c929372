// Column buffers: items survive growth by remapping, release hands them over intact,
// and a let-go mapping is reused by the next column that outgrows the small sizes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "columns/column_buffer.hpp"

namespace vetch::columns {
namespace {

// Fills n items of 8 bytes, item k holding k, in steps of `step` items.
void fill(ColumnBuffer& column, std::uint64_t n, std::uint64_t step) {
  for (std::uint64_t k = 0; k < n;) {
    const std::uint64_t take = std::min(step, n - k);
    std::uint8_t* at = column.extend(static_cast<std::size_t>(take));
    for (std::uint64_t j = 0; j < take; ++j, ++k) std::memcpy(at + 8 * j, &k, 8);
  }
}

bool holds_counting(const std::uint8_t* data, std::uint64_t n) {
  for (std::uint64_t k = 0; k < n; ++k) {
    std::uint64_t value = 0;
    std::memcpy(&value, data + 8 * k, 8);
    if (value != k) return false;
  }
  return true;
}

TEST(ColumnBuffer, ItemsSurviveGrowthPastHugePages) {
  for (const std::uint64_t step : {1u, 7u, 4096u, 1u << 20}) {
    ColumnBuffer column(8);
    fill(column, 3'000'000, step);  // 24 MB: many remappings, huge-page sizes
    ASSERT_EQ(column.size(), 3'000'000u);
    EXPECT_TRUE(holds_counting(column.data(), column.size())) << "step " << step;
  }
}

TEST(ColumnBuffer, ReleaseHandsTheItemsOverAndEmptiesTheBuffer) {
  ColumnBuffer column(8);
  fill(column, 100'000, 333);
  const ColumnStorage storage = column.release();
  ASSERT_NE(storage.data(), nullptr);
  EXPECT_TRUE(holds_counting(storage.data(), 100'000));
  EXPECT_EQ(column.size(), 0u);
  EXPECT_EQ(column.data(), nullptr);
  // The buffer can be used again afterwards.
  fill(column, 10, 10);
  EXPECT_TRUE(holds_counting(column.data(), 10));
}

TEST(ColumnBuffer, AnEmptyColumnHasNoStorage) {
  ColumnBuffer never(4);
  EXPECT_EQ(never.release().data(), nullptr);
  ColumnBuffer emptied(4);
  emptied.extend(0);
  EXPECT_EQ(emptied.release().data(), nullptr);
}

// The kept mappings are process-wide and the largest one serves first: this holds as
// written when the test has its process to itself, as ctest runs it.
TEST(ColumnBuffer, ALetGoMappingServesTheNextLargeColumn) {
  std::uint8_t* first = nullptr;
  {
    ColumnBuffer column(8);
    fill(column, 1'000'000, 1 << 16);
    const ColumnStorage storage = column.release();
    first = storage.data();
  }  // the 8 MB mapping is kept
  ColumnBuffer next(8);
  fill(next, 1'000'000, 1 << 16);
  EXPECT_EQ(next.data(), first);
  EXPECT_TRUE(holds_counting(next.data(), next.size()));
}

// A reserved column takes its items without another growth, even in many small steps,
// after what it held already; a reservation beyond the bound is cut to it.
TEST(ColumnBuffer, AReservedColumnGrowsNoMore) {
  for (const std::uint64_t before : {0u, 5u, 300'000u}) {
    ColumnBuffer column(8);
    fill(column, before, 1000);
    column.reserve(2'000'000);
    const std::uint8_t* const data = column.data();
    fill(column, 2'000'000, 4093);  // items counting from 0 again
    EXPECT_EQ(column.data(), data) << "after " << before;
    ASSERT_EQ(column.size(), before + 2'000'000);
    EXPECT_TRUE(holds_counting(column.data(), before));
    EXPECT_TRUE(holds_counting(column.data() + 8 * before, 2'000'000));
  }
  ColumnBuffer huge(8);
  huge.reserve(std::size_t{1} << 62);  // far beyond the bound: no throw, the bound's room
  const std::uint8_t* const data = huge.data();
  fill(huge, ColumnBuffer::kMostReserved / 8, 1 << 20);
  EXPECT_EQ(huge.data(), data);
  EXPECT_TRUE(holds_counting(huge.data(), huge.size()));
}

// A kept mapping smaller than the column needs still serves it: it grows, with the
// items copied into it before.
TEST(ColumnBuffer, AKeptMappingGrowsToTheColumn) {
  {
    ColumnBuffer column(8);
    fill(column, 300'000, 1 << 16);
    (void)column.release();
  }  // a 2.4 MB mapping is kept
  ColumnBuffer next(8);
  fill(next, 1000, 1000);
  next.reserve(3'000'000);
  std::uint8_t* at = next.extend(3'000'000);
  for (std::uint64_t k = 1000; k < 3'001'000; ++k, at += 8) std::memcpy(at, &k, 8);
  EXPECT_TRUE(holds_counting(next.data(), next.size()));
}

}  // namespace
}  // namespace vetch::columns
