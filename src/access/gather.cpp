/*
 * Copies the chosen fields out of a block's packed records into one NumPy array per field,
 * returned as a list of (name, array) pairs in the order of the resolved fields. The particle,
 * incoming and outgoing entry points differ only in the buffer and count they pass on. For each
 * field the shared routine first checks that it lies inside the records, then walks them with a
 * fixed stride.
 */
#include "access/gather.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>

namespace vetch {

namespace {

template <class T>
py::array_t<T> strided_copy(const std::uint8_t* records, std::int64_t count,
                            std::uint64_t record_size, std::uint64_t offset) {
  // A negative count reaches NumPy as is, which refuses it with its ValueError.
  py::array_t<T> array(static_cast<py::ssize_t>(count));
  T* out = array.mutable_data();
  const std::uint8_t* field = records + offset;
  for (std::int64_t i = 0; i < count; ++i, field += record_size) {
    // Copied bytewise because a field's offset in a packed record need not be aligned for T.
    std::memcpy(out + i, field, sizeof(T));
  }
  return array;
}

}  // namespace

py::list gather_arrays(const ByteBuffer& records, std::int64_t count, std::uint64_t record_size,
                       const std::vector<ResolvedField>& fields) {
  py::list result;
  for (const auto& [name, handle] : fields) {
    // The offset is tested before it is subtracted, so the unsigned difference can't wrap: with
    // 20-byte records an 8-byte field fits at offset 12, but at 16 only 4 bytes remain and it is
    // refused. Dividing the buffer size avoids overflow in count times record size, and a record
    // size of 0 fails the width test before the division.
    const std::uint64_t width = quantity_size(handle.type);
    // Fields resolved under another layout than the block's may not fit its
    // records; such a read would leave the block's bytes.
    if (handle.offset > record_size || width > record_size - handle.offset ||
        (count > 0 && static_cast<std::uint64_t>(count) > records.size() / record_size)) {
      throw std::runtime_error("gather: field '" + name + "' does not fit the block's records of " +
                               std::to_string(record_size) + " bytes");
    }
    py::array array = handle.type == QuantityType::Double
                          ? py::array(strided_copy<double>(records.data(), count, record_size,
                                                           handle.offset))
                          : py::array(strided_copy<std::int32_t>(records.data(), count,
                                                                 record_size, handle.offset));
    result.append(py::make_tuple(py::str(name), std::move(array)));
  }
  return result;
}

py::list gather_particles(const Accessor& accessor, const ParticleBlock& block) {
  return gather_arrays(block.particle_data, block.n_particles, block.record_size,
                       accessor.resolved_fields());
}

py::list gather_incoming(const Accessor& accessor, const InteractionBlock& block) {
  return gather_arrays(block.incoming_data, block.n_in, block.record_size,
                       accessor.resolved_fields());
}

py::list gather_outgoing(const Accessor& accessor, const InteractionBlock& block) {
  return gather_arrays(block.outgoing_data, block.n_out, block.record_size,
                       accessor.resolved_fields());
}

}  // namespace vetch
