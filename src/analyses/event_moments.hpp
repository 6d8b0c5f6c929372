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
  // One place in the list beyond the bins: with every bin touched, the next add
  // still writes one place past them (and does not count it).
  explicit EventMoments(std::size_t bins) : bins_(bins), touched_(bins + 1) {}

  // Without a branch on whether the bin is new to the event: whether a particle
  // is the first in its bin is a guess the processor loses often. The bin is
  // written to the next free place of the list in any case, and the list grows
  // only when the bin was new (the list holds every bin at most once, so its
  // place always exists).
  void add(std::size_t bin, double weight = 1.0) noexcept {
    Bin& b = bins_[bin];
    touched_[n_touched_] = bin;
    n_touched_ += static_cast<std::size_t>(b.touched ^ 1U);
    b.touched = 1;
    b.event += weight;
  }

  // Calls f(bin, content) for every bin the open event has touched, in the
  // order the event first touched them.
  template <class F>
  void visit_event(F&& f) const {
    for (std::size_t k = 0; k < n_touched_; ++k) f(touched_[k], bins_[touched_[k]].event);
  }

  void close_event() noexcept {
    for (std::size_t k = 0; k < n_touched_; ++k) {
      Bin& b = bins_[touched_[k]];
      const double x = b.event;
      b.sum += x;
      b.sum2 += x * x;
      b.event = 0.0;
      b.touched = 0;
    }
    n_touched_ = 0;
  }

  std::vector<double> sums() const { return column(&Bin::sum); }
  std::vector<double> squares() const { return column(&Bin::sum2); }

  // {"sum": float list, "sum2": float list}
  State to_state() const {
    State state = State::map();
    state.insert("sum", State::FloatList{sums()});
    state.insert("sum2", State::FloatList{squares()});
    return state;
  }

 private:
  // What a bin holds, together: the axes of a species are many and the bins an
  // event touches lie anywhere on them, so each one costs a cache miss; kept
  // apart, its contents would cost several. 32 bytes and aligned to them, so
  // that a bin never straddles two cache lines.
  struct alignas(32) Bin {
    double event = 0.0;
    double sum = 0.0;
    double sum2 = 0.0;
    std::uint32_t touched = 0;
  };

  std::vector<double> column(double Bin::* member) const {
    std::vector<double> out(bins_.size());
    for (std::size_t i = 0; i < bins_.size(); ++i) out[i] = bins_[i].*member;
    return out;
  }

  std::vector<Bin> bins_;
  std::vector<std::size_t> touched_;  // the first n_touched_ are this event's bins
  std::size_t n_touched_ = 0;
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
