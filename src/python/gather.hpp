#pragma once

#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>

#include "access/accessor.hpp"
#include "io/byte_buffer.hpp"

namespace vetch {

namespace py = pybind11;

// One (name, new 1-D array) pair per resolved field, values copied out of the
// records: float64 for Double fields, int32 for Int fields.
py::list gather_arrays(const ByteBuffer& records, std::int64_t count, std::uint64_t record_size,
                       const std::vector<ResolvedField>& fields);

py::list gather_particles(const Accessor& accessor, const ParticleBlock& block);
py::list gather_incoming(const Accessor& accessor, const InteractionBlock& block);
py::list gather_outgoing(const Accessor& accessor, const InteractionBlock& block);

}  // namespace vetch
