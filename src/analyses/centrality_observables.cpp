/*
 * Takes each particle block as one event and sums spectator nucleons, charged particles and a
 * histogram of charged-particle pseudorapidity. A block has its field offsets resolved and
 * checked, then goes through a vector kernel or a portable loop, both adding to the same totals.
 * An attached spread receives the same bins on the way, and its event is closed once per block,
 * after the last particle. The state holds raw sums; density_divisor gives what to normalise them
 * by.
 */
#include "analyses/centrality_observables.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "io/bytes.hpp"

namespace vetch {

namespace {
// Compared with sign, so antinucleons, whose codes are negative, are not taken for spectators.
constexpr std::int32_t kProton = 2212;
constexpr std::int32_t kNeutron = 2112;
}  // namespace

// The axis limits are declared ahead of the histogram and the cuts, so they already hold their
// values here; moving them below would break this. The bin width is 12 / 120 = 0.1 and its inverse
// 10, so eta = 0.25 lies at (0.25 + 6) * 10 = 62.5, in bin 62.
CentralityObservables::CentralityObservables()
    : NativeAnalysis("centrality"),
      dnch_deta_(eta_min_, eta_max_, eta_bins_),
      eta_cuts_{eta_min_, 1.0 / dnch_deta_.width(), static_cast<double>(eta_bins_), 0.0} {}

void CentralityObservables::on_particle_block(const ParticleBlock& block,
                                              const Accessor& accessor) {
  ++n_events_;
  fields_.ensure(accessor);
  fields_.check_block(block, name());
  fill_particles(block);
}

void CentralityObservables::attach_spread(std::shared_ptr<CentralitySpread> spread) {
  const UniformAxis& eta = spread->eta_axis();
  // Compared exactly, because the vector path passes bare bin indices, which mean the same
  // interval only on identical grids. The check comes before attach(), so a rejected spread goes
  // on reading blocks itself.
  if (eta.lower() != eta_min_ || eta.upper() != eta_max_ || eta.bins() != eta_bins_) {
    throw std::invalid_argument("centrality: the spread to attach has another binning");
  }
  spread->attach();
  spread_ = std::move(spread);
}

// The arithmetic of one charged particle, the reference for both builds.
inline void CentralityObservables::fill_exact(const std::uint8_t* particle,
                                              const MomentumOffsets& fields) {
  const double px = load_f64(particle + fields.px);
  const double py = load_f64(particle + fields.py);
  const double pz = load_f64(particle + fields.pz);
  const double p = std::sqrt(std::fma(pz, pz, std::fma(px, px, py * py)));
  // Without transverse momentum p equals |pz| and the logarithm below would get a zero or an
  // infinite ratio. Such a particle stays in the charged total but enters no bin. Otherwise, px =
  // 3, py = 0, pz = 4 gives p = 5 and eta = 0.5 * ln(9 / 1) = 1.0986.
  if (p <= std::fabs(pz)) return;
  const double eta = 0.5 * std::log((p + pz) / (p - pz));
  dnch_deta_.fill(eta);
  if (spread_) spread_->count_eta(eta);
}

void CentralityObservables::fill_particles(const ParticleBlock& block) {
  // A null kernel selects the portable loop.
  if (const ClassifyCentrality classify = active_kernels().centrality) {
    fill_particles_vector(block, classify);
  } else {
    fill_particles_portable(block);
  }
}

CentralityOffsets CentralityObservables::offsets() const noexcept {
  return {{0, fields_[kPx], fields_[kPy], fields_[kPz]},
          fields_[kPdg],
          fields_[kNcoll],
          fields_[kCharge]};
}

VETCH_FMA_CLONES
void CentralityObservables::fill_particles_portable(const ParticleBlock& block) {
  const CentralityOffsets f = offsets();
  const std::uint64_t stride = block.record_size;
  const std::uint8_t* const records = block.particle_data.data();
  std::int64_t spectators = 0;
  std::int64_t charged = 0;
  // Charged and neutral particles come in no order, so a branch on the charge
  // would be mispredicted half the time. Each chunk is first scanned without
  // branches (spectators counted, charged particles listed), then only the
  // charged ones are visited for their pseudorapidity.
  constexpr std::uint32_t kChunk = 256;
  std::uint32_t charged_at[kChunk];
  for (std::uint32_t first = 0; first < block.n_particles; first += kChunk) {
    // The last chunk may be short: 600 particles make chunks of 256, 256 and 88.
    const std::uint32_t count = std::min(kChunk, block.n_particles - first);
    const std::uint8_t* const chunk = records + first * stride;
    std::uint32_t listed = 0;
    const std::uint8_t* record = chunk;
    for (std::uint32_t i = 0; i < count; ++i, record += stride) {
      const std::int32_t pdg = load_i32(record + f.pdg);
      // Bitwise operators evaluate both sides, where || and && could bring back a branch.
      const bool nucleon = (pdg == kProton) | (pdg == kNeutron);
      spectators += static_cast<std::int64_t>(nucleon & (load_i32(record + f.ncoll) == 0));
      // Written for every particle, but the slot is kept only if the charge moves `listed` on; a
      // neutral entry is overwritten by the next. Charges 1, 0, -1 leave the list {0, 2}. As
      // listed <= i < kChunk, the write stays in bounds.
      charged_at[listed] = i;
      listed += static_cast<std::uint32_t>(load_i32(record + f.charge) != 0);
    }
    charged += listed;
    for (std::uint32_t k = 0; k < listed; ++k) {
      fill_exact(chunk + charged_at[k] * stride, f.momenta);
    }
  }
  n_spectators_ += spectators;
  n_charged_total_ += charged;
  // Runs for a block without particles too, so that the spread counts as many events as this
  // analysis does from the attachment on.
  if (spread_) spread_->close_event(static_cast<double>(charged), static_cast<double>(spectators));
}

// Only the rare particles close to an edge (listed by the kernel) take the
// portable arithmetic, which needs the fused multiply-add inlined as well.
VETCH_FMA_CLONES
void CentralityObservables::fill_particles_vector(const ParticleBlock& block,
                                                  ClassifyCentrality classify) {
  const CentralityOffsets f = offsets();
  const std::uint64_t stride = block.record_size;
  const std::uint8_t* const records = block.particle_data.data();
  constexpr std::uint32_t kChunk = 256;
  std::int32_t bins[kChunk + kListSlack];
  std::uint32_t exact_at[kChunk + kListSlack];
  std::int64_t spectators = 0;
  std::int64_t charged = 0;
  for (std::uint32_t first = 0; first < block.n_particles; first += kChunk) {
    const std::uint32_t count = std::min(kChunk, block.n_particles - first);
    const std::uint8_t* const chunk = records + first * stride;
    // The tally tells how many entries of `bins` and `exact_at` are filled; nothing beyond them is
    // read. fill_exact adds nothing to the charged count, so tally.charged is its only source.
    const CentralityTally tally = classify(chunk, stride, count, f, eta_cuts_, bins, exact_at);
    spectators += tally.spectators;
    charged += tally.charged;
    for (std::uint32_t k = 0; k < tally.binned; ++k) {
      dnch_deta_.count_in(static_cast<std::uint64_t>(bins[k]));
    }
    // A loop of its own, so that the spread is tested for once per chunk and not once per
    // particle.
    if (CentralitySpread* const spread = spread_.get()) {
      for (std::uint32_t k = 0; k < tally.binned; ++k) {
        spread->count_eta_bin(static_cast<std::uint64_t>(bins[k]));
      }
    }
    for (std::uint32_t k = 0; k < tally.exact; ++k) {
      fill_exact(chunk + exact_at[k] * stride, f.momenta);
    }
  }
  n_spectators_ += spectators;
  n_charged_total_ += charged;
  if (spread_) spread_->close_event(static_cast<double>(charged), static_cast<double>(spectators));
}

State CentralityObservables::to_state() const {
  State state = State::map();
  state.insert("n_events", n_events_);
  state.insert("n_spectators", n_spectators_);
  state.insert("n_charged_total", n_charged_total_);
  State& distribution = state.insert("dNch_deta", State::map());
  distribution.insert("counts", State::FloatArray{dnch_deta_.counts()});
  std::vector<double> edges(eta_bins_ + 1);
  for (std::uint64_t j = 0; j <= eta_bins_; ++j) {
    // Multiplying before dividing makes the outer edge exact: j = 120 gives 12 * 120 / 120 = 12,
    // hence 6.0.
    edges[j] = eta_min_ +
               ((eta_max_ - eta_min_) * static_cast<double>(j)) / static_cast<double>(eta_bins_);
  }
  State& meta = state.insert("meta", State::map());
  meta.insert("eta_edges", State::FloatList{std::move(edges)});
  return state;
}

// Events times bin width: 200 events give 200 * 0.1 = 20, so a bin with 50 counts has a density of
// 2.5. Zero events give a divisor of zero.
double CentralityObservables::density_divisor(double n_events) const noexcept {
  return n_events * ((eta_max_ - eta_min_) / static_cast<double>(eta_bins_));
}

}  // namespace vetch
