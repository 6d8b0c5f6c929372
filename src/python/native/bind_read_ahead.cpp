/*
 * Translates between `ReadAhead::Mode` and the three strings Python uses for it, while the mode
 * itself stays with `ReadAhead`, reached through static calls.
 */
#include <stdexcept>
#include <string>

#include "io/read_ahead.hpp"
#include "python/native/bindings.hpp"

namespace vetch::native {

// Read-ahead on a second thread (src/io/read_ahead.hpp says when "auto" starts
// one); "always" and "off" let tests and benchmarks pin it either way.
void bind_read_ahead(py::module_& m) {
  m.def(
      "read_ahead_mode",
      [] {
        switch (ReadAhead::mode()) {
          case ReadAhead::Mode::kOff:
            return "off";
          case ReadAhead::Mode::kAlways:
            return "always";
          // Breaks to the return below the switch, which also gives any value without a case the
          // answer "auto".
          case ReadAhead::Mode::kAuto:
            break;
        }
        return "auto";
      },
      "When files are read ahead on a second thread: 'auto', 'always' or 'off'");
  m.def(
      "set_read_ahead_mode",
      [](const std::string& mode) {
        if (mode == "auto") {
          ReadAhead::set_mode(ReadAhead::Mode::kAuto);
        } else if (mode == "always") {
          ReadAhead::set_mode(ReadAhead::Mode::kAlways);
        } else if (mode == "off") {
          ReadAhead::set_mode(ReadAhead::Mode::kOff);
        } else {
          // The comparison is exact and case-sensitive: 'Auto' ends here as a ValueError, and the
          // mode set earlier stays in force.
          throw py::value_error("read-ahead mode must be 'auto', 'always' or 'off', not '" + mode +
                                "'");
        }
      },
      py::arg("mode"),
      "Set when files whose reading starts later are read ahead: 'auto', 'always' or 'off'");
}

}  // namespace vetch::native
