#pragma once

#include <pybind11/pybind11.h>

#include "analysis/analysis.hpp"

namespace vetch {

namespace py = pybind11;

// Completes, in place, the entries of a native analysis in a results dict
// ({group: {analysis name: merged state}}), as that analysis's finalize step
// defines it; an analysis without one leaves the dict alone. The work is on
// Python objects, so it lives here rather than in the analysis: the analysis
// gives its normalisation, this side applies it to the very lists and arrays
// that the caller holds.
void finalize_native(const NativeAnalysis& analysis, const py::dict& results);

}  // namespace vetch
