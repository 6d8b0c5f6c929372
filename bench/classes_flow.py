"""Benchmark of event classes and flow: what they add to an analysis pass, and how fast the
calibration by impact parameter is.

    python bench/classes_flow.py            # a file of about 100 MB, 5 repetitions
    python bench/classes_flow.py --mb 500   # the size the targets name

The input is minimum-bias events with flow from `vetch.generate` (cached in bench/data/).
All contenders run in this one process, interleaved (A B C ... A B C ...), on a file already
in the page cache; figures are medians of wall time. The last lines are one
`RATIO name=value` per comparison:

* classes_flow_vs_builtin: "bulk" + "centrality" over all events, plus the same two and
  "flow" per impact-parameter class (10 classes), in one read, against "bulk" +
  "centrality" alone (target <= 1.5);
* classes_only_vs_builtin: the per-class analyses ("bulk", "centrality", "flow") alone,
  without the runs over all events, against "bulk" + "centrality" alone;
* analysis_vs_calibration: the "bulk" + "centrality" pass against the calibration scan
  that reads only the end blocks (target >= 20);
* spreads_vs_builtin: "bulk" + "centrality" with the companions that keep their
  event-by-event spread, fed by them (what `vetch.run` reads), against the two alone;
* flow_vs_builtin, spectra_vs_builtin, fluctuations_vs_builtin: "bulk" + "centrality" with
  their spreads plus one analysis per event class (one class "all"), against the two alone.
"""

from __future__ import annotations

import argparse
import statistics
import time
from collections.abc import Callable
from pathlib import Path

import _vetch
import vetch
from vetch import _native
from vetch.classes import ClassedAnalyses, EventClasses
from vetch.generator import Collision, Flow, events_for_size, generate

BENCH_DIR = Path(__file__).resolve().parent
QUANTITIES = list(vetch.STANDARD_QUANTITIES)
PARTICLES = 2000
EDGES = [0.0, 2.0, 3.5, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.5, 13.3]


def sample(megabytes: float) -> Path:
    folder = BENCH_DIR / "data"
    folder.mkdir(exist_ok=True)
    events = events_for_size(int(megabytes * 1e6), PARTICLES)
    path = folder / f"flow-mb-{events}ev-{PARTICLES}-v1.bin"
    if not path.exists():
        partial = path.with_suffix(".partial")
        generate(
            partial,
            events,
            seed=1,
            particles_per_event=PARTICLES,
            collision=Collision.minimum_bias(),
            flow=Flow(),
        )
        partial.replace(path)
    return path


def read_with(path: Path, make: Callable[[], list[_vetch.Analysis]]) -> Callable[[], None]:
    def run() -> None:
        accessor = _vetch.DispatchingAccessor()
        analyses = make()
        for analysis in analyses:
            accessor.register_analysis(analysis)
        reader = _vetch.BinaryReader(str(path), QUANTITIES, accessor)
        reader.read()
        _native.end_of_input(accessor)
        for analysis in analyses:
            analysis.to_state_dict()

    return run


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=float, default=100.0, help="file size in MB (default 100)")
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    path = sample(args.mb)
    classes = EventClasses.from_edges("b", EDGES)
    per_class = ClassedAnalyses(analyses=("bulk", "centrality", "flow"), classes=classes)

    def builtin() -> list[_vetch.Analysis]:
        return [_vetch.create_analysis("bulk"), _vetch.create_analysis("centrality")]

    def with_spreads() -> list[_vetch.Analysis]:
        owners = builtin()
        spreads = [_native.create_spread("bulk"), _native.create_spread("centrality")]
        for owner, spread in zip(owners, spreads, strict=True):
            _native.attach_spread(owner, spread)
        return [*owners, *spreads]

    def one_class(name: str) -> Callable[[], list[_vetch.Analysis]]:
        classed = ClassedAnalyses(analyses=(name,))
        return lambda: [*with_spreads(), classed.create()]

    contenders: dict[str, Callable[[], None]] = {
        "bulk + centrality": read_with(path, builtin),
        "bulk + centrality + their spreads": read_with(path, with_spreads),
        "... + flow (reaction plane, cumulants, measured)": read_with(path, one_class("flow")),
        "... + spectra": read_with(path, one_class("spectra")),
        "... + fluctuations": read_with(path, one_class("fluctuations")),
        "bulk + centrality + classes(bulk, centrality, flow)": read_with(
            path, lambda: [*builtin(), per_class.create()]
        ),
        "classes(bulk, centrality, flow) only": read_with(path, lambda: [per_class.create()]),
        "calibration scan of the end blocks": lambda: _native.scan_end_blocks(str(path), QUANTITIES),
    }
    for run in contenders.values():  # into the page cache, and warm
        run()
    times: dict[str, list[float]] = {name: [] for name in contenders}
    for _ in range(args.reps):
        for name, run in contenders.items():
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    size = path.stat().st_size
    events = len(_native.scan_end_blocks(str(path), QUANTITIES)[1])
    print(f"file: {path.name}, {size / 1e6:.0f} MB, {events} events, median of {args.reps}")
    median = {name: statistics.median(t) for name, t in times.items()}
    for name, value in median.items():
        print(f"  {name:55s} {value:8.3f} s  {size / value / 1e9:6.2f} GB/s")
    base = median["bulk + centrality"]
    both = median["bulk + centrality + classes(bulk, centrality, flow)"]
    print(f"RATIO classes_flow_vs_builtin={both / base:.3f}")
    print(f"RATIO classes_only_vs_builtin={median['classes(bulk, centrality, flow) only'] / base:.3f}")
    print(f"RATIO analysis_vs_calibration={base / median['calibration scan of the end blocks']:.1f}")
    print(f"RATIO spreads_vs_builtin={median['bulk + centrality + their spreads'] / base:.3f}")
    for name, label in (("flow", "flow (reaction plane, cumulants, measured)"), ("spectra", "spectra"),
                        ("fluctuations", "fluctuations")):  # fmt: skip
        print(f"RATIO {name}_vs_builtin={median[f'... + {label}'] / base:.3f}")


if __name__ == "__main__":
    main()
