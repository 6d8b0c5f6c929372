#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "columns/column_buffer.hpp"

namespace vetch::columns {

// One named column of a chunk; `kind` is the NumPy kind of its items ('f' float,
// 'i' signed, 'u' unsigned, 'b' boolean), their size that of the buffer's items.
struct Column {
  Column(std::string column_name, char column_kind, std::size_t item_size)
      : name(std::move(column_name)), kind(column_kind), values(item_size) {}
  std::string name;
  char kind;
  ColumnBuffer values;
};

// The columns decoded from a run of whole blocks of one file.
struct ColumnChunk {
  std::vector<Column> columns;
  // Blocks of the reader's kind in the chunk (events, where the reader counts
  // them), and the index in the file of the first of them.
  std::uint64_t blocks = 0;
  std::uint64_t first_block = 0;
  std::uint64_t start_offset = 0;  // byte offsets of the chunk in the file
  std::uint64_t end_offset = 0;
};

}  // namespace vetch::columns
