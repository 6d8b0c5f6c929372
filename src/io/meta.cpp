#include "io/meta.hpp"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

namespace vetch {

namespace {

// strtol, strtod and printf follow the thread's LC_NUMERIC, which a script may
// change (locale.setlocale): under a decimal-comma locale "2.5" would parse as 2
// and print as "2,500000". Metadata text is locale-free, so every conversion runs
// under the "C" locale, switched for this thread only and restored afterwards.
class CLocale {
 public:
  CLocale() : handle_(newlocale(LC_ALL_MASK, "C", locale_t{})) {
    if (handle_ == locale_t{}) throw std::bad_alloc();
  }
  CLocale(const CLocale&) = delete;
  CLocale& operator=(const CLocale&) = delete;
  ~CLocale() { freelocale(handle_); }
  locale_t get() const noexcept { return handle_; }

 private:
  locale_t handle_;
};

class CLocaleScope {
 public:
  CLocaleScope() : previous_(uselocale(c_locale().get())) {
    if (previous_ == locale_t{}) throw std::bad_alloc();
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;
  ~CLocaleScope() { uselocale(previous_); }

 private:
  static const CLocale& c_locale() {
    static const CLocale locale;
    return locale;
  }
  locale_t previous_;
};

// Both conversions read a C string, so they see the value up to an embedded NUL
// byte, as strtol and strtod would.
std::optional<std::int32_t> to_int(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE) return std::nullopt;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// Fails on overflow and on underflow alike (strtod reports both as ERANGE).
std::optional<double> to_double(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (end == begin || errno == ERANGE) return std::nullopt;
  return value;
}

// Three decimals, halfway cases away from zero; std::round keeps the sign of a
// negative value that rounds to zero.
double round_3(double value) { return std::round(value * 1000.0) / 1000.0; }

MetaValue classify(std::string value) {
  if (!value.empty() && value.find('.') != std::string::npos) {
    if (const auto d = to_double(value)) return round_3(*d);
    return value;
  }
  if (const auto i = to_int(value)) return *i;
  if (const auto d = to_double(value)) return round_3(*d);
  return value;
}

// IEEE-754 totalOrder as an unsigned key: -NaN < -inf < ... < -0 < +0 < ... <
// +inf < +NaN. Plain < is no strict weak ordering once NaN is among the values
// (std::sort may then run off the range), and it would leave the winner between
// 0.0 and -0.0, which print differently, to chance.
std::uint64_t total_order_key(double value) {
  static_assert(sizeof(double) == sizeof(std::uint64_t));
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  constexpr std::uint64_t sign = std::uint64_t{1} << 63;
  return (bits & sign) != 0 ? ~bits : bits | sign;
}

// Keys by unsigned bytes (std::string compares through char_traits<char>, which
// compares as unsigned char), then kind (variant index), then value.
bool entry_less(const MetaEntry& a, const MetaEntry& b) {
  if (const int c = a.first.compare(b.first); c != 0) return c < 0;
  if (a.second.index() != b.second.index()) return a.second.index() < b.second.index();
  switch (a.second.index()) {
    case 0:
      return std::get<0>(a.second) < std::get<0>(b.second);
    case 1:
      return total_order_key(std::get<1>(a.second)) < total_order_key(std::get<1>(b.second));
    default:
      return std::get<2>(a.second).compare(std::get<2>(b.second)) < 0;
  }
}

std::string fixed_text(double value) {
  const int length = std::snprintf(nullptr, 0, "%f", value);
  if (length < 0) throw std::bad_alloc();
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%f", value);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace

std::vector<MetaEntry> parse_meta_entries(std::string_view meta) {
  std::vector<MetaEntry> entries;
  const CLocaleScope c_locale;
  std::size_t start = 0;
  while (start <= meta.size()) {
    std::size_t comma = meta.find(',', start);
    if (comma == std::string_view::npos) comma = meta.size();
    const std::string_view piece = meta.substr(start, comma - start);
    start = comma + 1;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;  // also every empty piece
    entries.emplace_back(std::string(piece.substr(0, eq)),
                         classify(std::string(piece.substr(eq + 1))));
  }
  std::sort(entries.begin(), entries.end(), entry_less);
  return entries;
}

std::string meta_value_text(const MetaValue& value) {
  switch (value.index()) {
    case 0:
      return std::to_string(std::get<0>(value));
    case 1: {
      const CLocaleScope c_locale;
      return fixed_text(std::get<1>(value));
    }
    default:
      return std::get<2>(value);
  }
}

std::map<std::string, std::string> parse_meta(std::string_view meta) {
  const std::vector<MetaEntry> entries = parse_meta_entries(meta);
  std::map<std::string, std::string> result;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Of a run of equal keys only the last entry counts.
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    result.emplace_hint(result.end(), entries[i].first, meta_value_text(entries[i].second));
  }
  return result;
}

}  // namespace vetch
