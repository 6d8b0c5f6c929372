// Column buffers: items survive growth by remapping, release hands them over intact,
// and a let-go mapping is reused by the next column that outgrows the small sizes.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vetch::columns
