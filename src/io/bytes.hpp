#pragma once

#include <cstdint>
#include <cstring>

namespace vetch {

// Little-endian loads from unaligned bytes. Byte copies compile to plain loads on
// the little-endian hosts this runs on; no alignment is ever assumed.
static_assert(sizeof(double) == 8, "binary64 doubles required");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the particle file format is little-endian; big-endian hosts are not supported"
#endif

template <class T>
inline T load(const std::uint8_t* p) noexcept {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

inline double load_f64(const std::uint8_t* p) noexcept { return load<double>(p); }
inline std::int32_t load_i32(const std::uint8_t* p) noexcept { return load<std::int32_t>(p); }
inline std::uint32_t load_u32(const std::uint8_t* p) noexcept { return load<std::uint32_t>(p); }

}  // namespace vetch
