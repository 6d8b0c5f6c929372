#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vetch {

// What tells a quantity list that fits a file from one that does not, judged on
// the first particles of the file: values that every particle obeys (finite
// momenta, p0² − p·p = mass², small charges that agree with the PDG code,
// well-formed PDG codes, spectators — particles without collisions — that are
// nucleons or nuclei) break when two quantities are swapped or the list is
// another file's.
struct ValueRules {
  // Particles judged: those of the first particle blocks, up to this many, that
  // lie within the first sample_particles * record size + window_slack bytes
  // after the file header.
  std::uint64_t sample_particles = 2000;
  std::uint64_t window_slack = std::uint64_t{64} << 10;
  // Share of the judged particles that must pass the mass-shell, charge-code and
  // PDG-code checks.
  double pass_share = 0.99;
  double mass_shell_tolerance = 1e-6;
  std::int64_t max_abs_charge = 3;
  // Codes of known species, ascending, and their charges. A nucleus code
  // (±10LZZZAAAI) that is not among them carries its charge, ±Z.
  std::vector<std::int64_t> known_codes;
  std::vector<std::int64_t> known_charges;
};

// Tallies of the checks over the particles judged so far.
struct ValueTally {
  std::uint64_t particles = 0;
  std::uint64_t not_finite = 0;
  std::uint64_t off_mass_shell = 0;
  std::uint64_t charge_out_of_range = 0;
  std::uint64_t known_codes = 0;
  std::uint64_t charge_unlike_code = 0;
  std::uint64_t malformed_codes = 0;
  // Particles with ncoll 0, and those of them that are no nucleon or nucleus.
  std::uint64_t spectators = 0;
  std::uint64_t spectators_unlike = 0;

  ValueTally& operator+=(const ValueTally& other) noexcept {
    particles += other.particles;
    not_finite += other.not_finite;
    off_mass_shell += other.off_mass_shell;
    charge_out_of_range += other.charge_out_of_range;
    known_codes += other.known_codes;
    charge_unlike_code += other.charge_unlike_code;
    malformed_codes += other.malformed_codes;
    spectators += other.spectators;
    spectators_unlike += other.spectators_unlike;
    return *this;
  }
};

// The checks for one quantity list. Threads: immutable once made, so one check
// serves reads on any number of threads (each keeps its own ValueTally).
class ValueCheck {
 public:
  // Throws std::invalid_argument for an unknown quantity or unsorted codes.
  // `vector`: judge eight records at a time where the processor has AVX-512 (the
  // verdicts are those of the scalar loop, which runs otherwise).
  ValueCheck(const std::vector<std::string>& quantities, ValueRules rules, bool vector = true);

  std::uint64_t record_size() const noexcept { return record_size_; }
  std::uint64_t sample_particles() const noexcept { return rules_.sample_particles; }
  // Bytes after the header in which the judged particles lie.
  std::uint64_t window_bytes() const noexcept;

  // Adds `count` packed records to the tally.
  void add(const std::uint8_t* records, std::uint64_t count, ValueTally& tally) const;
  // Whether the particles tallied fit the list (an empty tally fits).
  bool fits(const ValueTally& tally) const;

  // A code that is known, or shaped like a lepton, boson, hadron or nucleus code.
  bool well_formed_code(std::int64_t code) const;

