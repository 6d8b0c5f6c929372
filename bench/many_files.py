"""Many small files against one file of the same events, through `vetch.run`.

Users' runs come as thousands of files of a few events each. This reads N one-event files
(default 1000) and one file holding the same N events with "bulk" + "centrality", side by
side in one process, interleaved (A B C A B C ...), and reports medians of wall time:

- ``many_vs_one_file``: throughput of the N files on one thread over that of the one file on
  one thread (target >= 0.7);
- ``many_vs_one_file_without_read_ahead``: the same against the one file read without its
  read-ahead worker (which reads a large file ahead on the second core when it is idle, so
  that the one file on "one thread" keeps two cores busy; small files are never read ahead);
- ``many_two_threads_speedup``: the N files on one thread over the N files on two threads
  (target >= 1.6; it needs the second core free).

With ``--per-file`` it also times the way `run` worked before batches (one state per file,
merged in the calling thread) once, for comparison. The run checks that every contender
gives the states of the one file (bit-identical counts) and stops if not.

    python bench/many_files.py            # 1000 files, 5 repetitions
    python bench/many_files.py --quick    # 100 files, 3 repetitions
"""

from __future__ import annotations

import argparse
import importlib
import os
import statistics
import sys
import time
from collections.abc import Callable
from typing import Any

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import data_gen
import numpy as np

import vetch
from vetch import _native, generator
from vetch.quantities import STANDARD_QUANTITIES

ANALYSES = ["bulk", "centrality"]
Q = list(STANDARD_QUANTITIES)
SEED = 15


def inputs(n: int) -> tuple[list[str], str]:
    """N one-event files and one file of the same N events (each event has its own random
    stream keyed by seed and event number, so both hold the very same events)."""
    folder = data_gen.DATA_DIR / f"many-r{data_gen.RECIPE}-s{SEED}-{n}"
    whole = data_gen.DATA_DIR / f"many-r{data_gen.RECIPE}-s{SEED}-{n}-whole.bin"
    files = [folder / f"event{i:05d}.bin" for i in range(n)]
    data_gen.DATA_DIR.mkdir(exist_ok=True)
    if not whole.exists():
        generator.generate(whole.with_suffix(".tmp"), n, seed=SEED, quantities=Q)
        whole.with_suffix(".tmp").rename(whole)
    if not all(f.exists() for f in files):
        folder.mkdir(parents=True, exist_ok=True)
        for i, path in enumerate(files):
            if not path.exists():
                generator.generate(path.with_suffix(".tmp"), 1, seed=SEED, first_event=i, quantities=Q)
                path.with_suffix(".tmp").rename(path)
    return [str(f) for f in files], str(whole)


def warm(paths: list[str]) -> None:
    for path in paths:
        with open(path, "rb", buffering=0) as f:
            while f.read(1 << 20):
                pass


def per_file(files: list[str]) -> dict[str, Any]:
    """What `run` did before batches: a state per file, merged in file order."""
    merge = importlib.import_module("vetch.merge").merge_function
    states = [vetch.read_file(path, Q, ANALYSES) for path in files]
    return {name: merge(name)([state[name] for state in states]) for name in states[0]}


def same(a: Any, b: Any) -> bool:
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return bool(np.array_equal(a, b))
    if isinstance(a, list | tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b, strict=True))
    return bool(a == b)


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--quick", action="store_true", help="100 files, 3 repetitions")
    parser.add_argument("--files", type=int, help="number of one-event files (default 1000)")
    parser.add_argument("--reps", type=int, help="repetitions (default 5)")
    parser.add_argument("--per-file", action="store_true", help="also time one state per file, once")
    args = parser.parse_args()
    n = args.files or (100 if args.quick else 1000)
    reps = args.reps or (3 if args.quick else 5)

    files, whole = inputs(n)
    size = sum(os.path.getsize(f) for f in files)
    warm([*files, whole])
    print(
        f"{n} one-event files, {size / 1e6:.0f} MB; "
        f"one file of the same events, {os.path.getsize(whole) / 1e6:.0f} MB"
    )

    reference = vetch.run([whole], Q, ANALYSES, jobs=1, progress=False)["all"]

    def one_direct() -> Any:
        # The one file without its read-ahead worker: one thread in all (a single file of
        # 8 MiB or more is read ahead on a second core when one is idle; small files never are).
        _native.set_read_ahead_mode("off")
        try:
            return vetch.run([whole], Q, ANALYSES, jobs=1, progress=False)["all"]
        finally:
            _native.set_read_ahead_mode("auto")

    contenders: dict[str, Callable[[], Any]] = {
        "one file, 1 thread": lambda: vetch.run([whole], Q, ANALYSES, jobs=1, progress=False)["all"],
        "one file, no read-ahead": one_direct,
        f"{n} files, 1 thread": lambda: vetch.run(files, Q, ANALYSES, jobs=1, progress=False)["all"],
        f"{n} files, 2 threads": lambda: vetch.run(files, Q, ANALYSES, jobs=2, progress=False)["all"],
    }
    times: dict[str, list[float]] = {name: [] for name in contenders}
    for _ in range(reps):
        for name, contender in contenders.items():
            start = time.perf_counter()
            states = contender()
            times[name].append(time.perf_counter() - start)
            if not same(states, reference):
                print(f"{name}: the states differ from those of the one file", file=sys.stderr)
                return 1
    medians = {name: statistics.median(t) for name, t in times.items()}
    for name, median in medians.items():
        print(f"{name:>24}: {median:.3f} s  ({size / median / 1e6:.0f} MB/s)")
    if args.per_file:
        start = time.perf_counter()
        states = per_file(files)
        elapsed = time.perf_counter() - start
        print(f"{'one state per file':>24}: {elapsed:.3f} s  ({size / elapsed / 1e6:.0f} MB/s), once")
        if not same(states, reference):
            print("one state per file: the states differ from those of the one file", file=sys.stderr)
            return 1
    one, one_direct_time, many, many2 = medians.values()
    print(f"RATIO many_vs_one_file={one / many:.3f}")
    print(f"RATIO many_vs_one_file_without_read_ahead={one_direct_time / many:.3f}")
    print(f"RATIO many_two_threads_speedup={many / many2:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
