#include "analyses/flow_particles.hpp"

#include <cmath>

#include "analyses/particle_kinds.hpp"
#include "io/bytes.hpp"

namespace vetch {

std::uint32_t flow_particles(const std::uint8_t* records, std::uint64_t stride, std::uint32_t n,
                             const FlowCuts& cuts, FlowParticle* out) noexcept {
  const FlowCuts k = cuts;  // in locals: the stores to `out` could alias the cuts
  const UniformAxis& y_axis = *k.y_axis;
  const UniformAxis& pt_axis = *k.pt_axis;
  const std::uint64_t y_bins = y_axis.bins();
  std::uint32_t kept = 0;
  const std::uint8_t* record = records;
  for (std::uint32_t i = 0; i < n; ++i, record += stride) {
    const double px = load_f64(record + k.px);
    const double py = load_f64(record + k.py);
    const double pt2 = px * px + py * py;
    // A particle without azimuth is written over by the next one (unphysical
    // values only make NaNs that nothing reads).
    const bool has_azimuth = pt2 > 0.0;
    const double pt = std::sqrt(pt2);
    // Azimuth relative to the reaction plane, as cosine and sine: the harmonics
    // follow by the angle-addition formulas, without trigonometric calls.
    const double inv_pt = 1.0 / pt;
    const double c0 = px * inv_pt, s0 = py * inv_pt;
    const std::int32_t pdg = load_i32(record + k.pdg);
    const bool spectator = !k.include_spectators && is_spectator(pdg, load_i32(record + k.ncoll));
    const bool charged = load_i32(record + k.charge) != 0 && !spectator;
    const double e = load_f64(record + k.p0);
    const double pz = load_f64(record + k.pz);
    std::uint64_t iy = y_bins;
    if (e > std::fabs(pz)) iy = y_axis.find(0.5 * std::log((e + pz) / (e - pz)));
    const double p2 = pz * pz + pt2;
    const double pz2 = pz * pz;
    const double signed_pz2 = pz * std::fabs(pz);
    const bool in_reach = pz2 < k.subevent_edge * p2;
    const bool in_subevent = in_reach && pz2 >= k.gap_edge * p2;
    const bool in_window = signed_pz2 >= k.window_min * p2 && signed_pz2 < k.window_max * p2;
    const bool reference = charged && pt >= k.ref_pt_min && pt < k.ref_pt_max;
    using P = FlowParticle;
    const std::uint32_t flags =
        (charged ? P::kCharged : 0u) | (reference ? P::kReference : 0u) |
        (in_reach ? P::kInReach : 0u) | (in_subevent ? P::kInSubevent : 0u) |
        (in_window ? P::kInWindow : 0u) | (pz < 0.0 ? P::kBackward : 0u) |
        (pz2 < k.middle_edge * p2 ? P::kMiddle : 0u) | (pz2 >= k.outer_edge * p2 ? P::kOuter : 0u);
    FlowParticle& particle = out[kept];
    particle.c = c0 * k.cos_plane + s0 * k.sin_plane;
    particle.s = s0 * k.cos_plane - c0 * k.sin_plane;
    // Both bin counts come from checked settings far below 2^32.
    particle.iy = static_cast<std::uint32_t>(iy);
    particle.ipt = static_cast<std::uint32_t>(pt_axis.find(pt));
    particle.pdg = pdg;
    particle.flags = flags;
    kept += has_azimuth ? 1u : 0u;
  }
  return kept;
}

}  // namespace vetch
