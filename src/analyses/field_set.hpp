#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "access/accessor.hpp"
#include "io/records.hpp"

// std::fma is a library call unless the compiler may assume the processor's fused
// multiply-add instructions, which the baseline x86-64 lacks. A particle loop marked
// with this is built twice, and the loader picks the build the processor runs; fma
// rounds once either way, so both give the same results. The loader's resolvers
// run before sanitizer runtimes start, so sanitized builds turn this off
// (VETCH_TARGET_CLONES=OFF in CMake; always under ThreadSanitizer).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(VETCH_NO_TARGET_CLONES) && !defined(__SANITIZE_THREAD__)
#define VETCH_FMA_CLONES __attribute__((target_clones("fma", "default")))
// The same for loops the compiler puts on vectors: with AVX2 on four lanes
// rather than two. AVX2 alone brings no fused multiply-add (and the build never
// contracts on its own), so both builds round alike.
#define VETCH_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VETCH_FMA_CLONES
#define VETCH_AVX2_CLONES
#endif

namespace vetch {

// The particle fields a built-in analysis reads, resolved by name once per
// layout. Offsets are re-resolved when blocks start arriving under another
// layout, and every block is checked to hold whole records that contain every
// field, so the per-particle loop can read without further checks.
//
// Threads: part of its analysis, and used only by the read that feeds it.
template <std::size_t N>
class FieldSet {
 public:
  explicit FieldSet(const std::array<const char*, N>& names) : names_(names) {}

  bool resolved() const noexcept { return resolved_; }

  // Returns true when the fields were (re-)resolved by this call.
  bool ensure(const Accessor& accessor) {
    if (resolved_ && accessor.same_layout(layout_)) return false;
    resolved_ = false;
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < N; ++i) {
      const FieldHandle handle = accessor.resolve(names_[i]);
      offsets_[i] = handle.offset;
      const std::uint64_t field_end = handle.offset + quantity_size(handle.type);
      if (field_end > end) end = field_end;
    }
    record_end_ = end;
    layout_ = accessor.layout();
    resolved_ = true;
    return true;
  }

  void check_block(const ParticleBlock& block, const std::string& who) const {
    const std::uint64_t n = block.n_particles;
    if (n == 0) return;
    if (block.record_size < record_end_ || n > block.particle_data.size() / block.record_size) {
      throw std::runtime_error(who + ": the block's records (" + std::to_string(block.record_size) +
                               " bytes) do not hold the resolved fields");
    }
    // Records of the same size may still hold other fields at these offsets.
    if (!layouts_match(block.layout.get(), layout_.lock().get())) {
      throw std::runtime_error(who + ": the block was decoded with another layout than the " +
                               "accessor's; forward blocks through the accessor of their reader");
    }
  }

  std::uint64_t operator[](std::size_t i) const noexcept { return offsets_[i]; }

 private:
  std::array<const char*, N> names_;
  std::array<std::uint64_t, N> offsets_{};
  std::uint64_t record_end_ = 0;
  std::weak_ptr<const Layout> layout_;
  bool resolved_ = false;
};

}  // namespace vetch
