/*
 * Binds the file walks and reads, with their result types, for Python. `scan` and
 * `fitting_record_sizes` examine only the block structure, while `read` and `read_plain` go
 * through `read_file`, which drives a `BinaryReader` into the caller's accessor and gathers a
 * `ReadOutcome`. These four functions work with the interpreter lock released and take it back
 * before a result or an error becomes a Python object. A read can be ended through a shared
 * `CancelFlag`, and a `ValueCheck` can refuse its first particles.
 */
#include <pybind11/stl.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "io/binary_reader.hpp"
#include "io/plain_file.hpp"
#include "io/scan.hpp"
#include "io/size_bounds.hpp"
#include "io/value_check.hpp"
#include "python/interruption.hpp"
#include "python/native/bindings.hpp"

namespace vetch::native {

namespace {

// Set from any thread to end the reads that watch it at their next check.
class CancelFlag {
 public:
  // Relaxed order is enough because the flag publishes no other data: a reader has only to see the
  // new value at some later check.
  void set() noexcept { flag_.store(true, std::memory_order_relaxed); }
  // Makes the flag usable for another read. A read that made no check between `set` and `clear`
  // misses the cancellation and goes on.
  void clear() noexcept { flag_.store(false, std::memory_order_relaxed); }
  bool is_set() const noexcept { return flag_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

// Thrown by the interruption check of a cancelled read; reaches Python as
// KeyboardInterrupt, the way the user's interrupt reaches the main thread.
struct ReadCancelled {};

// The returned closure shares ownership of the flag, so the flag outlives the read even if Python
// drops its own reference meanwhile. A null flag means that the read can be interrupted by Python
// signals alone. The flag is tested first, so a cancelled read ends without looking at signals.
std::function<void()> interruption_check(std::shared_ptr<CancelFlag> cancel) {
  return [cancel = std::move(cancel)] {
    if (cancel && cancel->is_set()) throw ReadCancelled{};
    check_python_signals();
  };
}

// Python code compares these strings, so changing one changes the interface. The switch has no
// default, which lets a compiler warn about an enumerator without a name; a value outside the
// cases gives "?".
const char* stop_name(WalkStop stop) {
  switch (stop) {
    case WalkStop::NotStarted:
      return "not started";
    case WalkStop::Complete:
      return "complete";
    case WalkStop::UnknownTag:
      return "unknown tag";
    case WalkStop::Limit:
      return "limit";
    case WalkStop::Truncated:
      return "truncated";
    case WalkStop::Overflow:
      return "overflow";
    case WalkStop::TooLarge:
      return "too large";
    case WalkStop::Interrupted:
      return "interrupted";
  }
  return "?";
}

// A zero byte stands for no block and becomes an empty string rather than a string holding a NUL;
// the byte 'x' becomes "x".
std::string block_name(char block) { return block == 0 ? std::string() : std::string(1, block); }

// Bytes taken from a file or a path need not be valid UTF-8, which a conversion to `str` would
// require. The explicit size keeps embedded NUL bytes.
py::bytes as_bytes(const std::string& s) { return py::bytes(s.data(), s.size()); }

// The outcome of one native read: where it stopped, what it met, and the
// message of a failure in the file's bytes (None when there was none).
struct ReadOutcome {
  WalkEnd end;
  BlockTally tally;
  std::uint64_t particle_blocks_skipped = 0;
  std::optional<std::string> error;
  // The first particles' values did not fit the quantity list: the read stopped.
  bool values_refused = false;
};

// Reads a file into an accessor; failures in the file's bytes come back in the
// outcome, others are thrown. Called without the interpreter lock.
ReadOutcome read_file(const std::string& path, std::vector<std::string> quantities,
                      std::shared_ptr<Accessor> accessor, const ReadOptions& options,
                      std::shared_ptr<CancelFlag> cancel) {
  // The options and the interruption check have to be in place before `read()`, which does the
  // whole walk in one call. The path is only borrowed here, while the quantities, the accessor and
  // the flag are handed over.
  BinaryReader reader(path, std::move(quantities), std::move(accessor));
  reader.set_options(options);
  reader.set_interruption_check(interruption_check(std::move(cancel)));
  ReadOutcome outcome;
  try {
    reader.read();
  } catch (const ValuesDoNotFit&) {
    // This handler stands before the one for runtime_error so that a refusal is recorded as a
    // flag, with `error` left empty, even if the exception type derives from runtime_error.
    outcome.values_refused = true;
  } catch (const std::runtime_error& error) {
    // The exception type alone can't separate bad file content from other failures, since
    // std::system_error is a runtime_error too. The reader's stop reason decides: a truncated,
    // overflowing or oversized block becomes `error`, and anything else is rethrown with its
    // original type. `ReadCancelled` has no standard base class, so it passes this handler by.
    const WalkStop stop = reader.walk_end().stop;
    if (stop != WalkStop::Truncated && stop != WalkStop::Overflow && stop != WalkStop::TooLarge) {
      throw;
    }
    outcome.error = error.what();
  }
  // Filled in after success, refusal and file failure alike, so a read that stopped early still
  // reports how far it came and what it had counted.
  outcome.end = reader.walk_end();
  outcome.tally = reader.tally();
  outcome.particle_blocks_skipped = reader.particle_blocks_skipped();
  return outcome;
}

// The system's reason as Python's own OSError subclass (FileNotFoundError...).
[[noreturn]] void raise_os_error(const std::system_error& error, const std::string& path) {
  const int code = error.code().value();
  // Calling OSError with an errno, a message and a filename makes Python choose the subclass:
  // ENOENT gives FileNotFoundError. This builds Python objects, so the interpreter lock must be
  // held.
  const py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(
      code, std::generic_category().message(code), as_bytes(path));
  // The type passed is the base class, but Python goes by the class of the instance when it
  // normalises the error, so the subclass is what the caller catches.
  PyErr_SetObject(PyExc_OSError, exc.ptr());
  throw py::error_already_set();
}

}  // namespace

void bind_reading(py::module_& m) {
  // An exception of another type leaves the inner try uncaught, which is how pybind11 learns that
  // it should ask the next translator. The translator is needed because `ReadCancelled` is no
  // std::exception and the standard translations don't know it.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ReadCancelled&) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  });

  // The shared_ptr holder lets a running read and the Python object own the same flag, so a `set`
  // from another thread reaches the read.
  py::class_<CancelFlag, std::shared_ptr<CancelFlag>>(
      m, "CancelFlag", "Ends the reads that watch it at their next check, from any thread.")
      .def(py::init<>())
      .def("set", &CancelFlag::set)
      .def("clear", &CancelFlag::clear)
      .def("is_set", &CancelFlag::is_set);

  py::class_<WalkEnd>(m, "WalkEnd", "Where and why a walk over a file's blocks stopped.")
      .def_property_readonly("stop", [](const WalkEnd& e) { return stop_name(e.stop); })
      .def_readonly("offset", &WalkEnd::offset)
      .def_readonly("tag", &WalkEnd::tag)
      .def_property_readonly("block", [](const WalkEnd& e) { return block_name(e.block); })
      .def_readonly("missing", &WalkEnd::missing)
      .def_readonly("shrank", &WalkEnd::shrank)
      .def_readonly("claimed", &WalkEnd::claimed);

  // Both limits are copied at import, so assigning to these attributes in Python doesn't change
  // what the C++ code uses.
  m.attr("MAX_HEADER_TEXT") = kMaxHeaderText;
  m.attr("MAX_BLOCK_BYTES") = kMaxBlockBytes;

  // Of the distinct event numbers only their count is given to Python, which avoids converting a
  // container that grows with the file.
  py::class_<BlockTally>(m, "BlockTally", "What a walk met: header fields and block counts.")
      .def_readonly("has_header", &BlockTally::has_header)
      .def_property_readonly("magic", [](const BlockTally& t) { return as_bytes(t.magic); })
      .def_readonly("word1", &BlockTally::word1)
      .def_readonly("word2", &BlockTally::word2)
      .def_readonly("text_length", &BlockTally::text_length)
      .def_property_readonly("text_preview",
                             [](const BlockTally& t) { return as_bytes(t.text_preview); })
      .def_readonly("header_size", &BlockTally::header_size)
      .def_readonly("particle_blocks", &BlockTally::particle_blocks)
      .def_readonly("interaction_blocks", &BlockTally::interaction_blocks)
      .def_readonly("end_blocks", &BlockTally::end_blocks)
      .def_readonly("particles", &BlockTally::particles)
      .def_readonly("incoming", &BlockTally::incoming)
      .def_readonly("outgoing", &BlockTally::outgoing)
      .def_property_readonly("events", &BlockTally::events)
      .def_property_readonly("distinct_event_numbers",
                             [](const BlockTally& t) { return t.event_numbers.size(); })
      .def_readonly("min_event", &BlockTally::min_event)
      .def_readonly("max_event", &BlockTally::max_event)
      .def_readonly("max_particle_blocks_per_event", &BlockTally::max_particle_blocks_per_event)
      .def_readonly("events_with_several_particle_blocks",
                    &BlockTally::events_with_several_particle_blocks)
      .def_readonly("complete_events_end", &BlockTally::complete_events_end);

  py::class_<ScanResult>(m, "ScanResult", "The block structure of a file for one record size.")
      .def_readonly("file_size", &ScanResult::file_size)
      .def_readonly("end", &ScanResult::end)
      .def_readonly("tally", &ScanResult::tally)
      .def_property_readonly("sample", [](const ScanResult& r) {
        // Each access builds a new list of (offset, count) tuples, so changes made to it in Python
        // don't reach the result.
        py::list spans;
        for (const RecordSpan& span : r.sample) {
          spans.append(py::make_tuple(span.offset, span.count));
        }
        return spans;
      });

  // `end` and `tally` are handed out as references into the outcome, which pybind11 keeps alive as
  // long as they are in use. `clean` is computed on access from the stop reason, the shrink mark,
  // the error and the refusal.
  py::class_<ReadOutcome>(m, "ReadOutcome", "Where a read stopped and what it delivered.")
      .def_readonly("end", &ReadOutcome::end)
      .def_readonly("tally", &ReadOutcome::tally)
      .def_readonly("particle_blocks_skipped", &ReadOutcome::particle_blocks_skipped)
      .def_readonly("error", &ReadOutcome::error)
      .def_readonly("values_refused", &ReadOutcome::values_refused)
      .def_property_readonly(
          "clean",
          [](const ReadOutcome& o) {
            // A file that shrank while it was read is never complete, whatever the walk met.
            return o.end.stop == WalkStop::Complete && !o.end.shrank && !o.error &&
                   !o.values_refused;
          },
          "The read went through the whole file, which did not shrink meanwhile, its first "
          "particles' values fitting.")
      .def_property_readonly("events", [](const ReadOutcome& o) { return o.tally.events(); });

  py::class_<ValueCheck, std::shared_ptr<ValueCheck>>(
      m, "ValueCheck",
      "Judges the first particles of a read against a quantity list (shared by any number of "
      "reads).")
      .def(py::init([](const std::vector<std::string>& quantities, std::uint64_t sample_particles,
                       std::uint64_t window_slack, double pass_share, double mass_shell_tolerance,
                       std::int64_t max_abs_charge, std::vector<std::int64_t> known_codes,
                       std::vector<std::int64_t> known_charges, bool vector) {
             // The members are initialised by position, so this order must follow the declaration
             // of `ValueRules`; swapping two numbers of the same type would still compile.
             ValueRules rules{sample_particles,        window_slack,   pass_share,
                              mass_shell_tolerance,    max_abs_charge, std::move(known_codes),
                              std::move(known_charges)};
             try {
               return std::make_shared<ValueCheck>(quantities, std::move(rules), vector);
             } catch (const std::invalid_argument& error) {
               throw py::value_error(error.what());
             }
           }),
           py::arg("quantities"), py::kw_only(), py::arg("sample_particles"),
           py::arg("window_slack"), py::arg("pass_share"), py::arg("mass_shell_tolerance"),
           py::arg("max_abs_charge"), py::arg("known_codes"), py::arg("known_charges"),
           py::arg("vector") = true)
      .def_property_readonly("window_bytes", &ValueCheck::window_bytes)
      .def(
          "tally",
          [](const ValueCheck& check, py::buffer records) {
            const py::buffer_info info = records.request();
            // `size` counts elements, not bytes: 10 float64 values give 10 * 8 = 80 bytes, which
            // is 2 records if a record takes 40.
            const auto bytes = static_cast<std::uint64_t>(info.size * info.itemsize);
            // The zero test comes first because the remainder by zero is undefined. An empty
            // buffer passes, as 0 bytes are 0 whole records.
            if (check.record_size() == 0 || bytes % check.record_size() != 0) {
              throw py::value_error("tally: the buffer is no whole number of records");
            }
            // The counts go into a tally local to this call, and the check is taken as const, so
            // separate calls don't add up.
            ValueTally tally;
            check.add(static_cast<const std::uint8_t*>(info.ptr), bytes / check.record_size(),
                      tally);
            py::dict counts;
            counts["particles"] = tally.particles;
            counts["not_finite"] = tally.not_finite;
            counts["off_mass_shell"] = tally.off_mass_shell;
            counts["charge_out_of_range"] = tally.charge_out_of_range;
            counts["known_codes"] = tally.known_codes;
            counts["charge_unlike_code"] = tally.charge_unlike_code;
            counts["malformed_codes"] = tally.malformed_codes;
            counts["spectators"] = tally.spectators;
            counts["spectators_unlike"] = tally.spectators_unlike;
            counts["fits"] = check.fits(tally);
            return counts;
          },
          py::arg("records"),
          "What the checks count in these packed records, and whether they fit the list.");

  m.def(
      "scan",
      [](const std::string& path, std::uint64_t record_size, std::uint64_t sample_records) {
        try {
          // Declared inside the try block so that unwinding takes the lock back before the handler
          // runs; `raise_os_error` would otherwise touch Python objects without it.
          py::gil_scoped_release unlocked;
          return scan_file(path, record_size, sample_records, check_python_signals);
        } catch (const std::system_error& error) {
          raise_os_error(error, path);
        }
      },
      py::arg("path"), py::arg("record_size"), py::arg("sample_records") = 0,
      "Walk the blocks of a regular file for one record size, seeking over the records.");

  m.def(
      "fitting_record_sizes",
      [](const std::string& path, const std::vector<std::uint64_t>& candidates) {
        try {
          // As in `scan`, the lock returns with the end of this scope, before the handler or the
          // conversion of the result to a list.
          py::gil_scoped_release unlocked;
          return fitting_record_sizes(path, candidates, check_python_signals);
        } catch (const std::system_error& error) {
          raise_os_error(error, path);
        }
      },
      py::arg("path"), py::arg("candidates"),
      "The candidate record sizes whose blocks land exactly on the end of the file.");

  m.def(
      "read",
      [](const std::string& path, std::vector<std::string> quantities,
         std::shared_ptr<Accessor> accessor, std::optional<std::uint64_t> stop_at,
         bool last_particle_block_per_event, std::shared_ptr<CancelFlag> cancel,
         std::shared_ptr<const ValueCheck> value_check) {
        ReadOptions options;
        // Without `stop_at` the default of `ReadOptions` stays in force.
        if (stop_at) options.stop_at = *stop_at;
        options.last_particle_block_per_event = last_particle_block_per_event;
        options.value_check = std::move(value_check);
        // From here to the return only C++ objects are handled. The lock is taken back when this
        // scope ends, and only then does pybind11 convert the outcome.
        py::gil_scoped_release unlocked;
        // Opening the file and building the layout need no interpreter either:
        // threads reading many small files then contend for it only briefly.
        return read_file(path, std::move(quantities), std::move(accessor), options,
                         std::move(cancel));
      },
      py::arg("path"), py::arg("quantities"), py::arg("accessor"), py::kw_only(),
      py::arg("stop_at") = py::none(), py::arg("last_particle_block_per_event") = false,
      py::arg("cancel") = py::none(), py::arg("value_check") = py::none(),
      "Read a file into an accessor; failures in the file's bytes come back in the outcome.");

  m.def(
      "read_plain",
      [](const std::string& path, std::vector<std::string> quantities,
         std::shared_ptr<Accessor> accessor, bool last_particle_block_per_event,
         std::shared_ptr<CancelFlag> cancel, std::shared_ptr<const ValueCheck> value_check,
         const std::vector<std::string>& foreign_magic) -> std::optional<ReadOutcome> {
        ReadOptions options;
        options.last_particle_block_per_event = last_particle_block_per_event;
        options.value_check = std::move(value_check);
        py::gil_scoped_release unlocked;
        // The file is tested before a reader exists, so a None leaves the accessor untouched and
        // the caller can try another way of reading. The lambda names its return type because
        // nullopt and a `ReadOutcome` couldn't be deduced to one type.
        if (!plain_particle_file(path, foreign_magic)) return std::nullopt;
        return read_file(path, std::move(quantities), std::move(accessor), options,
                         std::move(cancel));
      },
      py::arg("path"), py::arg("quantities"), py::arg("accessor"), py::kw_only(),
      py::arg("last_particle_block_per_event"), py::arg("cancel"), py::arg("value_check"),
      py::arg("foreign_magic"),
      "Read a regular, uncompressed particle file into an accessor, as `read` does; None, with "
      "nothing read, for any other input (missing, not a regular file, compressed, too short "
      "for its header).");
}

}  // namespace vetch::native
