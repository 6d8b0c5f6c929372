#include "analyses/fluctuation_particles.hpp"

#include <algorithm>
#include <cmath>

#include "analyses/field_set.hpp"
#include "analyses/momentum_columns.hpp"
#include "analyses/particle_kinds.hpp"
#include "io/bytes.hpp"

// Compiled with -fno-math-errno (CMakeLists.txt), as flow_particles.cpp is and
// for the same reason: its square roots go on vectors.

namespace vetch {

namespace {

constexpr std::uint32_t kPart = 256;
constexpr std::int32_t kProton = 2212;
constexpr std::int32_t kKaon = 321;

using Columns = MomentumColumns<kPart>;

// The arithmetic of every particle, with no branch and no call.
struct Arithmetic {
  double ratio[kPart];  // (E + pz) / (E - pz)
  double tests[kPart];  // the bits below, summed as doubles (exact; one width of numbers)
};

enum Test : std::uint32_t {
  kInEstimator = 1U << 0,  // pT > 0 and |eta| in the estimator's window
  kAccepted = 1U << 1,     // E > |pz| and pt_min <= pT < pt_max
};

double bit(bool set, Test test) noexcept { return set ? static_cast<double>(test) : 0.0; }

VETCH_AVX2_CLONES
void compute(const Columns& in, std::uint32_t n, const FluctuationCuts& k,
             Arithmetic& out) noexcept {
  for (std::uint32_t i = 0; i < n; ++i) {
    const double px = in.px[i], py = in.py[i], pz = in.pz[i], e = in.e[i];
    const double pt = std::sqrt(px * px + py * py);
    // |eta| in the window as |pz| / p against tanh of its edges: no logarithm.
    const double ratio = std::fabs(pz) / std::sqrt(pt * pt + pz * pz);
    out.ratio[i] = (e + pz) / (e - pz);
    out.tests[i] = bit((pt > 0.0) & (ratio >= k.t_min) & (ratio < k.t_max), kInEstimator) +
                   bit((e > std::fabs(pz)) & (pt >= k.pt_min) & (pt < k.pt_max), kAccepted);
  }
}

}  // namespace

void count_fluctuations(const std::uint8_t* records, std::uint64_t stride, std::uint32_t n,
                        const FluctuationCuts& cuts, FluctuationCounts& counts) noexcept {
  const FluctuationCuts k = cuts;
  FluctuationCounts c = counts;
  Columns columns;
  Arithmetic arithmetic;
  for (std::uint32_t first = 0; first < n; first += kPart) {
    const std::uint32_t count = std::min(kPart, n - first);
    const std::uint8_t* const part = records + first * stride;
    gather_momenta(part, stride, count, k, columns);
    compute(columns, count, k, arithmetic);
    const std::uint8_t* record = part;
    for (std::uint32_t i = 0; i < count; ++i, record += stride) {
      const std::int32_t pdg = load_i32(record + k.pdg);
      if (is_spectator(pdg, load_i32(record + k.ncoll))) continue;
      const std::int32_t charge = load_i32(record + k.charge);
      if (charge == 0) continue;
      const auto tests = static_cast<std::uint32_t>(arithmetic.tests[i]);
      const bool proton = pdg == kProton || pdg == -kProton;
      c.estimator += !proton && (tests & kInEstimator) != 0 ? 1 : 0;
      if ((tests & kAccepted) == 0 || k.window->find(arithmetic.ratio[i]) != 0) continue;
      (charge > 0 ? c.positive : c.negative) += 1.0;
      c.protons += pdg == kProton ? 1.0 : 0.0;
      c.antiprotons += pdg == -kProton ? 1.0 : 0.0;
      c.kaons += pdg == kKaon ? 1.0 : 0.0;
      c.antikaons += pdg == -kKaon ? 1.0 : 0.0;
    }
  }
  counts = c;
}

}  // namespace vetch
