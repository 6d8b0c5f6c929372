/*
 * Gathers, per replica, the sums whose ratios give the measured flow. An event's particles build
 * up Q-vectors and multiplicities; close_reference folds these into the replica's sums, and
 * close_poi correlates the particles of interest with the opposite subevent. Both closes read the
 * same event sums and leave them in place, so reset_event has to come after the last close_poi and
 * before the next event's first particle.
 */
#include "analyses/measured_flow.hpp"

#include <algorithm>
#include <cmath>

namespace vetch {

namespace {

using Complex = std::complex<double>;

// Re(a conj(b)).
double dot(Complex a, Complex b) noexcept { return a.real() * b.real() + a.imag() * b.imag(); }

}  // namespace

// cumulant, sp and ep take their sizes from weights and count, which the class declares earlier
// and so initialises first.
MeasuredFlow::Poi::Poi(std::size_t pt_bins, std::uint32_t replicas, bool all)
    : event_count(2 * pt_bins),
      event_u(2 * pt_bins * kHarmonics),
      weights(std::size_t{replicas} * kHarmonics * pt_bins),
      cumulant(weights.size()),
      count(all ? weights.size() : 0),
      sp(count.size()),
      ep(count.size()),
      all_methods(all) {}

MeasuredFlow::MeasuredFlow(std::size_t pt_bins, std::uint32_t replicas)
    : pt_bins_(pt_bins),
      gap_w_(std::size_t{replicas} * kHarmonics),
      gap_(gap_w_.size()),
      sp_events_(gap_w_.size()),
      sp_(gap_w_.size()),
      ep_(gap_w_.size()),
      two_w_(replicas),
      two2_(replicas),
      two3_(replicas),
      two4_(replicas),
      four_w_(replicas),
      four32_(replicas),
      four42_(replicas) {}

void MeasuredFlow::reset_event() noexcept {
  q_ = {};
  side_q_ = {};
  side_m_ = {};
}

void MeasuredFlow::close_reference(std::uint32_t replica) {
  const double ma = side_m_[0], mb = side_m_[1];
  // Without a particle on both sides there is no pair, and the division by ma * mb would be by
  // zero.
  if (ma > 0.0 && mb > 0.0) {
    for (std::size_t n = 0; n < kHarmonics; ++n) {
      const Complex qa = side_q_[0][n], qb = side_q_[1][n];
      const std::size_t at = std::size_t{replica} * kHarmonics + n;
      const double correlation = dot(qa, qb);
      gap_w_[at] += ma * mb;
      gap_[at] += correlation;
      sp_events_[at] += 1.0;
      sp_[at] += correlation / (ma * mb);
      const double length = std::abs(qa) * std::abs(qb);
      // Particles can cancel to a Q-vector of length zero; the event then adds nothing here but
      // still counts in sp_events_.
      if (length > 0.0) ep_[at] += correlation / length;
    }
  }
  const double m = q_[0].real();
  if (m >= 2.0) {
    two_w_[replica] += m * (m - 1.0);
    // |Q_n|^2 pairs every particle with itself too, which adds M. Two particles at one angle give
    // 4 - 2 = 2, equal to their weight 2 * 1.
    two2_[replica] += std::norm(q_[2]) - m;
    two3_[replica] += std::norm(q_[3]) - m;
    two4_[replica] += std::norm(q_[4]) - m;
  }
  if (m >= 4.0) {
    // <4> of cos(m phi1 + n phi2 - m phi3 - n phi4), by the direct formula in Q-vectors.
    const auto four = [&](std::size_t a, std::size_t b) {
      // a must not be below b, as a - b is unsigned; a + b reaches 6, the last Q-vector kept. Four
      // particles at one angle give 256 - 128 - 128 + 16 + 16 - 0 - 8 = 24, equal to their weight
      // 4 * 3 * 2 * 1.
      const Complex qa = q_[a], qb = q_[b], sum = q_[a + b], diff = q_[a - b];
      return std::norm(qa) * std::norm(qb) - 2.0 * dot(sum * std::conj(qa), qb) -
             2.0 * dot(qa * std::conj(diff), qb) + std::norm(sum) + std::norm(diff) -
             (m - 4.0) * (std::norm(qa) + std::norm(qb)) + m * (m - 6.0);
    };
    four_w_[replica] += m * (m - 1.0) * (m - 2.0) * (m - 3.0);
    four32_[replica] += four(3, 2);
    four42_[replica] += four(4, 2);
  }
}

void MeasuredFlow::close_poi(Poi& poi, std::uint32_t replica) const {
  const std::size_t bins = pt_bins_;
  for (std::size_t side = 0; side < 2; ++side) {
    const std::size_t other = 1 - side;
    const double m_other = side_m_[other];
    if (m_other <= 0.0) continue;
    for (std::size_t b = 0; b < bins; ++b) {
      const double mp = poi.event_count[side * bins + b];
      if (mp == 0.0) continue;
      const Complex* u = &poi.event_u[(side * bins + b) * kHarmonics];
      for (std::size_t n = 0; n < kHarmonics; ++n) {
        const Complex q = side_q_[other][n];
        const double correlation = dot(u[n], q);
        // Both sides add to the same element: replica 1, index n = 2 and bin 4 of 10 lie at (1 * 3
        // + 2) * 10 + 4 = 54.
        const std::size_t at = (std::size_t{replica} * kHarmonics + n) * bins + b;
        poi.weights[at] += mp * m_other;
        poi.cumulant[at] += correlation;
        if (poi.all_methods) {
          poi.count[at] += mp;
          poi.sp[at] += correlation / m_other;
          const double length = std::abs(q);
          if (length > 0.0) poi.ep[at] += correlation / length;
        }
      }
    }
  }
  // Cleared even when a side had no partners, so that nothing carries over into the next event.
  std::fill(poi.event_count.begin(), poi.event_count.end(), 0.0);
  std::fill(poi.event_u.begin(), poi.event_u.end(), Complex{});
  poi.touched = false;
}

// Each inner map is filled before the next insert into state, which may move the entries that gap
// and two refer to.
State MeasuredFlow::reference_state() const {
  State state = State::map();
  State& gap = state.insert("gap", State::map());
  gap.insert("w", State::FloatArray{gap_w_});
  gap.insert("cumulant", State::FloatArray{gap_});
  gap.insert("events", State::FloatArray{sp_events_});
  gap.insert("sp", State::FloatArray{sp_});
  gap.insert("ep", State::FloatArray{ep_});
  State& two = state.insert("two", State::map());
  two.insert("w", State::FloatArray{two_w_});
  two.insert("n2", State::FloatArray{two2_});
  two.insert("n3", State::FloatArray{two3_});
  two.insert("n4", State::FloatArray{two4_});
  State& four = state.insert("four", State::map());
  four.insert("w", State::FloatArray{four_w_});
  four.insert("sc32", State::FloatArray{four32_});
  four.insert("sc42", State::FloatArray{four42_});
  return state;
}

State MeasuredFlow::poi_state(const Poi& poi) const {
  State state = State::map();
  state.insert("w", State::FloatArray{poi.weights});
  state.insert("cumulant", State::FloatArray{poi.cumulant});
  if (poi.all_methods) {
    state.insert("count", State::FloatArray{poi.count});
    state.insert("sp", State::FloatArray{poi.sp});
    state.insert("ep", State::FloatArray{poi.ep});
  }
  return state;
}

}  // namespace vetch
