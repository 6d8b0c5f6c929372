"""Merging the states of many small files: what it costs beside reading them.

Run with `python bench/merge.py [--files N] [--reps N]` in the project's environment. It
writes N one-event files (Pb+Pb-like, about 2,600 particles each) to a temporary folder,
reads each with "bulk" and "centrality", then times, interleaved and in this one process:

* the merge of all their states as `vetch.run` does it (a tree of `MERGE_FAN_IN` states);
* the summation of the bulk counts alone, natively from the lists (`vetch._native.add_counts`,
  what the merge uses) against turning every list into a NumPy array first and summing;

and prints the merge's cost per file against the time to read one such file. The last
lines are one `RATIO name=value` each.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

import vetch
from vetch._native import add_counts
from vetch._run import MERGE_FAN_IN, read_file
from vetch.merge import merge_states

Q = list(vetch.STANDARD_QUANTITIES)


def tree_merge(name: str, states: list[dict[str, Any]]) -> dict[str, Any]:
    pending: list[dict[str, Any]] = []
    for state in states:
        pending.append(state[name])
        if len(pending) >= MERGE_FAN_IN:
            pending = [merge_states(name, pending)]
    return merge_states(name, pending)


def counts_natively(lists: list[list[float]]) -> np.ndarray:
    total = np.zeros(len(lists[0]))
    for counts in lists:
        add_counts(total, counts)
    return total


def counts_as_arrays(lists: list[list[float]]) -> np.ndarray:
    return np.asarray(np.array(lists, dtype=np.float64).sum(axis=0))


def timed(job: Callable[[], Any], times: list[float]) -> None:
    start = time.perf_counter()
    job()
    times.append(time.perf_counter() - start)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=300)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="vetch-merge-bench-") as folder:
        paths = []
        for i in range(args.files):
            path = Path(folder) / f"event{i}.bin"
            vetch.generate(path, 1, seed=11, first_event=i, particles_per_event=2600)
            paths.append(str(path))
        start = time.perf_counter()
        states = [read_file(p, Q) for p in paths]
        read = (time.perf_counter() - start) / len(paths)
    species_lists = {}
    for state in states:
        for code, entry in state["bulk"]["spectra"].items():
            species_lists.setdefault(code, []).append(entry["counts"])
    contenders: dict[str, Callable[[], Any]] = {
        "merge (bulk + centrality)": lambda: (tree_merge("bulk", states), tree_merge("centrality", states)),
        "bulk counts, native": lambda: [counts_natively(v) for v in species_lists.values()],
        "bulk counts, as arrays": lambda: [counts_as_arrays(v) for v in species_lists.values()],
    }
    times: dict[str, list[float]] = {name: [] for name in contenders}
    for _ in range(args.reps):
        for name, job in contenders.items():
            timed(job, times[name])
    per_file = {name: statistics.median(t) / len(states) for name, t in times.items()}
    species = len(species_lists)
    print(f"# {len(states)} one-event files, {species} species, {args.reps} repetitions, medians")
    print(f"  read one file (bulk + centrality)     {read * 1e6:8.0f} us")
    for name, seconds in per_file.items():
        print(f"  {name:<37} {seconds * 1e6:8.0f} us per file")
    print(f"RATIO merge_vs_read={per_file['merge (bulk + centrality)'] / read:.3f}")
    native, arrays = per_file["bulk counts, native"], per_file["bulk counts, as arrays"]
    print(f"RATIO native_counts_vs_arrays={arrays / native:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
