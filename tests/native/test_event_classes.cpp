// Event classes without Python: class lookup at the edges, and the wrapper that
// holds an event's particle blocks until its end block decides the class.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/dispatching_accessor.hpp"
#include "analyses/event_class_analysis.hpp"
#include "analyses/event_classes.hpp"
#include "analysis/state.hpp"
#include "io/quantities.hpp"

namespace vetch {
namespace {

// Four doubles and then three 32-bit integers make a record of 4 * 8 + 3 * 4 = 44 bytes. pions()
// writes raw bytes in exactly this order, so a change to this list needs the same change in its
// two value lists.
const std::vector<std::string> kQuantities{"p0", "px", "py", "pz", "pdg", "ncoll", "charge"};

// n charged pions at eta 0 with pT 0.5.
ParticleBlock pions(std::int32_t event, std::uint32_t n) {
  ParticleBlock block;
  block.event_number = event;
  block.record_size = record_size_of(kQuantities);
  block.n_particles = n;
  // Sized up front because the loop below writes through a bare pointer that must end exactly at
  // the end of the buffer: 3 pions take 3 * 44 = 132 bytes.
  block.particle_data.resize(n * block.record_size);
  std::uint8_t* out = block.particle_data.data();
  for (std::uint32_t i = 0; i < n; ++i) {
    // Directions are spread evenly around the circle. With n = 0 the loop never runs, so there is
    // no division by zero and the block stays empty.
    const double phi = 2.0 * M_PI * i / n;
    for (const double value : {0.52, 0.5 * std::cos(phi), 0.5 * std::sin(phi), 0.0}) {
      // Records are packed at 44 bytes, so the second one starts at offset 44, which is no
      // multiple of 8. memcpy writes the double there without needing alignment.
      std::memcpy(out, &value, 8);
      out += 8;
    }
    // These fill pdg, ncoll and charge. A charge of 1 in each record is what lets the tests read
    // particle numbers off n_charged_total.
    for (const std::int32_t value : {211, 1, 1}) {
      std::memcpy(out, &value, 4);
      out += 4;
    }
  }
  return block;
}

EndBlock end_of(std::uint32_t event, double b) {
  EndBlock block;
  block.event_number = event;
  block.impact_parameter = b;
  return block;
}

EventClassDefinition by_b(std::vector<double> edges) {
  EventClassDefinition definition;
  definition.variable = ClassVariable::kImpactParameter;
  definition.edges = std::move(edges);
  // One label per pair of neighbouring edges: {0, 2, 4} gives c0 and c1, and a single edge gives
  // none. Writing i + 1 < size instead of i < size - 1 keeps an empty list from wrapping around.
  for (std::size_t i = 0; i + 1 < definition.edges.size(); ++i) {
    definition.labels.push_back("c" + std::to_string(i));
  }
  return definition;
}

// With edges 0, 2, 4 the value 2.0 goes up into class 1, while 4.0 has no class above it and stays
// in class 1. Anything outside, and NaN, gets kOutOfRange instead of the nearest class.
TEST(EventClassDefinition, EdgesBelongToTheClassAboveAndTheLastEdgeToTheLastClass) {
  const EventClassDefinition classes = by_b({0.0, 2.0, 4.0});
  EXPECT_EQ(classes.classify(0.0), 0u);
  EXPECT_EQ(classes.classify(1.999), 0u);
  EXPECT_EQ(classes.classify(2.0), 1u);
  EXPECT_EQ(classes.classify(4.0), 1u);
  EXPECT_EQ(classes.classify(4.0000001), EventClassDefinition::kOutOfRange);
  EXPECT_EQ(classes.classify(-0.1), EventClassDefinition::kOutOfRange);
  EXPECT_EQ(classes.classify(std::nan("")), EventClassDefinition::kOutOfRange);
}

TEST(EventClassDefinition, RefusesWhatCannotClassify) {
  EXPECT_THROW(by_b({1.0}).validate(), std::invalid_argument);
  EXPECT_THROW(by_b({0.0, 3.0, 3.0}).validate(), std::invalid_argument);
  EXPECT_THROW(by_b({0.0, 3.0, 1.0}).validate(), std::invalid_argument);
  // The number of labels still fits the two classes, so the repeated name alone must cause the
  // refusal. Results are looked up by label, so two classes of one name could not be told apart.
  EventClassDefinition same_labels = by_b({0.0, 1.0, 2.0});
  same_labels.labels = {"a", "a"};
  EXPECT_THROW(same_labels.validate(), std::invalid_argument);
}

class HeldEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    accessor_->set_layout(layout_);
    accessor_->register_analysis(classes_);
  }
  // Takes a new state at each call, so a test can compare the sums before and after an end block.
  std::int64_t charged(const std::string& label) const {
    return classes_->to_state()
        .at("classes")
        .at(label)
        .at("centrality")
        .at("n_charged_total")
        .as_int();
  }
  std::int64_t count(const char* key) const { return classes_->to_state().at(key).as_int(); }

