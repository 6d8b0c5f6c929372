"""Event classes: centrality classes by impact parameter or by charged multiplicity.

A class definition is a list of edges in one event variable:

* ``impact_parameter``: the impact parameter of the event's end block, in fm; the most
  central class has the smallest b;
* ``charged_multiplicity``: the number of charged particles with ``eta_min <= eta <
  eta_max`` (default ``|eta| < 0.5``); the most central class has the most particles. Like
  forward and backward detectors, the window may lie on both sides: ``estimator_eta=(2.8,
  5.1)`` counts the particles with ``2.8 <= |eta| < 5.1`` (`EventClasses.both_sides`).

A window that overlaps what an analysis of the same run measures (flow's subevents and
reference window, the acceptance of fluctuations and spectra) biases that analysis: events
that happen to have many particles there are called central. `classed_analyses` warns
(`CalibrationWarning`) when it does.

Edges come either straight from the user (`EventClasses.from_edges`) or from percentiles of
the cross-section, read off the run's own distribution by `calibrate`: a pass that reads only
what it needs (for b the end blocks, seeking over every particle record; for the
multiplicity the charged particles). A calibration is stored as JSON with its provenance
(`EventClasses.save`, `EventClasses.load`) and reused by `vetch.run(..., classes=...)` and
``vetch analyze --classes``. Applying it with other settings than it was made with (another
variable, window or percentiles) is refused, and the message says which setting differs.

Class i holds the values in [edge i, edge i + 1), the last class also its upper edge; the
ends of a calibration at percentiles 0 and 100 are open (an event beyond the extremes of the
calibration sample still falls into the first or last class), and its percentiles are those of
the calibration sample, which are percentiles of the cross-section only if that sample is
minimum bias (`calibrate` warns when a sample of b does not follow b db). The charged
multiplicity leaves out spectator nucleons (2212 and 2112 with ncoll 0) unless
``include_spectators`` is set; calibrations stored before that setting existed counted
them, and keep doing so. During
a run, an event's particles are held until its end block decides its class: see
`vetch._native.create_event_classes`. Events without an end block, and events outside the
edges, are counted in the state ("n_without_end_block", "n_out_of_range").
"""

from ._analyses import CLASSED_ANALYSES, CLASSES_NAME, PACKAGE_ANALYSES
from ._calibration import calibrate, event_values
from ._classed import ClassedAnalyses, check_settings, classed_analyses
from ._event_classes import (
    CHARGED_MULTIPLICITY,
    DEFAULT_ETA_WINDOW,
    DEFAULT_PERCENTILES,
    IMPACT_PARAMETER,
    MULTIPLICITY_FIELDS,
    PERCENTILES_OF_SAMPLE,
    VARIABLES,
    EventClasses,
    check_edges,
    check_percentiles,
    variable_of,
)
from .errors import CalibrationWarning
from .results.classes import finalize_classes, measured_method, merge_classes, summarize_classes

__all__ = [
    "CHARGED_MULTIPLICITY",
    "CLASSED_ANALYSES",
    "CLASSES_NAME",
    "DEFAULT_ETA_WINDOW",
    "DEFAULT_PERCENTILES",
    "IMPACT_PARAMETER",
    "MULTIPLICITY_FIELDS",
    "PACKAGE_ANALYSES",
    "PERCENTILES_OF_SAMPLE",
    "VARIABLES",
    "CalibrationWarning",
    "ClassedAnalyses",
    "EventClasses",
    "calibrate",
    "check_edges",
    "check_percentiles",
    "check_settings",
    "classed_analyses",
    "event_values",
    "finalize_classes",
    "measured_method",
    "merge_classes",
    "summarize_classes",
    "variable_of",
]
