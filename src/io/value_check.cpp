#include "io/value_check.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "io/bytes.hpp"
#include "io/quantities.hpp"

namespace vetch {

namespace {

// Bytes of a particle block before its records: tag, event number, extra word, count.
constexpr std::uint64_t kParticleBlockHead = 13;
// Bytes of an interaction block before its records.
constexpr std::uint64_t kInteractionBlockHead = 37;

double load_double(const std::uint8_t* p) { return load_f64(p); }
std::int64_t load_int(const std::uint8_t* p) { return load_i32(p); }

// Fibonacci hashing into a table of 2^(64 - shift) slots.
std::size_t slot_of(std::int64_t code, unsigned shift) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(code) * 0x9E3779B97F4A7C15u) >>
                                  shift);
}

// At most a `share` of `of` may fail, counted as the checks have always counted it.
bool too_many(std::uint64_t bad, double share_allowed, std::uint64_t of) {
  return static_cast<double>(bad) > share_allowed * static_cast<double>(of);
}

}  // namespace

ValueCheck::ValueCheck(const std::vector<std::string>& quantities, ValueRules rules, bool vector)
    : rules_(std::move(rules)) {
#if defined(__x86_64__)
  vector_ = vector && __builtin_cpu_supports("avx512f");
#else
  (void)vector;
#endif
  if (rules_.known_codes.size() != rules_.known_charges.size() ||
      !std::is_sorted(rules_.known_codes.begin(), rules_.known_codes.end())) {
    throw std::invalid_argument("ValueCheck: known codes must be ascending, a charge each");
  }
  // At most a quarter full, so that a probe ends after a slot or two.
  unsigned bits = 6;
  while ((std::size_t{1} << bits) < 4 * rules_.known_codes.size()) ++bits;
  known_.resize(std::size_t{1} << bits);
  known_shift_ = 64 - bits;
  direct_.assign(2 * kDirectCodes + 3, kUnknown);
  for (std::size_t i = 0; i < rules_.known_codes.size(); ++i) {
    const std::int64_t code = rules_.known_codes[i], charge = rules_.known_charges[i];
    const bool direct = code > -kDirectCodes && code < kDirectCodes;
    if (direct && charge > kUnknown && charge <= std::numeric_limits<std::int8_t>::max()) {
      std::int8_t& slot = direct_[static_cast<std::size_t>(code + kDirectCodes)];
      if (slot == kUnknown) slot = static_cast<std::int8_t>(charge);  // the first of duplicates
      continue;
    }
    if (direct) throw std::invalid_argument("ValueCheck: a known charge beyond a byte");
    std::size_t at = slot_of(code, known_shift_);
    while (known_[at].used) at = (at + 1) & (known_.size() - 1);
    known_[at] = {code, charge, true};
  }
  const QuantityTable& table = quantity_table();
  constexpr std::array<const char*, kJudged> names{"t",    "p0",     "px",  "py",   "pz",
                                                   "mass", "charge", "pdg", "ncoll"};
  for (const std::string& name : quantities) {
    const auto type = table.find(name);
    if (type == table.end()) throw std::invalid_argument("Unknown quantity: " + name);
    for (std::size_t field = 0; field < kJudged; ++field) {
      if (name == names[field] && !offsets_[field]) offsets_[field] = record_size_;
    }
    record_size_ += quantity_size(type->second);
  }
  mass_shell_ = has(kMass) && has(kP0) && has(kPx) && has(kPy) && has(kPz);
  spectators_ = has(kNcoll) && has(kPdg);
}

std::uint64_t ValueCheck::window_bytes() const noexcept {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (record_size_ != 0 && rules_.sample_particles > (max - rules_.window_slack) / record_size_) {
    return max;
  }
  return rules_.sample_particles * record_size_ + rules_.window_slack;
}

std::optional<std::int64_t> ValueCheck::hashed_charge(std::int64_t code) const {
  const std::size_t mask = known_.size() - 1;
  for (std::size_t at = slot_of(code, known_shift_);; at = (at + 1) & mask) {
    const KnownSlot& slot = known_[at];
    if (!slot.used) return std::nullopt;
    if (slot.code == code) return slot.charge;
  }
}

bool ValueCheck::well_formed_code(std::int64_t code) const {
  return known_charge(code) || code_shaped(code);
}

bool ValueCheck::code_shaped(std::int64_t code) {
  const std::int64_t a = code < 0 ? -code : code;
  const bool elementary = (a >= 1 && a <= 8) || (a >= 11 && a <= 18) || (a >= 21 && a <= 25);
  // Hadrons: ...n q1 q2 q3 nJ, with 2J+1 (the last digit) at least 1 and quark digits set.
  const bool hadron = a >= 100 && a % 10 > 0 && (a / 10) % 10 > 0 && a < 10'000'000;
  const bool nucleus = a >= 1'000'000'000 && code > 0;
  return elementary || hadron || nucleus;
}

namespace {

// One field of every record, or a zero in its place when the list lacks it: the
// loop below then reads every judged field without a branch.
struct FieldRead {
  const std::uint8_t* base = nullptr;
  std::uint64_t stride = 0;
  const std::uint8_t* at(std::uint64_t i) const { return base + i * stride; }
};

alignas(8) constexpr std::uint8_t kZeros[8] = {};

FieldRead field_read(const std::uint8_t* records, const std::optional<std::uint64_t>& offset,
                     std::uint64_t record_size) {
  return offset ? FieldRead{records + *offset, record_size} : FieldRead{kZeros, 0};
}

}  // namespace

