#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "io/records.hpp"

namespace vetch {

// The replica (subsample) of an event: a hash of what the event is (its number,
// its particle count and the bytes of its first and last records), so that an
// event lands in the same replica however a run is split into files, and
// events with the same number in different files spread over the replicas.
inline std::uint32_t replica_of(const ParticleBlock& event, std::uint32_t replicas) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  const auto mix = [&h](std::uint64_t word) {
    h ^= word;
    h *= 0x100000001b3ull;
    h ^= h >> 29;
  };
  mix(static_cast<std::uint32_t>(event.event_number));
  mix(event.n_particles);
  const std::uint8_t* data = event.particle_data.data();
  const std::size_t size = event.particle_data.size();
  const std::size_t head = std::min<std::size_t>(size, 64);
  const std::size_t tail_start = size > 64 ? size - 64 : size;
  for (std::size_t at = 0; at + 8 <= head; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + at, 8);
    mix(word);
  }
  for (std::size_t at = tail_start; at + 8 <= size; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + at, 8);
    mix(word);
  }
  // splitmix64's finaliser: every input bit reaches the low bits taken below.
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return static_cast<std::uint32_t>(h % replicas);
}

}  // namespace vetch