 private:
  // The charge of a known code, if it is known.
  std::optional<std::int64_t> known_charge(std::int64_t code) const {
    if (code > -kDirectCodes && code < kDirectCodes) {
      const std::int8_t charge = direct_[static_cast<std::size_t>(code + kDirectCodes)];
      if (charge == kUnknown) return std::nullopt;
      return charge;
    }
    return hashed_charge(code);
  }
  std::optional<std::int64_t> hashed_charge(std::int64_t code) const;
  // The charge of a code beyond the direct table: known, or that of a nucleus.
  std::optional<std::int64_t> far_charge(std::int64_t code) const {
    if (const auto known = hashed_charge(code)) return known;
    if (code >= kNucleus) return (code / 10'000) % 1'000;
    if (code <= -kNucleus) return -((-code / 10'000) % 1'000);
    return std::nullopt;
  }
  // What a particle without collisions may be: a nucleon of the colliding nuclei,
  // or a nucleus (a fragment of them).
  static constexpr bool spectator_like(std::int64_t code) noexcept {
    return code == 2212 || code == 2112 || code >= kNucleus;
  }
  // Shaped like a lepton, boson, hadron or nucleus code.
  static bool code_shaped(std::int64_t code);
  // The largest |charge| a particle of this code may carry: that of the rules, or for a
  // nucleus (10LZZZAAAI) its proton number Z when that is larger.
  std::int64_t charge_limit(std::int64_t code) const noexcept {
    const std::int64_t z = code >= 1'000'000'000 ? (code / 10'000) % 1'000 : 0;
    return z > rules_.max_abs_charge ? z : rules_.max_abs_charge;
  }
  // Tallies records [0, count) one at a time.
  void add_scalar(const std::uint8_t* records, std::uint64_t count, ValueTally& tally) const;
  // Tallies the records of whole groups of eight; returns how many it took.
  std::uint64_t add_avx512(const std::uint8_t* records, std::uint64_t count,
                           ValueTally& tally) const;

  struct KnownSlot {
    std::int64_t code = 0;
    std::int64_t charge = 0;
    bool used = false;
  };

  // Codes of hadrons and lighter particles (|code| < kDirectCodes) index a table of
  // charges directly: they are looked up for every particle judged. Other codes
  // (nuclei, excited states) are hashed (open addressing).
  static constexpr std::int64_t kDirectCodes = 1 << 14;
  static constexpr std::int8_t kUnknown = -128;
  static constexpr std::int64_t kNucleus = 1'000'000'000;

  ValueRules rules_;
  bool vector_ = false;
  // Padded with three bytes: the vector loop reads four bytes at a code's entry.
  std::vector<std::int8_t> direct_;
  std::vector<KnownSlot> known_;
  unsigned known_shift_ = 0;
  std::uint64_t record_size_ = 0;
  // The judged fields, and the offset of each in a record (its first occurrence
  // in the list), if the list has it.
  enum Judged : std::size_t { kTime, kP0, kPx, kPy, kPz, kMass, kCharge, kPdg, kNcoll, kJudged };
  std::array<std::optional<std::uint64_t>, kJudged> offsets_{};
  bool mass_shell_ = false;  // mass, p0, px, py and pz are all in the list
  bool spectators_ = false;  // ncoll and pdg are both in the list
  bool has(Judged field) const noexcept { return offsets_[field].has_value(); }
};

// Raised by a read whose first particles do not fit the quantity list.
class ValuesDoNotFit : public std::runtime_error {
 public:
  ValuesDoNotFit()
      : std::runtime_error("the values of the first particles do not fit the quantity list") {}
};

// Judges the first particles of one read as the reader meets their blocks.
class ValueSample {
 public:
  // `window_begin`: the offset of the first block; `file_bytes_left`: the bytes
  // of the file from there, when known.
  ValueSample(const ValueCheck& check, std::uint64_t window_begin,
              std::optional<std::uint64_t> file_bytes_left);

  bool judging() const noexcept { return judging_; }
  // A particle block of `count` records at file offset `offset` (its tag).
  // Throws ValuesDoNotFit when the sample is complete and does not fit.
  void on_particle_block(std::uint64_t offset, const std::uint8_t* records, std::uint64_t count);
  // An interaction block of `records` records at `offset`.
  void on_interaction_block(std::uint64_t offset);
  // The walk ended: judges what was sampled.
  void finish();

 private:
  void judge();

  const ValueCheck* check_;
  std::uint64_t begin_;
  std::uint64_t window_;
  ValueTally tally_;
  bool judging_ = true;
};

}  // namespace vetch