  // The tests own the layout through this pointer, and one of them drops it on purpose while an
  // event is still held.
  std::shared_ptr<const Layout> layout_ = std::make_shared<const Layout>(build_layout(kQuantities));
  std::shared_ptr<DispatchingAccessor> accessor_ = std::make_shared<DispatchingAccessor>();
  // Two classes: c0 for impact parameters from 0 up to but not including 5, c1 from 5 to 10
  // inclusive.
  std::shared_ptr<EventClassAnalysis> classes_ = std::make_shared<EventClassAnalysis>(
      by_b({0.0, 5.0, 10.0}), std::vector<std::string>{"centrality"}, PerClassSettings{}, false);
};

// Both blocks carry event number 7, so their 3 + 4 pions count as one event. The impact parameter
// 6.0 arrives last and puts all seven into c1.
TEST_F(HeldEvents, AnEventSplitOverBlocksWaitsForItsEndBlock) {
  accessor_->on_particle_block(pions(7, 3));
  accessor_->on_particle_block(pions(7, 4));
  EXPECT_EQ(charged("c0") + charged("c1"), 0);  // nothing decided yet
  accessor_->on_end_block(end_of(7, 6.0));
  EXPECT_EQ(charged("c1"), 7);
  EXPECT_EQ(classes_->to_state().at("classes").at("c1").at("centrality").at("n_events").as_int(),
            1);
}

// Event 1 is given up when a block of event 2 arrives, and event 3 when the input ends. Event 2
// lands in c0 with its 6 pions, and event 4 at 12.0 is out of range. The total of 4 is thus 2
// without end block, 1 out of range and 1 classified.
TEST_F(HeldEvents, EventsWithoutEndBlockAreCountedAndLeftOut) {
  accessor_->on_particle_block(pions(1, 5));
  accessor_->on_particle_block(pions(2, 6));  // event 1 ended without its end block
  accessor_->on_end_block(end_of(2, 1.0));
  accessor_->on_particle_block(pions(3, 8));
  layout_.reset();  // the reader is gone: the held event keeps its layout
  accessor_->set_layout(nullptr);
  classes_->end_of_input();  // the input ends inside event 3
  // An equal layout in a new object: the accessor was unbound above, so it has to be bound again
  // before the next block arrives.
  layout_ = std::make_shared<const Layout>(build_layout(kQuantities));
  accessor_->set_layout(layout_);
  accessor_->on_particle_block(pions(4, 2));
  accessor_->on_end_block(end_of(4, 12.0));  // beyond the last edge
  EXPECT_EQ(charged("c0"), 6);
  EXPECT_EQ(charged("c1"), 0);
  EXPECT_EQ(count("n_events"), 4);
  EXPECT_EQ(count("n_without_end_block"), 2);
  EXPECT_EQ(count("n_out_of_range"), 1);
}

}  // namespace
}  // namespace vetch
