/*
 * Builds native analyses from Python arguments and connects them to each other. Settings dicts
 * pass through a Settings object, which reads numbers by name, remembers each name it was asked
 * for and finally rejects any name left over; create_event_classes combines the settings built
 * this way with a class definition. The spread functions create companion analyses and attach them
 * to the analysis that feeds them. The calls that close a file's last event or scan its end blocks
 * release the interpreter lock for the C++ work and build Python objects only with the lock held.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "access/dispatching_accessor.hpp"
#include "analyses/attach_spread.hpp"
#include "analyses/bulk_spread.hpp"
#include "analyses/centrality_spread.hpp"
#include "analyses/event_class_analysis.hpp"
#include "io/end_block_scan.hpp"
#include "io/quantities.hpp"
#include "python/native/bindings.hpp"

namespace vetch::native {

namespace {

// Settings come as {name: number}; every name must be known, so that a typo is
// an error rather than a default silently kept.
class Settings {
 public:
  // Keeps `what` as a bare pointer, so the text must outlive this object; the callers below pass
  // string literals. A value that does not convert to a double raises a cast error here, before
  // any setting is read. True converts to 1.0.
  Settings(const char* what, const py::dict& given) : what_(what) {
    for (const auto item : given)
      values_[py::cast<std::string>(item.first)] = item.second.cast<double>();
  }
  // Records the key even when the dict lacks it, because check_all_known learns the accepted names
  // only from these calls.
  double number(const std::string& key, double fallback) {
    known_.push_back(key);
    const auto it = values_.find(key);
    return it == values_.end() ? fallback : it->second;
  }
  std::uint64_t count(const std::string& key, std::uint64_t fallback) {
    const double value = number(key, static_cast<double>(fallback));
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // The range comes first because casting a negative or far too large double to an integer is
    // undefined. Then 20.0 passes, while 20.5 casts to 20, differs from itself and throws.
    if (!(value >= 0.0 && value <= 1e9) ||
        value != static_cast<double>(static_cast<std::uint64_t>(value))) {
      throw std::invalid_argument(std::string(what_) + ": " + key + " must be a whole number");
    }
    return static_cast<std::uint64_t>(value);
  }
  // Call it after the last `number` or `count` of a builder: a name not asked for by then counts
  // as unknown.
  void check_all_known() const {
    // The map is sorted, so with several unknown names the alphabetically first one is reported.
    for (const auto& [key, value] : values_) {
      bool found = false;
      for (const std::string& k : known_) found = found || k == key;
      if (!found) {
        // Sorting makes the message independent of the order in which the settings were read,
        // which C++ leaves unspecified for the arguments of the axis constructors below.
        std::vector<std::string> sorted = known_;
        std::sort(sorted.begin(), sorted.end());
        std::string names;
        for (const std::string& k : sorted) names += (names.empty() ? "" : ", ") + k;
        throw std::invalid_argument(std::string(what_) + ": unknown setting '" + key +
                                    "' (known: " + names + ")");
      }
    }
  }

 private:
  const char* what_;
  std::map<std::string, double> values_;
  std::vector<std::string> known_;
};

// `d` keeps the defaults and serves only as the source of fallbacks, while `out` receives the
// values. A new setting has to be read before check_all_known, or giving it is an error.
FlowSettings flow_settings(const py::dict& given) {
  Settings s("flow", given);
  FlowSettings d;
  FlowSettings out;
  out.plane_angle = s.number("plane_angle", d.plane_angle);
  // Each part of the axis falls back separately: with only y_bins given, both limits still come
  // from the default axis.
  out.y_axis = UniformAxis(s.number("y_min", d.y_axis.lower()), s.number("y_max", d.y_axis.upper()),
                           s.count("y_bins", d.y_axis.bins()), "flow rapidity axis");
  out.pt_axis =
      UniformAxis(s.number("pt_min", d.pt_axis.lower()), s.number("pt_max", d.pt_axis.upper()),
                  s.count("pt_bins", d.pt_axis.bins()), "flow pT axis");
  out.eta_min = s.number("eta_min", d.eta_min);
  out.eta_max = s.number("eta_max", d.eta_max);
  out.ref_pt_min = s.number("ref_pt_min", d.ref_pt_min);
  out.ref_pt_max = s.number("ref_pt_max", d.ref_pt_max);
  // `count` has limited the value to 1e9, which is below 2^32, so the narrowing loses nothing.
  out.subsamples = static_cast<std::uint32_t>(s.count("subsamples", d.subsamples));
  // A flag passed as a number: 0 is off, any other accepted whole number is on. Its fallback is
  // the literal 0, not a member of `d`.
  out.include_spectators = s.count("include_spectators", 0) != 0;
  out.gap = s.number("gap", d.gap);
  out.subevent_eta_max = s.number("subevent_eta_max", d.subevent_eta_max);
  out.middle_eta = s.number("middle_eta", d.middle_eta);
  out.middle_gap = s.number("middle_gap", d.middle_gap);
  // Names are checked before validate(), so a misspelt setting is reported ahead of a complaint
  // about the values that resulted from its default.
  s.check_all_known();
  out.validate();
  return out;
}

SpectraSettings spectra_settings(const py::dict& given) {
  Settings s("spectra", given);
  SpectraSettings d;
  SpectraSettings out;
  // Plain limits here, whereas flow_settings uses the same two names for the ends of its rapidity
  // axis.
  out.y_min = s.number("y_min", d.y_min);
  out.y_max = s.number("y_max", d.y_max);
  out.pt_axis =
      UniformAxis(s.number("pt_min", d.pt_axis.lower()), s.number("pt_max", d.pt_axis.upper()),
                  s.count("pt_bins", d.pt_axis.bins()), "spectra pT axis");
  out.mt_axis =
      UniformAxis(s.number("mt_min", d.mt_axis.lower()), s.number("mt_max", d.mt_axis.upper()),
                  s.count("mt_bins", d.mt_axis.bins()), "spectra mT - m0 axis");
  // The dndy_ prefix keeps this axis apart from y_min and y_max, which are already taken by the
  // limits above.
  out.y_axis =
      UniformAxis(s.number("dndy_min", d.y_axis.lower()), s.number("dndy_max", d.y_axis.upper()),
                  s.count("dndy_bins", d.y_axis.bins()), "spectra rapidity axis");
  s.check_all_known();
  out.validate();
  return out;
}

FluctuationsSettings fluctuations_settings(const py::dict& given) {
  Settings s("fluctuations", given);
  FluctuationsSettings d;
  FluctuationsSettings out;
  out.y_min = s.number("y_min", d.y_min);
  out.y_max = s.number("y_max", d.y_max);
  out.pt_min = s.number("pt_min", d.pt_min);
  out.pt_max = s.number("pt_max", d.pt_max);
  out.estimator_eta_min = s.number("estimator_eta_min", d.estimator_eta_min);
  out.estimator_eta_max = s.number("estimator_eta_max", d.estimator_eta_max);
  // The same narrowing as in flow_settings, covered by the bound in `count`.
  out.subsamples = static_cast<std::uint32_t>(s.count("subsamples", d.subsamples));
  s.check_all_known();
  out.validate();
  return out;
}

}  // namespace

void bind_classes(py::module_& m) {
  m.def(
      "create_event_classes",
      [](const std::string& variable, std::vector<double> edges, std::vector<std::string> labels,
         std::pair<double, double> eta_window, const std::vector<std::string>& analyses,
         const py::dict& flow, const py::dict& spectra, bool record_values,
         std::pair<bool, bool> open_ends, bool include_spectators, const py::dict& fluctuations,
         bool both_sides) -> std::shared_ptr<Analysis> {
        EventClassDefinition definition;
        definition.variable = parse_variable(variable);
        definition.edges = std::move(edges);
        definition.labels = std::move(labels);
        definition.eta_min = eta_window.first;
        definition.eta_max = eta_window.second;
        definition.open_below = open_ends.first;
        definition.open_above = open_ends.second;
        definition.include_spectators = include_spectators;
        definition.both_sides = both_sides;
        // Braced initialisers are evaluated left to right, so with errors in several dicts the one
        // in `flow` surfaces first, then `spectra`, then `fluctuations`, all before an analysis is
        // created.
        const PerClassSettings settings{flow_settings(flow), spectra_settings(spectra),
                                        fluctuations_settings(fluctuations)};
        // The lambda returns the base type because Analysis, held by shared_ptr, is the class
        // registered with pybind11.
        return std::make_shared<EventClassAnalysis>(std::move(definition), analyses, settings,
                                                    record_values);
      },
      py::arg("variable"), py::arg("edges"), py::arg("labels"), py::arg("eta_window"),
      py::arg("analyses"), py::arg("flow") = py::dict(), py::arg("spectra") = py::dict(),
      py::arg("record_values") = false, py::arg("open_ends") = std::pair<bool, bool>{false, false},
      py::arg("include_spectators") = false, py::arg("fluctuations") = py::dict(),
      py::arg("both_sides") = false,
      "An analysis (named 'classes') that runs the named analyses per event class");

  m.def(
      "create_spread",
      [](const std::string& of) -> std::shared_ptr<Analysis> {
        if (of == "bulk") return std::make_shared<BulkSpread>();
        if (of == "centrality") return std::make_shared<CentralitySpread>();
        // pybind11 turns std::invalid_argument into a Python ValueError.
        throw std::invalid_argument("no event-by-event spread of analysis '" + of +
                                    "' (known: bulk, centrality)");
      },
      py::arg("of"),
      "The analysis ('bulk_spread' or 'centrality_spread') that accumulates the event-by-event "
      "spread of what 'bulk' or 'centrality' counts");

  m.def(
      "attach_spread",
      [](const std::shared_ptr<Analysis>& owner, const std::shared_ptr<Analysis>& spread) {
        attach_spread(owner, spread);
      },
      py::arg("owner"), py::arg("spread"),
      "Feed `spread` from the 'bulk' or 'centrality' analysis `owner` (both registered with the "
      "same dispatching accessor), so that the particles are read once for both");

  m.def(
      "end_of_input",
      [](DispatchingAccessor& accessor) {
        // A local copy, taken while the lock is still held, so that the loop does not walk the
        // accessor's own list while other Python threads can run.
        const std::vector<AnalysisPtr> analyses = accessor.analyses();
        // Declared after `analyses`, so the lock is taken back before that vector is destroyed; an
        // analysis may own Python objects.
        py::gil_scoped_release unlocked;
        for (const AnalysisPtr& analysis : analyses) {
          // The cast gives null for analyses of other kinds, which are passed over.
          if (auto* classes = dynamic_cast<EventClassAnalysis*>(analysis.get())) {
            classes->end_of_input();
          }
        }
      },
      py::arg("accessor"),
      "Tell the event-class analyses of an accessor that its file has ended (closes a held event)");

  m.def(
      "scan_end_blocks",
      [](const std::string& filename, const std::vector<std::string>& quantities) {
        build_layout(quantities);  // an unknown name fails as the reader says it
        const std::uint64_t record_size = record_size_of(quantities);
        // Declared outside the inner block so that the result survives it. The lock returns at
        // that block's closing brace, also when the scan throws, and the NumPy arrays below need
        // it.
        EndBlockScan scan;
        {
          py::gil_scoped_release unlocked;
          scan = scan_end_blocks(filename, record_size);
        }
        py::array_t<std::uint32_t> numbers(static_cast<py::ssize_t>(scan.event_numbers.size()));
        // The values are copied, so the arrays do not depend on `scan`, which ends with this call.
        std::copy(scan.event_numbers.begin(), scan.event_numbers.end(), numbers.mutable_data());
        py::array_t<double> impact(static_cast<py::ssize_t>(scan.impact_parameters.size()));
        std::copy(scan.impact_parameters.begin(), scan.impact_parameters.end(),
                  impact.mutable_data());
        return py::make_tuple(numbers, impact, scan.particle_blocks);
      },
      py::arg("filename"), py::arg("quantities"),
      "(event numbers, impact parameters, particle block count) of a file's end blocks, "
      "seeking over every particle record");
}

}  // namespace vetch::native
