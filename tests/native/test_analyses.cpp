// The built-in analyses without Python: registered once, fed through a
// dispatching accessor, and reporting a State of the shape Python will see.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "access/dispatching_accessor.hpp"
#include "analyses/builtin_analyses.hpp"
#include "analyses/bulk_observables.hpp"
#include "analyses/centrality_observables.hpp"
#include "analyses/event_moments.hpp"
#include "analysis/registry.hpp"
#include "analysis/state.hpp"
#include "io/quantities.hpp"

namespace vetch {
namespace {

struct Particle {
  double p0, px, py, pz;
  std::int32_t pdg, ncoll, charge;
};

const std::vector<std::string> kQuantities{"p0", "px", "py", "pz", "pdg", "ncoll", "charge"};

// A particle block of records packed in the order of kQuantities.
ParticleBlock block_of(const std::vector<Particle>& particles) {
  ParticleBlock block;
  block.record_size = record_size_of(kQuantities);
  block.n_particles = static_cast<std::uint32_t>(particles.size());
  block.particle_data.resize(particles.size() * block.record_size);
  std::uint8_t* out = block.particle_data.data();
  for (const Particle& p : particles) {
    for (const double value : {p.p0, p.px, p.py, p.pz}) {
      std::memcpy(out, &value, 8);
      out += 8;
    }
    for (const std::int32_t value : {p.pdg, p.ncoll, p.charge}) {
      std::memcpy(out, &value, 4);
      out += 4;
    }
  }
  return block;
}

class BuiltinAnalyses : public ::testing::Test {
 protected:
  void SetUp() override {
    accessor_->set_layout(layout_);
    accessor_->register_analysis(bulk_);
    accessor_->register_analysis(centrality_);
  }

  std::shared_ptr<const Layout> layout_ = std::make_shared<const Layout>(build_layout(kQuantities));
  std::shared_ptr<DispatchingAccessor> accessor_ = std::make_shared<DispatchingAccessor>();
  std::shared_ptr<BulkObservables> bulk_ = std::make_shared<BulkObservables>();
  std::shared_ptr<CentralityObservables> centrality_ = std::make_shared<CentralityObservables>();
};

TEST_F(BuiltinAnalyses, BulkStateHasItsKeysInOrderAndIntSpeciesKeys) {
  // pT = 0.25 (bin 2) at y = 0 (bin 15): element 2 * 30 + 15, twice; a pi- once.
  const Particle pion{1.0, 0.25, 0.0, 0.0, 211, 0, 1};
  const Particle antipion{1.0, 0.25, 0.0, 0.0, -211, 0, -1};
  accessor_->on_particle_block(block_of({pion, pion, antipion}));
  accessor_->on_particle_block(block_of({}));

  const State state = bulk_->to_state();
  std::vector<std::string> keys;
  for (const auto& entry : state.as_map()) keys.push_back(std::get<std::string>(entry.first));
  EXPECT_EQ(keys, (std::vector<std::string>{"n_events", "meta", "spectra"}));
  EXPECT_EQ(state.at("n_events").as_int(), 2);
  const auto& pt_edges = state.at("meta").at("pt_edges");
  ASSERT_TRUE(std::holds_alternative<State::FloatList>(pt_edges.value()));
  EXPECT_EQ(pt_edges.as_floats().size(), 31u);
  EXPECT_EQ(pt_edges.as_floats()[3], 0.3);

  const State& spectra = state.at("spectra");
  ASSERT_EQ(spectra.as_map().size(), 2u);
  const State& pions = spectra.at(std::int64_t{211});
  ASSERT_TRUE(std::holds_alternative<State::FloatList>(pions.at("counts").value()));
  const std::vector<double>& counts = pions.at("counts").as_floats();
  ASSERT_EQ(counts.size(), 900u);
  EXPECT_EQ(counts[2 * 30 + 15], 2.0);
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 0.0), 899);
  EXPECT_EQ(pions.at("x_edges").as_floats()[3], 0.30000000000000004);
  EXPECT_EQ(pions.at("x_bins").as_int(), 30);
  EXPECT_EQ(spectra.at(std::int64_t{-211}).at("counts").as_floats()[2 * 30 + 15], 1.0);
}

