#include "analyses/fluctuations_observables.hpp"

#include <cmath>
#include <stdexcept>

#include "analyses/particle_kinds.hpp"
#include "analyses/replica.hpp"
#include "io/bytes.hpp"

namespace vetch {

namespace {
constexpr std::int32_t kProton = 2212;
constexpr std::int32_t kKaon = 321;
}  // namespace

void FluctuationsSettings::validate() const {
  const bool finite = std::isfinite(y_min) && std::isfinite(y_max) && std::isfinite(pt_min) &&
                      std::isfinite(pt_max) && std::isfinite(estimator_eta_min) &&
                      std::isfinite(estimator_eta_max);
  if (!finite || !(y_max > y_min))
    throw std::invalid_argument("fluctuations: the rapidity window is empty");
  if (!(pt_max > pt_min)) throw std::invalid_argument("fluctuations: the pT range is empty");
  if (!(estimator_eta_max > estimator_eta_min) || estimator_eta_min < 0.0) {
    throw std::invalid_argument(
        "fluctuations: the estimator's |eta| window must satisfy 0 <= estimator_eta_min < "
        "estimator_eta_max");
  }
  if (subsamples < 2 || subsamples > 1000) {
    throw std::invalid_argument(
        "fluctuations: the number of subsamples must be between 2 and 1000");
  }
}

FluctuationsObservables::FluctuationsObservables(FluctuationsSettings settings)
    : NativeAnalysis("fluctuations"), settings_(settings) {
  settings_.validate();
}

void FluctuationsObservables::on_particle_block(const ParticleBlock& block,
                                                const Accessor& accessor) {
  ++n_events_;
  fields_.ensure(accessor);
  fields_.check_block(block, name());
  const std::uint64_t off_e = fields_[kP0], off_px = fields_[kPx], off_py = fields_[kPy],
                      off_pz = fields_[kPz], off_pdg = fields_[kPdg], off_charge = fields_[kCharge],
                      off_ncoll = fields_[kNcoll];
  const FluctuationsSettings& s = settings_;
  const double t_min = std::tanh(s.estimator_eta_min), t_max = std::tanh(s.estimator_eta_max);
  double protons = 0, antiprotons = 0, positive = 0, negative = 0, kaons = 0, antikaons = 0;
  std::int64_t estimator = 0;
  const std::uint64_t stride = block.record_size;
  const std::uint8_t* record = block.particle_data.data();
  for (std::uint32_t i = 0; i < block.n_particles; ++i, record += stride) {
    const std::int32_t pdg = load_i32(record + off_pdg);
    if (is_spectator(pdg, load_i32(record + off_ncoll))) continue;
    const std::int32_t charge = load_i32(record + off_charge);
    if (charge == 0) continue;
    const double px = load_f64(record + off_px), py = load_f64(record + off_py);
    const double pz = load_f64(record + off_pz);
    const double pt = std::sqrt(px * px + py * py);
    const bool proton = pdg == kProton || pdg == -kProton;
    if (!proton && pt > 0.0) {
      // |eta| in the window as |pz| / p against tanh of its edges: no logarithm.
      const double ratio = std::fabs(pz) / std::sqrt(pt * pt + pz * pz);
      estimator += (ratio >= t_min && ratio < t_max) ? 1 : 0;
    }
    const double e = load_f64(record + off_e);
    if (!(e > std::fabs(pz)) || !(pt >= s.pt_min && pt < s.pt_max)) continue;
    const double y = 0.5 * std::log((e + pz) / (e - pz));
    if (!(y >= s.y_min && y < s.y_max)) continue;
    (charge > 0 ? positive : negative) += 1.0;
    protons += pdg == kProton ? 1.0 : 0.0;
    antiprotons += pdg == -kProton ? 1.0 : 0.0;
    kaons += pdg == kKaon ? 1.0 : 0.0;
    antikaons += pdg == -kKaon ? 1.0 : 0.0;
  }
  const double numbers[kQuantities] = {protons - antiprotons, protons, positive - negative,
                                       kaons - antikaons};
  std::vector<double>& sums = sums_[estimator];
  if (sums.empty()) sums.assign(std::size_t{settings_.subsamples} * kQuantities * kPowers, 0.0);
  double* const at = sums.data() + replica_of(block, settings_.subsamples) * kQuantities * kPowers;
  for (std::size_t q = 0; q < kQuantities; ++q) {
    double power = 1.0;
    for (std::size_t k = 0; k < kPowers; ++k, power *= numbers[q]) at[q * kPowers + k] += power;
  }
}

State FluctuationsObservables::to_state() const {
  State state = State::map();
  state.insert("n_events", n_events_);
  State& meta = state.insert("meta", State::map());
  meta.insert("y_window", State::FloatList{{settings_.y_min, settings_.y_max}});
  meta.insert("pt_range", State::FloatList{{settings_.pt_min, settings_.pt_max}});
  meta.insert("estimator_eta",
              State::FloatList{{settings_.estimator_eta_min, settings_.estimator_eta_max}});
  meta.insert("subsamples", static_cast<std::int64_t>(settings_.subsamples));
  State::List names;
  for (const char* n : {"net_proton", "proton", "net_charge", "net_kaon"}) names.emplace_back(n);
  meta.insert("quantities", std::move(names));
  std::vector<double> values, sums;
  for (const auto& [m, block] : sums_) {
    values.push_back(static_cast<double>(m));
    sums.insert(sums.end(), block.begin(), block.end());
  }
  // How the sums become cumulants: unbiased k-statistics (states without this key, written
  // before, finalize with the moment formulas they were summarised with).
  state.insert("cumulant_estimator", "k-statistics");
  state.insert("estimator", State::FloatArray{std::move(values)});
  state.insert("sums", State::FloatArray{std::move(sums)});
  return state;
}

}  // namespace vetch
