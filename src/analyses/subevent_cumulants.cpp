/*
 * Sums four- and two-particle correlations between two or three separate windows, per replica and
 * harmonic. close turns the Q-vectors and multiplicities of one event into weights and
 * correlations, adds them to the replica's row and empties the windows for the next event; state
 * then splits the interleaved rows into one array per quantity.
 */
#include "analyses/subevent_cumulants.hpp"

#include <array>

namespace vetch {

namespace {

using Complex = std::complex<double>;

// Re(a conj(b)).
double dot(Complex a, Complex b) noexcept { return a.real() * b.real() + a.imag() * b.imag(); }

// Takes every stride-th element starting from at: with stride 4 and at 1, elements 1, 5, 9 and so
// on.
State column(const std::vector<double>& sums, std::size_t stride, std::size_t at) {
  std::vector<double> out(sums.size() / stride);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = sums[i * stride + at];
  return State::FloatArray{std::move(out)};
}

}  // namespace

SubeventCumulants::SubeventCumulants(std::uint32_t replicas)
    : two_sums_(std::size_t{replicas} * kHarmonics * kTwoSubSums),
      three_sums_(std::size_t{replicas} * kHarmonics * kThreeSubSums) {}

void SubeventCumulants::close(std::uint32_t replica) noexcept {
  const Window& a = two_[0];
  const Window& b = two_[1];
  if (a.m >= 2.0 && b.m >= 2.0) {
    for (std::size_t n = 0; n < kHarmonics; ++n) {
      // Pairs within a subevent without self-pairs: Q_n^2 - Q_2n.
      const Complex pairs_a = a.q[n] * a.q[n] - a.q[n + 2];
      const Complex pairs_b = b.q[n] * b.q[n] - b.q[n + 2];
      double* sums = &two_sums_[(std::size_t{replica} * kHarmonics + n) * kTwoSubSums];
      // Ordered pairs in a times ordered pairs in b: multiplicities 3 and 2 give 3 * 2 * 2 * 1 =
      // 12, and 6 for the two-particle weight below, which is summed over the same events.
      sums[0] += a.m * (a.m - 1.0) * b.m * (b.m - 1.0);
      sums[1] += dot(pairs_a, pairs_b);
      sums[2] += a.m * b.m;
      sums[3] += dot(a.q[n], b.q[n]);
    }
  }
  const Window& left = three_[0];
  const Window& middle = three_[1];
  const Window& right = three_[2];
  // The pair comes from the middle window and one partner from each outer one; multiplicities 2, 3
  // and 4 from left to right give the weight 3 * 2 * 2 * 4 = 48.
  if (middle.m >= 2.0 && left.m >= 1.0 && right.m >= 1.0) {
    for (std::size_t n = 0; n < kHarmonics; ++n) {
      const Complex pairs = middle.q[n] * middle.q[n] - middle.q[n + 2];
      double* sums = &three_sums_[(std::size_t{replica} * kHarmonics + n) * kThreeSubSums];
      sums[0] += middle.m * (middle.m - 1.0) * left.m * right.m;
      sums[1] += dot(pairs, left.q[n] * right.q[n]);
      sums[2] += middle.m * left.m;
      sums[3] += dot(middle.q[n], left.q[n]);
      sums[4] += middle.m * right.m;
      sums[5] += dot(middle.q[n], right.q[n]);
    }
  }
  // Emptied even when the event had too few particles to be summed.
  two_ = {};
  three_ = {};
}

State SubeventCumulants::state() const {
  State state = State::map();
  State& two = state.insert("two", State::map());
  constexpr std::array<const char*, kTwoSubSums> kTwoNames{{"w4", "four", "w2", "two"}};
  for (std::size_t k = 0; k < kTwoSubSums; ++k) {
    two.insert(kTwoNames[k], column(two_sums_, kTwoSubSums, k));
  }
  // Every reference into a map is taken anew after an insert into it: entries may move.
  State& three = state.insert("three", State::map());
  // The names must stay in the order of sums[0] to sums[5] in close, as only the position links
  // them.
  constexpr std::array<const char*, kThreeSubSums> kThreeNames{
      {"w4", "four", "w_ba", "two_ba", "w_bc", "two_bc"}};
  for (std::size_t k = 0; k < kThreeSubSums; ++k) {
    three.insert(kThreeNames[k], column(three_sums_, kThreeSubSums, k));
  }
  return state;
}

}  // namespace vetch
