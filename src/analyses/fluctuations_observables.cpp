/*
 * Turns each particle block, taken as one event, into power sums of four numbers, filed by the
 * event's estimator multiplicity and its replica. The settings are checked first, since the
 * rapidity window is built from them. For a block, the field offsets and cuts go to
 * count_fluctuations, whose counts choose the entry of sums_ and supply the numbers raised to
 * powers. to_state then flattens the map into two parallel arrays.
 */
#include "analyses/fluctuations_observables.hpp"

#include <cmath>
#include <stdexcept>

#include "analyses/fluctuation_particles.hpp"
#include "analyses/replica.hpp"

namespace vetch {

void FluctuationsSettings::validate() const {
  // Infinite bounds are refused along with NaN, so an open-ended pT range needs a large finite
  // pt_max.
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
  // A jackknife leaves out one replica at a time, so it needs at least two.
  if (subsamples < 2 || subsamples > 1000) {
    throw std::invalid_argument(
        "fluctuations: the number of subsamples must be between 2 and 1000");
  }
}

namespace {

// Lets the check run inside the initializer list, before window_ is built from settings_.
FluctuationsSettings validated(FluctuationsSettings settings) {
  settings.validate();
  return settings;
}

}  // namespace

FluctuationsObservables::FluctuationsObservables(FluctuationsSettings settings)
    : NativeAnalysis("fluctuations"),
      settings_(validated(settings)),
      window_(UniformAxis(settings_.y_min, settings_.y_max, 1, "fluctuations rapidity window")) {}

void FluctuationsObservables::on_particle_block(const ParticleBlock& block,
                                                const Accessor& accessor) {
  ++n_events_;
  fields_.ensure(accessor);
  fields_.check_block(block, name());
  const FluctuationsSettings& s = settings_;
  // Filled by position: the seven offsets share one type, so a swapped pair would still compile
  // and read the wrong fields.
  const FluctuationCuts cuts{fields_[kP0],
                             fields_[kPx],
                             fields_[kPy],
                             fields_[kPz],
                             fields_[kPdg],
                             fields_[kCharge],
                             fields_[kNcoll],
                             s.pt_min,
                             s.pt_max,
                             std::tanh(s.estimator_eta_min),
                             std::tanh(s.estimator_eta_max),
                             &window_};
  FluctuationCounts counts;
  count_fluctuations(block.particle_data.data(), block.record_size, block.n_particles, cuts,
                     counts);
  const double protons = counts.protons, antiprotons = counts.antiprotons;
  const double positive = counts.positive, negative = counts.negative;
  const double kaons = counts.kaons, antikaons = counts.antikaons;
  const std::int64_t estimator = counts.estimator;
  // The order must match the names listed in to_state.
  const double numbers[kQuantities] = {protons - antiprotons, protons, positive - negative,
                                       kaons - antikaons};
  std::vector<double>& sums = sums_[estimator];
  // The first event at a multiplicity makes its zeroed block: 20 subsamples give 20 * 4 * 7 = 560
  // sums.
  if (sums.empty()) sums.assign(std::size_t{settings_.subsamples} * kQuantities * kPowers, 0.0);
  // Each replica owns 28 consecutive sums, so replica 3 starts at 84.
  double* const at = sums.data() + replica_of(block, settings_.subsamples) * kQuantities * kPowers;
  for (std::size_t q = 0; q < kQuantities; ++q) {
    double power = 1.0;
    // A number of -2 adds 1, -2, 4, -8, 16, -32, 64. The zeroth power adds 1 even for an event
    // with nothing in the acceptance, so it counts the replica's events.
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
  // The map runs in rising multiplicity, and both arrays grow together, so entry i of values owns
  // the i-th block of sums.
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
