#pragma once

#include <cstdint>
#include <vector>

#include "analysis/state.hpp"

namespace vetch {

// Per bin, the sum over events of the bin's content in each event and the sum
// of its squares: what the standard error of a per-event average needs. An
// event's contents are gathered in `event_`, and only the bins it touched are
// folded in and cleared when it closes, so that a sparse event costs what it
// filled, not the whole axis.
//
// Threads: part of its analysis, fed by one read at a time.
class EventMoments {
 public:
  explicit EventMoments(std::size_t bins)
      : event_(bins), touched_flag_(bins), touched_(bins), sum_(bins), sum2_(bins) {}

  // Without a branch on whether the bin is new to the event: whether a particle
  // is the first in its bin is a guess the processor loses often. The bin is
  // written to the next free place of the list in any case, and the list grows
  // only when the bin was new (the list holds every bin at most once, so its
  // place always exists).
  void add(std::size_t bin, double weight = 1.0) noexcept {
    touched_[n_touched_] = bin;
    n_touched_ += static_cast<std::size_t>(touched_flag_[bin] ^ 1U);
    touched_flag_[bin] = 1;
    event_[bin] += weight;
  }

  // Calls f(bin, content) for every bin the open event has touched, in the
  // order the event first touched them.
  template <class F>
  void visit_event(F&& f) const {
    for (std::size_t k = 0; k < n_touched_; ++k) f(touched_[k], event_[touched_[k]]);
  }

  void close_event() noexcept {
    for (std::size_t k = 0; k < n_touched_; ++k) {
      const std::size_t bin = touched_[k];
      const double x = event_[bin];
      sum_[bin] += x;
      sum2_[bin] += x * x;
      event_[bin] = 0.0;
      touched_flag_[bin] = 0;
    }
    n_touched_ = 0;
  }

  const std::vector<double>& sums() const noexcept { return sum_; }
  const std::vector<double>& squares() const noexcept { return sum2_; }

  // {"sum": float list, "sum2": float list}
  State to_state() const {
    State state = State::map();
    state.insert("sum", State::FloatList{sum_});
    state.insert("sum2", State::FloatList{sum2_});
    return state;
  }

 private:
  std::vector<double> event_;
  std::vector<std::uint8_t> touched_flag_;
  std::vector<std::size_t> touched_;  // the first n_touched_ are this event's bins
  std::size_t n_touched_ = 0;
  std::vector<double> sum_;
  std::vector<double> sum2_;
};

// One number per event: its sum and sum of squares over events.
struct ScalarMoments {
  double event = 0.0;
  double sum = 0.0;
  double sum2 = 0.0;

  void close_event() noexcept {
    sum += event;
    sum2 += event * event;
    event = 0.0;
  }
  State to_state() const { return State::FloatList{{sum, sum2}}; }
};

}  // namespace vetch
