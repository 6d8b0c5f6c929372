/*
 * Checks how comma-separated key=value text becomes typed values and how these turn back into
 * text. parse_meta_entries gives a sorted list that keeps repeated keys, each value held as a
 * 32-bit integer, a double or a string. parse_meta gives one text per key, and meta_value_text
 * shows the form such texts take. The last test switches the process locale to prove that neither
 * reading nor printing depends on it.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "io/meta.hpp"

namespace vetch {
namespace {

using Entries = std::vector<MetaEntry>;

// Under one key, integers come before doubles and doubles before strings, so b=1 precedes b=0.5.
// An empty key is kept and sorts first. -1.0e-999 is too small for a double and stays a string.
TEST(ParseMetaEntries, KeepsEveryEntrySortedByKeyKindValue) {
  const Entries entries = parse_meta_entries("b=x,a=2.5,b=1,a=7,b=0.5,a=-3,ab=1,=0,b=-1.0e-999");
  const Entries expected = {
      {"", std::int32_t{0}},
      {"a", std::int32_t{-3}},
      {"a", std::int32_t{7}},
      {"a", 2.5},
      {"ab", std::int32_t{1}},
      {"b", std::int32_t{1}},
      {"b", 0.5},
      {"b", "-1.0e-999"},
      {"b", "x"},
  };
  EXPECT_EQ(entries, expected);
}

TEST(ParseMetaEntries, KeysCompareAsUnsignedBytes) {
  // As signed char, 0xc3 (the lead byte of "é") would sort before "a".
  const Entries entries = parse_meta_entries("\xc3\xa9=1,a=2,\x7f=3");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "a");
  EXPECT_EQ(entries[1].first, "\x7f");
  EXPECT_EQ(entries[2].first, "\xc3\xa9");
}

// One step beyond either limit turns the value into a double rather than wrapping. Comparing with
// a MetaValue checks the held type as well as the number.
TEST(ParseMetaEntries, IntegerRangeIsExactlyInt32) {
  const Entries entries =
      parse_meta_entries("a=2147483647,b=2147483648,c=-2147483648,d=-2147483649");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].second, MetaValue{std::numeric_limits<std::int32_t>::max()});
  EXPECT_EQ(entries[1].second, MetaValue{2147483648.0});
  EXPECT_EQ(entries[2].second, MetaValue{std::numeric_limits<std::int32_t>::min()});
  EXPECT_EQ(entries[3].second, MetaValue{-2147483649.0});
}

TEST(ParseMetaEntries, NegativeZeroAndNanOrderTotally) {
  // Plenty of entries under one key, so std::sort runs its unguarded insertion
  // pass: with a comparator that is no strict weak ordering it reads out of range.
  std::string meta;
  for (int i = 0; i < 40; ++i) meta += "k=nan,k=-0.0,k=1.5,k=-nan,k=0.0,k=-inf,";
  const Entries entries = parse_meta_entries(meta);
  ASSERT_EQ(entries.size(), 240u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const double value = std::get<double>(entries[i].second);
    // Each of the six values occurs 40 times, so i / 40 is its rank: -nan, -inf, -0.0, 0.0, 1.5,
    // nan. The sign bit has to be tested because NaN equals nothing and -0.0 == 0.0 is true.
    switch (i / 40) {
      case 0:
        EXPECT_TRUE(std::isnan(value) && std::signbit(value));
        break;
      case 1:
        EXPECT_EQ(value, -std::numeric_limits<double>::infinity());
        break;
      case 2:
        EXPECT_TRUE(value == 0.0 && std::signbit(value));
        break;
      case 3:
        EXPECT_TRUE(value == 0.0 && !std::signbit(value));
        break;
      case 4:
        EXPECT_EQ(value, 1.5);
        break;
      default:
        EXPECT_TRUE(std::isnan(value) && !std::signbit(value));
    }
  }
  // The input ends with -inf, so the text kept for a repeated key is not simply the last one read.
  EXPECT_EQ(parse_meta(meta).at("k"), "nan");
}

TEST(ParseMeta, EmbeddedNulEndsTheNumberNotTheValue) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after each NUL, which a plain literal would lose when made into a
  // string. The digit 5 is written \x35 because \05 would be read as a single octal escape. With
  // the NUL in front, b has no number to read and stays a string of two bytes.
  const auto result = parse_meta("a=12\0x,b=\0\x35,c=1.5\0.9"s);
  EXPECT_EQ(result.at("a"), "12");
  EXPECT_EQ(result.at("b"), "\0\x35"s);
  EXPECT_EQ(result.at("c"), "1.500000");
}

TEST(ParseMeta, ValueTexts) {
  // Written as a subtraction because 2147483648 does not fit in an int, so the minimum cannot be
  // formed by negating a literal.
  EXPECT_EQ(meta_value_text(MetaValue{std::int32_t{-2147483647 - 1}}), "-2147483648");
  EXPECT_EQ(meta_value_text(MetaValue{-0.0}), "-0.000000");
  EXPECT_EQ(meta_value_text(MetaValue{1e20}), "100000000000000000000.000000");
  EXPECT_EQ(meta_value_text(MetaValue{-std::numeric_limits<double>::infinity()}), "-inf");
  EXPECT_EQ(meta_value_text(MetaValue{std::string("a,b")}), "a,b");
}

// The process locale must not change how numbers read or print.
class DecimalCommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null name only asks for the current locale. The result is copied because later setlocale
    // calls may overwrite the storage it points to.
    previous_ = std::setlocale(LC_ALL, nullptr);
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      if (std::setlocale(LC_ALL, name) != nullptr) return;
    }
    GTEST_SKIP() << "no decimal-comma locale installed";
  }
  void TearDown() override { std::setlocale(LC_ALL, previous_.c_str()); }

 private:
  std::string previous_;
};

TEST_F(DecimalCommaLocale, ConversionsStayInTheCLocale) {
  char printed[16];
  std::snprintf(printed, sizeof printed, "%.1f", 2.5);
  // Proves that the comma is really in force; otherwise the checks below would pass without
  // testing anything.
  ASSERT_STREQ(printed, "2,5");
  // The comma still separates entries, so b is 2 and the stray 5 has no key. The hexadecimal
  // 0x1.8p1 is 1.5 * 2 = 3.
  const auto result = parse_meta("a=2.5,b=2,5,c=0x1.8p1");
  EXPECT_EQ(result.at("a"), "2.500000");
  EXPECT_EQ(result.at("b"), "2");
  EXPECT_EQ(result.at("c"), "3.000000");
  // Parsing must also leave the locale of the process as it found it.
  std::snprintf(printed, sizeof printed, "%.1f", 2.5);
  EXPECT_STREQ(printed, "2,5");
}

}  // namespace
}  // namespace vetch
