#include "analyses/flow_particles.hpp"

#include <algorithm>
#include <cmath>

#include "analyses/field_set.hpp"
#include "analyses/particle_kinds.hpp"
#include "io/bytes.hpp"

// This file is compiled with -fno-math-errno (CMakeLists.txt): a square root
// that need not set errno for a negative argument (and a pT^2 never is one) is
// a plain instruction, which lets the compiler put the loop of the kinematics
// on vectors. The values are the same: IEEE square roots and quotients round
// correctly in vector registers as in scalar ones.

namespace vetch {

namespace {

// The most records the kinematics take at a time.
constexpr std::uint32_t kPart = 256;

// The fields of a part's records, one array per field, so that the arithmetic
// runs over them in vectors.
struct Columns {
  double px[kPart], py[kPart], pz[kPart], e[kPart];
  double charged[kPart];  // 1 for a charged particle that is no left-out spectator, else 0
};

// The arithmetic of every particle, with no branch and no call: the rapidity
// bin and the integer bins are left to the pass in order.
struct Arithmetic {
  double c[kPart], s[kPart];
  double pt_position[kPart];  // (pT - lower) / width, as UniformAxis::find forms it
  double ratio[kPart];        // (E + pz) / (E - pz), whose half log is the rapidity
  // The tests below, one bit each, summed as doubles: sums of distinct powers
  // of two are exact, and the loop keeps to one width of numbers, which is what
  // puts it on vectors of the baseline processor.
  double tests[kPart];
};

// The bits of Arithmetic::tests.
enum Test : std::uint32_t {
  kChargedBit = 1U << 0,
  kAboveRefMin = 1U << 1,  // pT >= ref_pt_min
  kBelowRefMax = 1U << 2,  // pT < ref_pt_max
  kReach = 1U << 3,        // |eta| < subevent_eta_max
  kOutsideGap = 1U << 4,   // |eta| >= gap / 2
  kAboveEtaMin = 1U << 5,  // eta >= eta_min
  kBelowEtaMax = 1U << 6,  // eta < eta_max
  kBackwardBit = 1U << 7,  // pz < 0
  kMiddleBit = 1U << 8,    // |eta| < middle_eta
  kOuterBit = 1U << 9,     // |eta| >= middle_eta + middle_gap
  kHasAzimuth = 1U << 10,  // pT > 0
  kPhysical = 1U << 11,    // E > |pz|
  kAbovePtLower = 1U << 12,
  kBelowPtUpper = 1U << 13,
};

double bit(bool set, Test test) noexcept { return set ? static_cast<double>(test) : 0.0; }

void gather(const std::uint8_t* records, std::uint64_t stride, std::uint32_t n, const FlowCuts& k,
            Columns& out) noexcept {
  const std::uint8_t* record = records;
  for (std::uint32_t i = 0; i < n; ++i, record += stride) {
    out.px[i] = load_f64(record + k.px);
    out.py[i] = load_f64(record + k.py);
    out.pz[i] = load_f64(record + k.pz);
    out.e[i] = load_f64(record + k.p0);
    // & for &&, so that no branch depends on the particle.
    const bool spectator =
        !k.include_spectators & is_spectator(load_i32(record + k.pdg), load_i32(record + k.ncoll));
    out.charged[i] = ((load_i32(record + k.charge) != 0) & !spectator) ? 1.0 : 0.0;
  }
}

VETCH_AVX2_CLONES
void compute(const Columns& in, std::uint32_t n, const FlowCuts& k, Arithmetic& out) noexcept {
  const double pt_lower = k.pt_axis->lower(), pt_upper = k.pt_axis->upper();
  const double pt_width = k.pt_axis->width();
  for (std::uint32_t i = 0; i < n; ++i) {
    const double px = in.px[i], py = in.py[i], pz = in.pz[i], e = in.e[i];
    const double pt2 = px * px + py * py;
    const double pt = std::sqrt(pt2);
    // Azimuth relative to the reaction plane, as cosine and sine: the harmonics
    // follow by the angle-addition formulas, without trigonometric calls.
    const double inv_pt = 1.0 / pt;
    const double c0 = px * inv_pt, s0 = py * inv_pt;
    out.c[i] = c0 * k.cos_plane + s0 * k.sin_plane;
    out.s[i] = s0 * k.cos_plane - c0 * k.sin_plane;
    out.pt_position[i] = (pt - pt_lower) / pt_width;
    out.ratio[i] = (e + pz) / (e - pz);
    const double p2 = pz * pz + pt2;
    const double pz2 = pz * pz;
    const double signed_pz2 = pz * std::fabs(pz);
    out.tests[i] = in.charged[i] + bit(pt >= k.ref_pt_min, kAboveRefMin) +
                   bit(pt < k.ref_pt_max, kBelowRefMax) + bit(pz2 < k.subevent_edge * p2, kReach) +
                   bit(pz2 >= k.gap_edge * p2, kOutsideGap) +
                   bit(signed_pz2 >= k.window_min * p2, kAboveEtaMin) +
                   bit(signed_pz2 < k.window_max * p2, kBelowEtaMax) + bit(pz < 0.0, kBackwardBit) +
                   bit(pz2 < k.middle_edge * p2, kMiddleBit) +
                   bit(pz2 >= k.outer_edge * p2, kOuterBit) + bit(pt2 > 0.0, kHasAzimuth) +
                   bit(e > std::fabs(pz), kPhysical) + bit(pt >= pt_lower, kAbovePtLower) +
                   bit(pt < pt_upper, kBelowPtUpper);
  }
}

bool all_of(std::uint32_t tests, std::uint32_t wanted) noexcept {
  return (tests & wanted) == wanted;
}

// FlowParticle's flags from the tests.
std::uint32_t flags_of(std::uint32_t t) noexcept {
  using P = FlowParticle;
  const auto flag = [](bool set, std::uint32_t f) { return set ? f : 0U; };
  return flag(all_of(t, kChargedBit), P::kCharged) |
         flag(all_of(t, kChargedBit | kAboveRefMin | kBelowRefMax), P::kReference) |
         flag(all_of(t, kReach), P::kInReach) |
         flag(all_of(t, kReach | kOutsideGap), P::kInSubevent) |
         flag(all_of(t, kAboveEtaMin | kBelowEtaMax), P::kInWindow) |
         flag(all_of(t, kBackwardBit), P::kBackward) | flag(all_of(t, kMiddleBit), P::kMiddle) |
         flag(all_of(t, kOuterBit), P::kOuter);
}

}  // namespace

std::uint32_t flow_particles(const std::uint8_t* records, std::uint64_t stride, std::uint32_t n,
                             const FlowCuts& cuts, FlowParticle* out) noexcept {
  const FlowCuts k = cuts;  // in locals: the stores to `out` could alias the cuts
  const std::uint64_t y_bins = k.y_axis->bins();
  const std::uint64_t pt_bins = k.pt_axis->bins();
  Columns columns;
  Arithmetic arithmetic;
  std::uint32_t kept = 0;
  for (std::uint32_t first = 0; first < n; first += kPart) {
    const std::uint32_t count = std::min(kPart, n - first);
    const std::uint8_t* const part = records + first * stride;
    gather(part, stride, count, k, columns);
    compute(columns, count, k, arithmetic);
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto tests = static_cast<std::uint32_t>(arithmetic.tests[i]);
      std::uint64_t iy = y_bins;
      // Nearly every particle takes this branch.
      if (all_of(tests, kPhysical)) iy = k.y_bins->find(arithmetic.ratio[i]);
      // The rest of UniformAxis::find: a position that rounds up to the bin count
      // stays in the last bin.
      const std::uint64_t ipt =
          all_of(tests, kAbovePtLower | kBelowPtUpper)
              ? std::min(static_cast<std::uint64_t>(arithmetic.pt_position[i]), pt_bins - 1)
              : pt_bins;
      FlowParticle& particle = out[kept];
      particle.c = arithmetic.c[i];
      particle.s = arithmetic.s[i];
      // Both bin counts come from checked settings far below 2^32.
      particle.iy = static_cast<std::uint32_t>(iy);
      particle.ipt = static_cast<std::uint32_t>(ipt);
      particle.pdg = load_i32(part + i * stride + k.pdg);
      particle.flags = flags_of(tests);
      // A particle without azimuth is written over by the next one (its NaNs go
      // nowhere).
      kept += all_of(tests, kHasAzimuth) ? 1U : 0U;
    }
  }
  return kept;
}

}  // namespace vetch
