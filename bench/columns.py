"""Benchmarks of particles as arrays: `vetch.arrays`, `vetch.interactions`, columnar
analyses through `vetch.run` and the memory of `vetch.iterate`, each side by side with the
NumPy-by-hand way (`bench/numpy_reference.py`) and the raw read rate, in this one process.

    python bench/columns.py                 # a 200 MB event file, 1 M interaction blocks
    python bench/columns.py --size-mb 500   # the size the targets were set for
    python bench/columns.py --quick         # small files: a smoke test

Contenders run interleaved (A B A B ...), on files already in the page cache; figures are
medians. The last lines are one `RATIO name=value` per comparison.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import data_gen
import numpy as np
import numpy_reference
from run import facts, interleaved, load, print_group, raw_read, warm

import vetch

BENCH_DIR = Path(__file__).resolve().parent
FOUR = ["px", "py", "pz", "pdg"]


def same_columns(a: dict[str, np.ndarray], b: dict[str, np.ndarray]) -> bool:
    return a.keys() == b.keys() and all(a[k].dtype == b[k].dtype and np.array_equal(a[k], b[k]) for k in a)


def iterate_peak_memory(path: Path, quantities: Sequence[str], step_size: str) -> dict[str, float]:
    """Peak resident memory of a fresh process that iterates over the file (every field), and
    of one that only imports the same modules. A grandchild of a bare interpreter, since the
    high-water mark survives exec (see run.py's peak_memory)."""
    script = (
        "import os, sys\n"
        "if os.fork():\n"
        "    sys.exit(os.waitstatus_to_exitcode(os.wait()[1]))\n"
        "import json, resource, vetch\n"
        "path, quantities, step, work = sys.argv[1], sys.argv[2].split(','), sys.argv[3], sys.argv[4]\n"
        "particles = 0\n"
        "if work == 'iterate':\n"
        "    for chunk in vetch.iterate(path, quantities, step_size=step):\n"
        "        particles += len(chunk['px'])\n"
        "print(json.dumps({'peak_kb': resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,\n"
        "                  'particles': particles}))\n"
    )
    out = {}
    for work in ("import", "iterate"):
        result = subprocess.run(
            [sys.executable, "-c", script, str(path), ",".join(quantities), step_size, work],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        out[work] = json.loads(result)
    return {
        "peak_kb": out["iterate"]["peak_kb"],
        "import_peak_kb": out["import"]["peak_kb"],
        "particles": out["iterate"]["particles"],
    }


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=float, default=200, help="event file size (default 200)")
    parser.add_argument(
        "--blocks", type=int, default=1_000_000, help="small interaction blocks (default 1 M)"
    )
    parser.add_argument("--reps", type=int, default=5, help="repetitions (default 5)")
    parser.add_argument("--quick", action="store_true", help="20 MB and 50 000 blocks, 3 repetitions")
    parser.add_argument(
        "--only",
        default="arrays,interactions,run,memory",
        help="comma-separated comparisons to run (default: arrays,interactions,run,memory)",
    )
    args = parser.parse_args(argv)
    if args.quick:
        args.size_mb, args.blocks, args.reps = 20, 50_000, 3
    print(f"# vetch column benchmarks, {args.reps} repetitions, medians, warm page cache")
    print(f"# Python {sys.version.split()[0]}, NumPy {np.__version__}, {os.cpu_count()} cores; {load()}")
    print("# generating or reusing inputs in bench/data/ ...", flush=True)
    events = data_gen.event_file(args.size_mb, seed=1)
    small = data_gen.interaction_file(args.blocks, seed=6)
    q, sq = list(events.quantities), list(small.quantities)
    fe, fs = facts(events), facts(small)
    print(
        f"#   {events.path.name}: {events.size / 1e6:.0f} MB, {fe.particles} particles, "
        f"{fe.particle_blocks} events"
    )
    print(f"#   {small.path.name}: {small.size / 1e6:.0f} MB, {fs.interaction_blocks} interaction blocks")
    ratios: dict[str, float] = {}
    only = set(args.only.split(","))

    if "arrays" in only:
        arrays_group(events, fe.particles, q, args.reps, ratios)
    if "interactions" in only:
        interactions_group(small, fs.interaction_blocks, sq, max(2, args.reps // 2), ratios)
    if "run" in only:
        run_group(events, q, args.reps, ratios)
    if "memory" in only:
        memory_group(events, fe.particles, q, ratios)
    print(f"\n# {load()}")
    for name, value in ratios.items():
        print(f"RATIO {name}={value:.3f}")
    return 0


def arrays_group(events: Any, particles: int, q: list[str], reps: int, ratios: dict[str, float]) -> None:
    """Four fields, and all, of every particle into columns, against by hand and raw reading."""
    path = str(events.path)
    warm(events)
    timings = interleaved(
        {
            "raw readinto": lambda: raw_read(events),
            "vetch.arrays 4 fields": lambda: vetch.arrays(path, q, FOUR),
            "numpy by hand 4 fields": lambda: numpy_reference.particle_columns(path, q, FOUR),
            "vetch.arrays all fields": lambda: vetch.arrays(path, q),
        },
        reps,
    )
    if not same_columns(timings["vetch.arrays 4 fields"].result, timings["numpy by hand 4 fields"].result):
        raise SystemExit("vetch.arrays and the NumPy decoding disagree")
    size = events.size
    print_group(
        f"{events.path.name} into columns",
        timings,
        lambda t: f"{size / t.median / 1e9:6.2f} GB/s  {particles / t.median / 1e6:7.1f} M particles/s",
    )
    raw = timings["raw readinto"].median
    ratios["arrays_vs_numpy"] = (
        timings["numpy by hand 4 fields"].median / timings["vetch.arrays 4 fields"].median
    )
    ratios["arrays_vs_raw"] = raw / timings["vetch.arrays 4 fields"].median
    ratios["arrays_all_fields_vs_raw"] = raw / timings["vetch.arrays all fields"].median


def interactions_group(small: Any, blocks: int, sq: list[str], reps: int, ratios: dict[str, float]) -> None:
    """Small interaction blocks into columns (the walk by hand takes long: fewer repetitions)."""
    path = str(small.path)
    warm(small)
    timings = interleaved(
        {
            "vetch.interactions": lambda: vetch.interactions(path, sq),
            "numpy by hand": lambda: numpy_reference.interaction_columns(path, sq),
        },
        reps,
    )
    if not same_columns(timings["vetch.interactions"].result, timings["numpy by hand"].result):
        raise SystemExit("vetch.interactions and the NumPy decoding disagree")
    print_group(
        f"{blocks} small interaction blocks into columns ({len(sq)} fields)",
        timings,
        lambda t: f"{blocks / t.median / 1e6:6.2f} M blocks/s",
    )
    ratios["interactions_vs_numpy"] = timings["numpy by hand"].median / timings["vetch.interactions"].median


def run_group(events: Any, q: list[str], reps: int, ratios: dict[str, float]) -> None:
    """A mean-pT analysis through run: columnar against a Python accessor analysis."""
    path = str(events.path)

    def run(*analyses: str) -> Any:
        return vetch.run([path], q, list(analyses), jobs=1, progress=False)

    timings = interleaved(
        {
            "run, columnar": lambda: run("mean_pt:ColumnarMeanPt"),
            "run, python accessor": lambda: run("mean_pt:AccessorMeanPt"),
            "run, columnar + bulk": lambda: run("bulk", "mean_pt:ColumnarMeanPt"),
            "run, bulk": lambda: run("bulk"),
        },
        reps,
    )
    columnar = timings["run, columnar"].result["all"]["mean_pt:ColumnarMeanPt"]
    accessor = timings["run, python accessor"].result["all"]["mean_pt:AccessorMeanPt"]
    if columnar["n"] != accessor["n"] or not np.isclose(columnar["sum_pt"], accessor["sum_pt"], rtol=1e-9):
        raise SystemExit(f"the two mean-pT analyses disagree: {columnar} vs {accessor}")
    print_group(f"mean pT over {events.path.name} through vetch.run", timings, lambda t: "")
    ratios["run_columnar_vs_accessor"] = (
        timings["run, python accessor"].median / timings["run, columnar"].median
    )
    ratios["run_columnar_with_bulk_vs_bulk"] = (
        timings["run, bulk"].median / timings["run, columnar + bulk"].median
    )


def memory_group(events: Any, particles: int, q: list[str], ratios: dict[str, float]) -> None:
    """Peak memory of iterate with a 50 MB step."""
    memory = iterate_peak_memory(events.path, q, "50 MB")
    if memory["particles"] != particles:
        raise SystemExit("iterate lost or doubled particles")
    print(
        f"\n## peak resident memory, iterate(step_size='50 MB') over {events.path.name}, all 20 fields\n"
        f"  peak {memory['peak_kb'] / 1024:.1f} MiB "
        f"(the same imports alone: {memory['import_peak_kb'] / 1024:.1f} MiB)"
    )
    ratios["iterate_50MB_peak_rss_mib"] = memory["peak_kb"] / 1024


if __name__ == "__main__":
    sys.exit(main())
