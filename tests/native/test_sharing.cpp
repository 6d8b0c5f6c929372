// What may be shared between threads: claims on an accessor, the layout a block
// carries, the registry under concurrent use, and one header for all analyses.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "access/dispatching_accessor.hpp"
#include "analyses/bulk_observables.hpp"
#include "analysis/registry.hpp"
#include "io/quantities.hpp"

namespace vetch {
namespace {

// Checks who may use an accessor, a layout, a header text or the registry at the same time, and
// what outlives whom. Outcomes become strings: an action that throws a runtime_error yields its
// message, another yields "no failure", so a test can compare exact texts and tell one refusal
// from another. Claims last as long as the AccessorUse object that made them, so the braces in the
// tests decide when a claim ends or a shared layout loses its holders. The registry tests work on
// one instance shared by the process, and both leave it empty.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no failure";
}

// Runs `action` on another thread and returns its failure message.
std::string failure_on_another_thread(const std::function<void()>& action) {
  // Written by the other thread and read only after the join, so it needs no lock. Only
  // runtime_error is turned into text; an exception of another type would leave the thread
  // function and end the process.
  std::string message;
  std::thread other([&] { message = failure_of(action); });
  other.join();
  return message;
}

TEST(AccessorUse, AReadHoldsTheAccessorAgainstOtherThreadsAndOtherReads) {
  DispatchingAccessor accessor;
  {
    // Held until the closing brace below; the refusals inside the block depend on it.
    const AccessorUse read(accessor, AccessorUse::Kind::Exclusive, "in use");
    // Its own thread (a callback of the read) may register and forward by hand...
    EXPECT_EQ(failure_of([&] { accessor.register_analysis(std::make_shared<BulkObservables>()); }),
              "no failure");
    // The nested claim ends with the lambda, yet the outer one must survive it: the next check
    // still gets "busy".
    EXPECT_EQ(failure_of([&] { AccessorUse nested(accessor, AccessorUse::Kind::Nested, "x"); }),
              "no failure");
    // ...but not start another read with it.
    EXPECT_EQ(
        failure_of([&] { AccessorUse again(accessor, AccessorUse::Kind::Exclusive, "busy"); }),
        "busy");
    EXPECT_EQ(failure_on_another_thread(
                  [&] { accessor.register_analysis(std::make_shared<BulkObservables>()); }),
              "register_analysis: the DispatchingAccessor is in use by a read on another thread; "
              "register analyses before the read starts");
    // The refused side's own text comes back ("elsewhere"), not the holder's "in use".
    EXPECT_EQ(failure_on_another_thread(
                  [&] { AccessorUse nested(accessor, AccessorUse::Kind::Nested, "elsewhere"); }),
              "elsewhere");
  }
  // Released: any thread may use it now.
  EXPECT_EQ(failure_on_another_thread(
                [&] { AccessorUse read(accessor, AccessorUse::Kind::Exclusive, "in use"); }),
            "no failure");
  // One, from the holder's own thread: the registration refused on the other thread must leave
  // nothing behind.
  EXPECT_EQ(accessor.analyses().size(), 1u);
}

TEST(AccessorUse, ACopyCarriesNoClaim) {
  Accessor original;
  const AccessorUse read(original, AccessorUse::Kind::Exclusive, "in use");
  // Copied while the original is claimed. A claim copied along would have no AccessorUse to
  // release it, and the copy would stay locked for good.
  Accessor copy(original);
  EXPECT_EQ(failure_on_another_thread(
                [&] { AccessorUse other(copy, AccessorUse::Kind::Exclusive, "in use"); }),
            "no failure");
}

TEST(AccessorUse, ClaimsFromManyThreadsNeverOverlap) {
  Accessor accessor;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // A refused claim throws and merely costs this attempt; the thread goes on with the next
        // one.
        try {
          const AccessorUse use(accessor, AccessorUse::Kind::Exclusive, "in use");
          // fetch_add returns the count before the addition: a thread alone sees 0, a second one
          // inside at the same time sees 1.
          if (inside.fetch_add(1) != 0) overlapped = true;
          // Must come before `use` is destroyed at the end of the try block, or the next holder
          // could still see a 1 and report a false overlap.
          inside.fetch_sub(1);
        } catch (const std::runtime_error&) {
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
}

TEST(LayoutsMatch, EqualQuantityListsAreOneLayoutWhicheverReaderMadeThem) {
  const Layout wide = build_layout({"px", "py"});
  const Layout swapped = build_layout({"py", "px"});
  // Equal content at another address, so comparing pointers alone would not be enough.
  const Layout wide_again = build_layout({"px", "py"});
  const Layout longer = build_layout({"px", "py", "pz"});
  EXPECT_TRUE(layouts_match(&wide, &wide));
  EXPECT_TRUE(layouts_match(&wide_again, &wide));
  EXPECT_FALSE(layouts_match(&swapped, &wide));
  // The longer list begins with the same two quantities; a common prefix is no match, in either
  // direction.
  EXPECT_FALSE(layouts_match(&longer, &wide));
  EXPECT_FALSE(layouts_match(&wide, &longer));
  // A block made by hand has no layout; fields resolved against none read only such.
  EXPECT_TRUE(layouts_match(nullptr, &wide));
  EXPECT_FALSE(layouts_match(&wide, nullptr));
}

TEST(LayoutBinding, GoesWithItsHolderWhileTheLayoutStaysWithTheBlocks) {
  Accessor accessor;
  ParticleBlock kept;
  {
    const auto layout = std::make_shared<const Layout>(build_layout({"px", "py"}));
    const auto binding = layout_binding(layout);  // as a reader holds them
    kept.layout = layout;
    accessor.set_layout(binding);
    EXPECT_TRUE(accessor.is_bound_to(layout.get()));
    accessor.set_resolved_fields({"py"});
  }
  // The binding died with its holder, although the layout itself lives on in `kept`.
  EXPECT_TRUE(accessor.layout().expired());
  ASSERT_TRUE(kept.layout);
  // px fills the first 8 bytes of a record, so py starts at 8.
  EXPECT_EQ(kept.layout->at("py"), 8u);
  EXPECT_TRUE(accessor.fields_match(kept.layout));
}

TEST(Accessor, ResolvedFieldsReadABlockOfAnEqualLayoutAfterBothReadersAreGone) {
  Accessor accessor;
  ParticleBlock kept;
  {
    const auto first = std::make_shared<const Layout>(build_layout({"px", "py"}));
    kept.layout = first;  // as a reader hands it on
  }
  {
    const auto second = std::make_shared<const Layout>(build_layout({"px", "py"}));
    accessor.set_layout(second);
    accessor.set_resolved_fields({"px"});
  }
  // Neither the accessor's layout nor its address is left to compare with, so the match must rest
  // on what was kept when the fields were resolved.
  EXPECT_TRUE(accessor.fields_match(kept.layout));
  {
    const auto other = std::make_shared<const Layout>(build_layout({"py", "px"}));
    accessor.set_layout(other);
    accessor.set_resolved_fields({"px"});
  }
  // With the order swapped px resolves to offset 8, where the kept block holds py: a read would
  // quietly give the wrong quantity.
  EXPECT_FALSE(accessor.fields_match(kept.layout));
}

TEST(BuiltinAnalysis, RefusesABlockOfAnotherLayoutWithRecordsOfTheSameSize) {
  const std::vector<std::string> quantities{"p0", "px", "py", "pz", "pdg"};
  const std::vector<std::string> reordered{"p0", "py", "px", "pz", "pdg"};
  const auto layout = std::make_shared<const Layout>(build_layout(quantities));
  DispatchingAccessor accessor;
  accessor.set_layout(layout);
  accessor.register_analysis(std::make_shared<BulkObservables>());
  ParticleBlock block;
  block.n_particles = 1;
  // The same quantities in another order add up to the same size, so a check of the record size
  // cannot tell these blocks apart.
  block.record_size = record_size_of(reordered);
  block.particle_data.resize(block.record_size);
  const auto other = std::make_shared<const Layout>(build_layout(reordered));
  const auto equal = std::make_shared<const Layout>(build_layout(quantities));
  block.layout = other;
  EXPECT_EQ(failure_of([&] { accessor.on_particle_block(block); }),
            "bulk: the block was decoded with another layout than the accessor's; forward blocks "
            "through the accessor of their reader");
  block.layout = equal;
  EXPECT_EQ(failure_of([&] { accessor.on_particle_block(block); }), "no failure");
}

TEST(DispatchingAccessor, AllAnalysesShareOneCopyOfTheHeaderText) {
  DispatchingAccessor accessor;
  auto first = std::make_shared<BulkObservables>();
  auto second = std::make_shared<BulkObservables>();
  accessor.register_analysis(first);
  accessor.register_analysis(second);
  FileHeader header;
  header.text = std::string(1 << 16, 'h');
  accessor.on_header(header);
  EXPECT_EQ(first->header_text(), header.text);
  EXPECT_EQ(&first->header_text(), &second->header_text());
  // The shared text is a copy of the caller's, so it does not depend on `header` staying alive.
  EXPECT_NE(first->header_text().data(), header.text.data());
  EXPECT_EQ(std::make_shared<BulkObservables>()->header_text(), "");
}

TEST(AnalysisRegistry, ConcurrentRegisteringCreatingListingAndClearing) {
  AnalysisRegistry& registry = AnalysisRegistry::instance();
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i)
      registry.register_factory("shared_test", [] { return std::make_shared<BulkObservables>(); });
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) registry.clear();
  });
  threads.emplace_back([&] {
    while (!stop) {
      // The clearing thread may have just removed the name; create then throws, which is a normal
      // outcome here.
      try {
        if (registry.create("shared_test")) ++made;
      } catch (const std::runtime_error&) {
      }
      (void)registry.registered_names();
    }
  });
  threads[0].join();
  threads[1].join();
  // Set only after both writers are done, so that creating and listing run alongside them until
  // they finish.
  stop = true;
  threads[2].join();
  // Whether the last registration or the last clear came later is left to chance; this clear gives
  // the checks below a definite state.
  registry.clear();
  EXPECT_TRUE(registry.registered_names().empty());
  EXPECT_EQ(failure_of([&] { registry.create("shared_test"); }), "No such analysis: shared_test");
}

TEST(AnalysisRegistry, AFactoryThatClearsTheRegistryWhileItRunsStaysAlive) {
  AnalysisRegistry& registry = AnalysisRegistry::instance();
  auto witness = std::make_shared<int>(0);
  registry.register_factory("clearing_test", [&registry, witness]() -> AnalysisPtr {
    // If create held a non-recursive lock while it called the factory, this call would block on
    // it.
    registry.clear();  // destroys the stored factory, whose captures we still use
    // Reads a capture after the stored factory is gone: create must run a callable that it keeps
    // alive itself.
    ++*witness;
    return std::make_shared<BulkObservables>();
  });
  EXPECT_NE(registry.create("clearing_test"), nullptr);
  EXPECT_EQ(*witness, 1);
  EXPECT_TRUE(registry.registered_names().empty());
}

}  // namespace
}  // namespace vetch