TEST_F(BuiltinAnalyses, CentralityStateCarriesCountsAsAnArray) {
  // A spectator neutron; a spectator proton at eta 0 (bin 60); a charged pion at
  // eta 0.8813735870195428 (bin 68); a charged particle along the beam axis.
  accessor_->on_particle_block(block_of({{1.0, 0.0, 0.0, 0.0, 2112, 0, 0},
                                         {1.0, 1.0, 0.0, 0.0, 2212, 0, 1},
                                         {1.5, 1.0, 0.0, 1.0, 211, 3, 1},
                                         {1.0, 0.0, 0.0, 2.0, 211, 3, -1}}));
  const State state = centrality_->to_state();
  EXPECT_EQ(state.at("n_events").as_int(), 1);
  EXPECT_EQ(state.at("n_spectators").as_int(), 2);
  EXPECT_EQ(state.at("n_charged_total").as_int(), 3);
  const State& counts = state.at("dNch_deta").at("counts");
  ASSERT_TRUE(std::holds_alternative<State::FloatArray>(counts.value()));
  std::vector<double> expected(120, 0.0);
  expected[60] = 1.0;
  expected[68] = 1.0;
  EXPECT_EQ(counts.as_floats(), expected);
  const std::vector<double>& edges = state.at("meta").at("eta_edges").as_floats();
  ASSERT_EQ(edges.size(), 121u);
  EXPECT_EQ(edges[1], -5.9);
  EXPECT_EQ(edges[60], 0.0);
}

TEST_F(BuiltinAnalyses, NormalisationsComeFromTheFixedBinning) {
  EXPECT_EQ(8.0 / bulk_->yield_divisor(10.0), 30.0);
  EXPECT_EQ(centrality_->density_divisor(10.0), 1.0);
}

// An analysis that reads the particles of interaction blocks, as one from
// Python does.
class InteractionReader final : public Analysis {
 public:
  InteractionReader() : Analysis("interactions") {}
};

TEST_F(BuiltinAnalyses, TheyLetTheReaderPassOverInteractionParticles) {
  EXPECT_FALSE(accessor_->reads_interaction_particles());
  // One analysis that reads them is enough, also registered later (during a read).
  accessor_->register_analysis(std::make_shared<InteractionReader>());
  EXPECT_TRUE(accessor_->reads_interaction_particles());
  EXPECT_TRUE(Accessor().reads_interaction_particles());  // an accessor of its own: it may
}

TEST(EventMoments, EveryBinTouchedAndTouchedAgain) {
  // Each add writes the next place of the list before it knows whether the bin
  // is new: with every bin touched, that place lies past the bins.
  EventMoments moments(2);
  for (int round = 0; round < 3; ++round) {
    moments.add(0);
    moments.add(1);
    moments.add(1, 2.0);
    moments.add(0);
    std::vector<std::size_t> seen;
    moments.visit_event([&](std::size_t bin, double) { seen.push_back(bin); });
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
    moments.close_event();
  }
  EXPECT_EQ(moments.sums(), (std::vector<double>{6.0, 9.0}));
  EXPECT_EQ(moments.squares(), (std::vector<double>{12.0, 27.0}));
}

TEST(BuiltinRegistration, RegistersOncePerProcess) {
  register_builtin_analyses();
  AnalysisRegistry& registry = AnalysisRegistry::instance();
  std::vector<std::string> names = registry.registered_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bulk", "centrality"}));
  EXPECT_EQ(registry.create("bulk")->name(), "bulk");
  EXPECT_NE(registry.create("bulk"), registry.create("bulk"));
  // Entries removed from the registry do not come back from another call.
  registry.clear();
  register_builtin_analyses();
  EXPECT_TRUE(registry.registered_names().empty());
}

TEST(State, MapKeepsInsertionOrderAndReplacesInPlace) {
  State map = State::map();
  map.insert("b", std::int64_t{1});
  map.insert(std::int64_t{-3}, 2.5);
  map.insert("b", "text");
  ASSERT_EQ(map.as_map().size(), 2u);
  EXPECT_EQ(std::get<std::string>(map.as_map()[0].first), "b");
  EXPECT_EQ(std::get<std::string>(map.at("b").value()), "text");
  EXPECT_EQ(map.at(std::int64_t{-3}).as_double(), 2.5);
  EXPECT_EQ(map.find("a"), nullptr);
  try {
    map.at("a");
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "State: no entry 'a'");
  }
}

}  // namespace
}  // namespace vetch