void ValueCheck::add(const std::uint8_t* records, std::uint64_t count, ValueTally& tally) const {
  const std::uint64_t done = vector_ ? add_avx512(records, count, tally) : 0;
  add_scalar(records + done * record_size_, count - done, tally);
  tally.particles += count;
}

void ValueCheck::add_scalar(const std::uint8_t* records, std::uint64_t count,
                            ValueTally& tally) const {
  std::array<FieldRead, kJudged> at{};
  for (std::size_t field = 0; field < kJudged; ++field) {
    at[field] = field_read(records, offsets_[field], record_size_);
  }
  const bool mass_shell = mass_shell_, has_charge = has(kCharge), has_pdg = has(kPdg);
  const bool spectators = spectators_;
  const double tolerance = rules_.mass_shell_tolerance;
  const std::int64_t max_abs_charge = rules_.max_abs_charge;
  // Counted in a local tally: stores through the caller's could alias the members
  // and force reloads.
  ValueTally c;
  for (std::uint64_t i = 0; i < count; ++i) {
    const double time = load_double(at[kTime].at(i)), p0 = load_double(at[kP0].at(i));
    const double px = load_double(at[kPx].at(i)), py = load_double(at[kPy].at(i));
    const double pz = load_double(at[kPz].at(i)), m = load_double(at[kMass].at(i));
    // x - x is 0 for every finite x and NaN otherwise; a NaN makes the sum NaN.
    const double finite_sum = (time - time) + (p0 - p0) + (px - px) + (py - py) + (pz - pz);
    c.not_finite += !(finite_sum == 0.0);
    // Evaluated left to right, each product rounded, as the message's check does.
    const double p0_squared = p0 * p0;
    const double off = std::fabs(p0_squared - px * px - py * py - pz * pz - m * m);
    // NaN when p0² is, so that such a particle fails.
    const double scale = std::isnan(p0_squared) ? p0_squared : std::max(p0_squared, 1e-12);
    c.off_mass_shell += mass_shell & !(off <= tolerance * scale);

    const std::int64_t code = load_int(at[kPdg].at(i));
    std::int64_t code_charge = 0;
    bool known = false;
    if (const auto index = static_cast<std::uint64_t>(code + kDirectCodes);
        index < 2 * kDirectCodes) {
      code_charge = direct_[index];
      known = code_charge != kUnknown;
    } else if (const auto far = far_charge(code)) {
      code_charge = *far;
      known = true;
    }
    known &= has_pdg;
    if (has_pdg && !known && !code_shaped(code)) {
      ++c.malformed_codes;
    }
    const std::int64_t charge = load_int(at[kCharge].at(i));
    const std::int64_t limit = has_pdg ? charge_limit(code) : max_abs_charge;
    c.charge_out_of_range += has_charge & ((charge < 0 ? -charge : charge) > limit);
    c.known_codes += has_charge & known;
    c.charge_unlike_code += has_charge & known & (code_charge != charge);
    const bool spectator = spectators & (load_int(at[kNcoll].at(i)) == 0);
    c.spectators += spectator;
    c.spectators_unlike += spectator && !spectator_like(code);
  }
  tally += c;
}

bool ValueCheck::fits(const ValueTally& tally) const {
  const std::uint64_t n = tally.particles;
  if (n == 0) return true;
  const double allowed = 1 - rules_.pass_share;
  if (tally.not_finite != 0) return false;
  if (mass_shell_ && too_many(tally.off_mass_shell, allowed, n)) return false;
  if (has(kCharge)) {
    if (tally.charge_out_of_range != 0) return false;
    if (has(kPdg) && tally.known_codes != 0 &&
        too_many(tally.charge_unlike_code, allowed, tally.known_codes)) {
      return false;
    }
  }
  if (has(kPdg) && too_many(tally.malformed_codes, allowed, n)) return false;
  // A list whose ncoll is another quantity gives ncoll 0 to produced particles. A file
  // whose particles all have ncoll 0 keeps no count of collisions: nothing to judge.
  return !(spectators_ && tally.spectators < n &&
           too_many(tally.spectators_unlike, allowed, tally.spectators));
}

ValueSample::ValueSample(const ValueCheck& check, std::uint64_t window_begin,
                         std::optional<std::uint64_t> file_bytes_left)
    : check_(&check), begin_(window_begin), window_(check.window_bytes()) {
  if (file_bytes_left) window_ = std::min(window_, *file_bytes_left);
  judging_ = check.record_size() != 0 && check.sample_particles() != 0;
}

void ValueSample::on_particle_block(std::uint64_t offset, const std::uint8_t* records,
                                    std::uint64_t count) {
  if (!judging_) return;
  const std::uint64_t at = offset - begin_;
  if (at >= window_ || window_ - at < kParticleBlockHead) {
    judge();
    return;
  }
  // Only the records whose bytes lie in the window are judged.
  const std::uint64_t whole = (window_ - at - kParticleBlockHead) / check_->record_size();
  const std::uint64_t wanted = check_->sample_particles() - tally_.particles;
  const std::uint64_t take = std::min({count, whole, wanted});
  check_->add(records, take, tally_);
  if (tally_.particles >= check_->sample_particles() || take < count) judge();
}

void ValueSample::on_interaction_block(std::uint64_t offset) {
  if (!judging_) return;
  const std::uint64_t at = offset - begin_;
  if (at >= window_ || window_ - at < kInteractionBlockHead) judge();
}

void ValueSample::finish() {
  if (judging_) judge();
}

void ValueSample::judge() {
  judging_ = false;
  if (!check_->fits(tally_)) throw ValuesDoNotFit();
}

}  // namespace vetch
