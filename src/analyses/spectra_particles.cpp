#include "analyses/spectra_particles.hpp"

#include <algorithm>
#include <cmath>

#include "analyses/field_set.hpp"
#include "analyses/momentum_columns.hpp"
#include "io/bytes.hpp"

// Compiled with -fno-math-errno (CMakeLists.txt), as flow_particles.cpp is and
// for the same reason: its square roots go on vectors.

namespace vetch {

namespace {

constexpr std::uint32_t kPart = 256;

using Columns = MomentumColumns<kPart>;

// The arithmetic of every particle, with no branch and no call. The mass, for
// the particles of the window only, is left to the pass in order: the clamp of
// m^2 at zero keeps the loop off vectors.
struct Arithmetic {
  double pt[kPart], pt2[kPart], mt[kPart], m2[kPart];
  double ratio[kPart];        // (E + pz) / (E - pz)
  double pt_position[kPart];  // (pT - lower) / width, as UniformAxis::find forms it
  double tests[kPart];        // the bits below, summed as doubles (exact; one width of numbers)
};

enum Test : std::uint32_t {
  kPhysical = 1U << 0,  // E > |pz|
  kAbovePtLower = 1U << 1,
  kBelowPtUpper = 1U << 2,
};

double bit(bool set, Test test) noexcept { return set ? static_cast<double>(test) : 0.0; }

bool all_of(std::uint32_t tests, std::uint32_t wanted) noexcept {
  return (tests & wanted) == wanted;
}

VETCH_AVX2_CLONES
void compute(const Columns& in, std::uint32_t n, const SpectraCuts& k, Arithmetic& out) noexcept {
  const UniformAxis& pt_axis = *k.pt_axis;
  const double pt_lower = pt_axis.lower(), pt_upper = pt_axis.upper(), pt_width = pt_axis.width();
  for (std::uint32_t i = 0; i < n; ++i) {
    const double px = in.px[i], py = in.py[i], pz = in.pz[i], e = in.e[i];
    out.ratio[i] = (e + pz) / (e - pz);
    const double pt2 = px * px + py * py;
    const double pt = std::sqrt(pt2);
    out.pt[i] = pt;
    out.pt2[i] = pt2;
    // mT^2 = E^2 - pz^2 and m^2 = mT^2 - pT^2, from the particle itself: no
    // table of masses, and off-shell particles keep their own mass.
    out.mt[i] = std::sqrt((e - pz) * (e + pz));
    out.m2[i] = (e - pz) * (e + pz) - pt2;
    out.pt_position[i] = (pt - pt_lower) / pt_width;
    out.tests[i] = bit(e > std::fabs(pz), kPhysical) + bit(pt >= pt_lower, kAbovePtLower) +
                   bit(pt < pt_upper, kBelowPtUpper);
  }
}

// The rest of UniformAxis::find, from the tests of the range and the position.
std::uint32_t bin_of(bool in_range, double position, std::uint64_t bins) noexcept {
  const std::uint64_t bin =
      in_range ? std::min(static_cast<std::uint64_t>(position), bins - 1) : bins;
  return static_cast<std::uint32_t>(bin);  // checked settings: bins far below 2^32
}

}  // namespace

std::uint32_t spectra_particles(const std::uint8_t* records, std::uint64_t stride, std::uint32_t n,
                                const SpectraCuts& cuts, SpectraParticle* out) noexcept {
  const SpectraCuts k = cuts;  // in locals: the stores to `out` could alias the cuts
  const std::uint64_t pt_bins = k.pt_axis->bins();
  const UniformAxis& mt_axis = *k.mt_axis;
  Columns columns;
  Arithmetic arithmetic;
  std::uint32_t kept = 0;
  for (std::uint32_t first = 0; first < n; first += kPart) {
    const std::uint32_t count = std::min(kPart, n - first);
    const std::uint8_t* const part = records + first * stride;
    gather_momenta(part, stride, count, k, columns);
    compute(columns, count, k, arithmetic);
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto tests = static_cast<std::uint32_t>(arithmetic.tests[i]);
      const double ratio = arithmetic.ratio[i];
      SpectraParticle& particle = out[kept];
      particle.pt = arithmetic.pt[i];
      particle.pt2 = arithmetic.pt2[i];
      particle.pdg = load_i32(part + i * stride + k.pdg);
      // Unphysical particles are written over by the next one: their bins are
      // whatever the NaNs give.
      particle.iy = static_cast<std::uint32_t>(k.y_bins->find(ratio));
      particle.in_window = k.window->find(ratio) == 0;
      particle.ipt =
          bin_of(all_of(tests, kAbovePtLower | kBelowPtUpper), arithmetic.pt_position[i], pt_bins);
      if (particle.in_window) {
        const double mass = std::sqrt(std::fmax(arithmetic.m2[i], 0.0));
        particle.mass = mass;
        particle.imt = static_cast<std::uint32_t>(mt_axis.find(arithmetic.mt[i] - mass));
      }
      kept += all_of(tests, kPhysical) ? 1U : 0U;
    }
  }
  return kept;
}

}  // namespace vetch
