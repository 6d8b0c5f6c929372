// The quantity table, record layouts and name resolution against a layout.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "access/accessor.hpp"
#include "io/quantities.hpp"

namespace vetch {
namespace {

// Catches only the named exception type. Any other one escapes and fails the test, so a matching
// message also proves the type.
template <class Exception, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(QuantityTable, HoldsTheTwentyNineNamesWithTheirTypes) {
  const std::vector<std::pair<std::string, QuantityType>> expected = {
      {"t", QuantityType::Double},
      {"x", QuantityType::Double},
      {"y", QuantityType::Double},
      {"z", QuantityType::Double},
      {"mass", QuantityType::Double},
      {"p0", QuantityType::Double},
      {"px", QuantityType::Double},
      {"py", QuantityType::Double},
      {"pz", QuantityType::Double},
      {"pdg", QuantityType::Int},
      {"id", QuantityType::Int},
      {"charge", QuantityType::Int},
      {"ncoll", QuantityType::Int},
      {"form_time", QuantityType::Double},
      {"xsecfac", QuantityType::Double},
      {"proc_id_origin", QuantityType::Int},
      {"proc_type_origin", QuantityType::Int},
      {"time_last_coll", QuantityType::Double},
      {"pdg_mother1", QuantityType::Int},
      {"pdg_mother2", QuantityType::Int},
      {"baryon_number", QuantityType::Int},
      {"strangeness", QuantityType::Int},
      {"tau", QuantityType::Double},
      {"eta", QuantityType::Double},
      {"eta_s", QuantityType::Double},
      {"mt", QuantityType::Double},
      {"Rap", QuantityType::Double},
      {"y_rap", QuantityType::Double},
      {"perturbative_weight", QuantityType::Double},
  };
  const QuantityTable& table = quantity_table();
  // Equal sizes together with finding each expected name below rule out extra names in the table.
  ASSERT_EQ(table.size(), expected.size());
  for (const auto& [name, type] : expected) {
    const auto it = table.find(name);
    ASSERT_NE(it, table.end()) << name;
    EXPECT_EQ(it->second, type) << name;
  }
  EXPECT_EQ(table.max_load_factor(), 1.0f);
  // Lookup is by exact bytes: other case, a trailing space or a hyphen for the underscore makes a
  // name unknown.
  for (const char* unknown : {"rap", "RAP", "PX", "px ", "", "y-rap"}) {
    EXPECT_EQ(table.count(unknown), 0u) << unknown;
  }
}

// Pins the numbers and the four-byte size, so reordering the enumerators or changing the
// underlying type shows up here.
TEST(QuantityTable, EnumeratorValues) {
  EXPECT_EQ(static_cast<std::int32_t>(QuantityType::Double), 0);
  EXPECT_EQ(static_cast<std::int32_t>(QuantityType::Int), 1);
  EXPECT_EQ(sizeof(QuantityType), 4u);
}

TEST(QuantitySize, DoubleEightIntFourOtherwiseLogicError) {
  EXPECT_EQ(quantity_size(QuantityType::Double), 8u);
  EXPECT_EQ(quantity_size(QuantityType::Int), 4u);
  // Values just outside the two enumerators must throw. A size returned for them would silently
  // shift all later offsets in a record.
  EXPECT_EQ(message_of<std::logic_error>([] { quantity_size(static_cast<QuantityType>(2)); }),
            "Unknown QuantityType");
  EXPECT_EQ(message_of<std::logic_error>([] { quantity_size(static_cast<QuantityType>(-1)); }),
            "Unknown QuantityType");
}

// layout maps each name to its expected byte offset, and label becomes the name of the generated
// test.
struct LayoutCase {
  std::string label;
  std::vector<std::string> names;
  Layout layout;
  std::uint64_t record_size;
};

class LayoutOf : public ::testing::TestWithParam<LayoutCase> {};

// Offsets and record size come from two separate functions over the same names, so both are
// checked against the same case.
TEST_P(LayoutOf, OffsetsAndRecordSize) {
  const LayoutCase& c = GetParam();
  const Layout layout = build_layout(c.names);
  EXPECT_EQ(layout, c.layout);
  EXPECT_EQ(layout.max_load_factor(), 1.0f);
  EXPECT_EQ(record_size_of(c.names), c.record_size);
}

// Fields are packed in list order without padding. In Mixed the offsets run 0, 8, 16, 20, and the
// last double ends at 28. A repeated name still takes up room each time but maps to its last
// place: pdg sits at 0 and again at 20, the layout says 20, and the record is 32 bytes long.
// UnalignedDouble puts a double at offset 4, so readers cannot count on alignment.
INSTANTIATE_TEST_SUITE_P(
    Lists, LayoutOf,
    ::testing::Values(
        LayoutCase{
            "Mixed", {"t", "x", "pdg", "px"}, {{"t", 0}, {"x", 8}, {"pdg", 16}, {"px", 20}}, 28},
        LayoutCase{"RepeatedKeepsLast",
                   {"pdg", "px", "py", "pdg", "mass"},
                   {{"pdg", 20}, {"px", 4}, {"py", 12}, {"mass", 24}},
                   32},
        LayoutCase{"SameNameTwice", {"x", "x"}, {{"x", 8}}, 16},
        LayoutCase{"UnalignedDouble", {"pdg", "t"}, {{"pdg", 0}, {"t", 4}}, 12},
        LayoutCase{"DistinctNames", {"y", "y_rap"}, {{"y", 0}, {"y_rap", 8}}, 16},
        LayoutCase{"Ints", {"charge", "ncoll", "id"}, {{"charge", 0}, {"ncoll", 4}, {"id", 8}}, 12},
        LayoutCase{"Empty", {}, {}, 0}),
    [](const ::testing::TestParamInfo<LayoutCase>& param) { return param.param.label; });

// Names are checked from left to right and the first bad one is reported, so Bad after rap is not
// mentioned. An empty name counts as unknown and leaves the message with nothing after the colon.
TEST(BuildLayout, ReportsTheFirstUnknownName) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(message_of<std::runtime_error>([] { build_layout(Names{"x", "nonsense", "y"}); }),
            "Unknown quantity: nonsense");
  EXPECT_EQ(message_of<std::runtime_error>([] { build_layout(Names{"t", "rap", "Bad"}); }),
            "Unknown quantity: rap");
  EXPECT_EQ(message_of<std::runtime_error>([] { build_layout(Names{""}); }), "Unknown quantity: ");
}

TEST(BuildLayout, EveryQuantityAtOnce) {
  std::vector<std::string> names;
  std::uint64_t expected_size = 0;
  // The table has no fixed order, so the names are copied out once and both the layout and the
  // expected offsets follow that copy. The sizes 8 and 4 are written out here to keep the expected
  // total independent of quantity_size.
  for (const auto& [name, type] : quantity_table()) {
    names.push_back(name);
    expected_size += type == QuantityType::Double ? 8 : 4;
  }
  const Layout layout = build_layout(names);
  EXPECT_EQ(layout.size(), 29u);
  EXPECT_EQ(record_size_of(names), expected_size);
  std::uint64_t offset = 0;
  for (const std::string& name : names) {
    EXPECT_EQ(layout.at(name), offset) << name;
    offset += quantity_size(quantity_table().at(name));
  }
}

// --- resolving names against a bound layout --------------------------------------------------

TEST(AccessorResolve, UnboundAccessor) {
  // Without a layout any name fails, and a failed list leaves no fields behind. An empty list has
  // nothing to resolve and so is accepted even while unbound.
  Accessor accessor;
  EXPECT_EQ(message_of<std::runtime_error>([&] { accessor.resolve("px"); }),
            "Accessor::resolve: layout not set");
  EXPECT_EQ(message_of<std::runtime_error>([&] { accessor.set_resolved_fields({"px"}); }),
            "Accessor::resolve: layout not set");
  EXPECT_TRUE(accessor.resolved_fields().empty());
  accessor.set_resolved_fields({});
  EXPECT_TRUE(accessor.resolved_fields().empty());
}

// The offset comes from the layout and the type from the table. Three doubles put pdg at 24, and
// the fields are kept in the order they were asked for, so callers can use them by position.
TEST(AccessorResolve, HandlesFromTheLayoutAndTheTable) {
  auto layout = std::make_shared<const Layout>(build_layout({"t", "x", "p0", "pdg"}));
  Accessor accessor;
  accessor.set_layout(layout);
  accessor.set_resolved_fields({"t", "x", "p0", "pdg"});
  const auto& fields = accessor.resolved_fields();
  ASSERT_EQ(fields.size(), 4u);
  const std::vector<std::pair<std::uint64_t, QuantityType>> expected = {{0, QuantityType::Double},
                                                                        {8, QuantityType::Double},
                                                                        {16, QuantityType::Double},
                                                                        {24, QuantityType::Int}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(fields[i].second.offset, expected[i].first) << i;
    EXPECT_EQ(fields[i].second.type, expected[i].second) << i;
  }
  EXPECT_EQ(fields[3].first, "pdg");
}

TEST(AccessorResolve, LayoutIsAskedBeforeTheTable) {
  // A layout holding a name the table lacks can only be made by hand.
  auto layout = std::make_shared<const Layout>(Layout{{"t", 0}, {"bogus", 8}});
  Accessor accessor;
  accessor.set_layout(layout);
  // bogus passes the layout and fails at the type. px has a type but is not in this layout, and it
  // gets the layout message, as does a name known to neither, which shows which lookup comes
  // first.
  EXPECT_EQ(message_of<std::runtime_error>([&] { accessor.resolve("bogus"); }),
            "Accessor::resolve: unknown quantity type for: bogus");
  EXPECT_EQ(message_of<std::runtime_error>([&] { accessor.resolve("px"); }),
            "Accessor::resolve: unknown quantity in layout: px");
  EXPECT_EQ(message_of<std::runtime_error>([&] { accessor.resolve("nothing"); }),
            "Accessor::resolve: unknown quantity in layout: nothing");
}

// A new list replaces the old one even when it fails: the three fields from the first call are
// gone, and only t, resolved before pdg failed, remains. Callers that catch the error cannot count
// on the earlier fields.
TEST(AccessorResolve, FailedListKeepsTheNamesBeforeTheFailure) {
  auto layout = std::make_shared<const Layout>(build_layout({"t", "x"}));
  Accessor accessor;
  accessor.set_layout(layout);
  // Repeated names are not merged, so x takes up two positions, both with offset 8.
  accessor.set_resolved_fields({"x", "t", "x"});
  ASSERT_EQ(accessor.resolved_fields().size(), 3u);
  EXPECT_EQ(accessor.resolved_fields()[2].second.offset, 8u);
  EXPECT_THROW(accessor.set_resolved_fields({"t", "pdg", "x"}), std::runtime_error);
  ASSERT_EQ(accessor.resolved_fields().size(), 1u);
  EXPECT_EQ(accessor.resolved_fields()[0].first, "t");
}

// The accessor does not keep the layout alive. Once the last shared_ptr goes at the end of the
// inner block, resolving fails just as if no layout had been set, so whoever binds a layout must
// hold on to it for as long as names are resolved.
TEST(AccessorResolve, GoneLayoutLeavesTheAccessorUnbound) {
  Accessor accessor;
  {
    auto layout = std::make_shared<const Layout>(build_layout({"t"}));
    accessor.set_layout(layout);
    EXPECT_TRUE(accessor.is_bound_to(layout.get()));
    EXPECT_EQ(accessor.resolve("t").offset, 0u);
  }
  EXPECT_EQ(message_of<std::runtime_error>([&] { accessor.resolve("t"); }),
            "Accessor::resolve: layout not set");
}

// The field list is copied by value, so giving the original a new list leaves the copy with p0, at
// offset 4 behind the integer pdg. The layout itself is shared: both accessors refer to the same
// object.
TEST(AccessorResolve, CopyKeepsBindingAndFields) {
  auto layout = std::make_shared<const Layout>(build_layout({"pdg", "p0"}));
  Accessor original;
  original.set_layout(layout);
  original.set_resolved_fields({"p0"});
  Accessor copy(original);
  original.set_resolved_fields({"pdg", "pdg"});
  ASSERT_EQ(copy.resolved_fields().size(), 1u);
  EXPECT_EQ(copy.resolved_fields()[0].second.offset, 4u);
  EXPECT_TRUE(copy.is_bound_to(layout.get()));
  EXPECT_TRUE(copy.same_layout(original.layout()));
}

}  // namespace
}  // namespace vetch
