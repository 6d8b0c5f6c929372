#include "python/gather.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace vetch {

namespace {

// Records are copied field by field in tiles that stay in the first-level cache:
// a field-by-field pass over a whole block would fetch every record's cache
// lines from further away once per field.
constexpr std::int64_t kTileRecords = 256;

template <class T>
void strided_copy(const std::uint8_t* field, std::uint64_t record_size, T* out,
                  std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i, field += record_size) {
    std::memcpy(out + i, field, sizeof(T));
  }
}

struct Column {
  py::array array;
  std::uint8_t* out;
  std::uint64_t offset;
  bool is_double;
};

}  // namespace

py::list gather_arrays(const ByteBuffer& records, std::int64_t count, std::uint64_t record_size,
                       const std::vector<ResolvedField>& fields) {
  std::vector<Column> columns;
  columns.reserve(fields.size());
  for (const auto& [name, handle] : fields) {
    const std::uint64_t width = quantity_size(handle.type);
    // Fields resolved under another layout than the block's may not fit its
    // records; such a read would leave the block's bytes.
    if (handle.offset > record_size || width > record_size - handle.offset ||
        (count > 0 && static_cast<std::uint64_t>(count) > records.size() / record_size)) {
      throw std::runtime_error("gather: field '" + name + "' does not fit the block's records of " +
                               std::to_string(record_size) + " bytes");
    }
    // A negative count reaches NumPy as is, which refuses it with its ValueError.
    const bool is_double = handle.type == QuantityType::Double;
    py::array array = is_double
                          ? py::array(py::array_t<double>(static_cast<py::ssize_t>(count)))
                          : py::array(py::array_t<std::int32_t>(static_cast<py::ssize_t>(count)));
    auto* out = static_cast<std::uint8_t*>(array.mutable_data());
    columns.push_back(Column{std::move(array), out, handle.offset, is_double});
  }
  for (std::int64_t first = 0; first < count; first += kTileRecords) {
    const std::int64_t n = std::min(kTileRecords, count - first);
    const std::uint8_t* const tile =
        records.data() + static_cast<std::uint64_t>(first) * record_size;
    for (const Column& c : columns) {
      if (c.is_double) {
        strided_copy(tile + c.offset, record_size, reinterpret_cast<double*>(c.out) + first, n);
      } else {
        strided_copy(tile + c.offset, record_size, reinterpret_cast<std::int32_t*>(c.out) + first,
                     n);
      }
    }
  }
  py::list result;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    result.append(py::make_tuple(py::str(fields[i].first), std::move(columns[i].array)));
  }
  return result;
}

namespace {

// Offsets resolved under one layout mean other fields (or nothing) in the
// records of another, even of the same size. Equal quantity lists are one layout,
// whichever reader decoded the block and whether it still lives.
template <class Block>
void check_layout(const Accessor& accessor, const Block& block) {
  if (!accessor.resolved_fields().empty() && !accessor.fields_match(block.layout)) {
    throw std::runtime_error(
        "gather: the block was decoded with another layout than the accessor's fields; gather it "
        "through an accessor whose fields come from a reader of the block's quantity list");
  }
}

}  // namespace

py::list gather_particles(const Accessor& accessor, const ParticleBlock& block) {
  check_layout(accessor, block);
  return gather_arrays(block.particle_data, block.n_particles, block.record_size,
                       accessor.resolved_fields());
}

py::list gather_incoming(const Accessor& accessor, const InteractionBlock& block) {
  check_layout(accessor, block);
  return gather_arrays(block.incoming_data, block.n_in, block.record_size,
                       accessor.resolved_fields());
}

py::list gather_outgoing(const Accessor& accessor, const InteractionBlock& block) {
  check_layout(accessor, block);
  return gather_arrays(block.outgoing_data, block.n_out, block.record_size,
                       accessor.resolved_fields());
}

}  // namespace vetch
