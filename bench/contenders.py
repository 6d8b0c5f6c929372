"""vetch against the strongest hand-written rival: numba-compiled walks over the raw bytes of
the same files (`bench/numba_contender.py`), and against the raw read rate, side by side.

    ./dev bench --contenders             # 300 MB event files, 500 000 small blocks, 3 repetitions
    ./dev bench --contenders --quick     # 40 MB and 50 000 blocks: a smoke test
    .venv/bin/python bench/contenders.py --size-mb 600 --reps 5

Before timing anything, the run checks on every input that the numba walks give vetch's
"bulk" and "centrality" state dicts (on one thread and with prange) and the columns of
`vetch.arrays` and `vetch.interactions`, and stops without a ratio if anything differs. The
numba kernels are compiled (or loaded from numba's on-disk cache) before the first timing:
compile time is printed, never timed. Contenders run interleaved (A B A B ...), each figure
is the median of the repetitions, on files already in the page cache unless said "cold".

The last lines are one `RATIO name=value` per comparison; "vetch_vs_..." is a speedup (the
other's time over vetch's: above 1 means vetch is faster), "..._vs_readinto" vetch's rate
as a fraction of plain `readinto` of the same bytes. Targets:

* vetch_vs_numba_bulk_1core: bulk + centrality, vetch on one core (no read-ahead) against
  numba on one thread, reading through a buffer or mapping the file, whichever was faster in
  the run (the later numba contenders read that way too). No target (for the record).
* vetch_vs_numba_bulk_2cores: one file on two cores (vetch's read-ahead on the second core)
  against numba's prange on two threads: >= 1.5.
* vetch_vs_numba_small_blocks_analyses, vetch_vs_numba_small_blocks_columns: 500 000 small
  interaction blocks, bulk + centrality (a walk of the blocks) and `vetch.interactions`
  against numba: >= 1.2.
* vetch_arrays_vs_numba: `vetch.arrays` (every standard quantity) against numba's columns on
  one thread: >= 1.3; vetch_arrays_vs_readinto: >= 0.9; numba_columns_vs_readinto: for
  the record.
* vetch_two_files_vs_readinto: two files with bulk + centrality on two threads against two
  `readinto` threads: >= 0.9; vetch_vs_numba_two_files: the same against numba on two threads.
* cold_vetch_vs_numba_bulk: the file's pages dropped (`posix_fadvise(DONTNEED)`, no root
  needed) before each run; cold_vetch_vs_readinto likewise. For the record: the disk decides.
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
from collections.abc import Callable, Sequence
from typing import Any

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import data_gen
import numba_contender as nb
import numpy as np
import run
from data_gen import DataFile
from speed import cold, configured, interleaved

import vetch
from vetch import _native


def same_columns(a: dict[str, np.ndarray], b: dict[str, np.ndarray]) -> bool:
    return a.keys() == b.keys() and all(a[k].dtype == b[k].dtype and np.array_equal(a[k], b[k]) for k in a)


def vetch_analyses(data: DataFile, read_ahead: str = "auto") -> Any:
    with configured(_native.kernel_paths()[0], read_ahead):
        return run.native_analyses(data)


def numba_analyses(data: DataFile, threads: int = 1, read: str = "stream") -> Any:
    return nb.analyses(data.path, data.quantities, threads, read)


def on_threads(jobs: Sequence[Callable[[], Any]]) -> None:
    threads = [threading.Thread(target=job) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def check(events: DataFile, small: DataFile, edges: DataFile) -> None:
    """Stops the run unless numba's states and columns are vetch's, bit for bit."""
    for data in (edges, events, small):
        reference = vetch_analyses(data)
        for threads, read in ((1, "stream"), (1, "map"), (2, "map")):
            if not run.same_states(reference, numba_analyses(data, threads, read)):
                raise SystemExit(
                    f"{data.path.name}: numba's states ({threads} threads, {read}) differ from vetch's"
                )
    for data in (edges, events):
        # The edge file's made-up particles fail the value check: read unchecked.
        reference = vetch.arrays(data.path, data.quantities, check=data is not edges)
        for threads in (1, 2):
            if not same_columns(reference, nb.particle_columns(data.path, data.quantities, threads=threads)):
                raise SystemExit(f"{data.path.name}: numba's columns differ from vetch.arrays")
    reference = vetch.interactions(small.path, small.quantities)
    if not same_columns(reference, nb.interaction_columns(small.path, small.quantities)):
        raise SystemExit(f"{small.path.name}: numba's columns differ from vetch.interactions")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=float, default=300, help="event file size (default 300)")
    parser.add_argument(
        "--blocks", type=int, default=500_000, help="small interaction blocks (default 500 000)"
    )
    parser.add_argument("--reps", type=int, default=3, help="repetitions per contender (default 3)")
    parser.add_argument("--quick", action="store_true", help="40 MB and 50 000 blocks: a smoke test")
    parser.add_argument("--no-cold", action="store_true", help="skip the cold-cache comparison")
    args = parser.parse_args(argv)
    if args.quick:
        args.size_mb, args.blocks = 40, 50_000
    reps = args.reps
    print(f"# vetch against numba {nb.numba.__version__}: {reps} repetitions, medians; {run.load()}")
    print(f"# {os.cpu_count()} cores; builds of vetch's particle loops: {', '.join(_native.kernel_paths())}")
    compile_seconds = nb.warm_up()
    print(f"# numba kernels compiled or loaded from numba's cache in {compile_seconds:.2f} s (not timed)")
    events = data_gen.event_file(args.size_mb, seed=1)
    events_b = data_gen.event_file(args.size_mb, seed=2)
    small = data_gen.interaction_file(args.blocks, seed=6)
    edges = data_gen.edge_file()
    fe, fs = run.facts(events), run.facts(small)
    size, particles = events.size, fe.particles
    print(f"#   {events.path.name}: {size / 1e6:.0f} MB, {particles} particles, {fe.particle_blocks} events")
    print(f"#   {small.path.name}: {small.size / 1e6:.0f} MB, {fs.interaction_blocks} interaction blocks")
    check(events, small, edges)
    print("# checked: numba's states (every way of reading) and columns equal vetch's, bit for bit")
    ratios: dict[str, float] = {}
    rate = lambda t: f"{size / t.median / 1e9:6.2f} GB/s  {particles / t.median / 1e6:6.1f} M particles/s"  # noqa: E731

    # 1. One file, bulk + centrality, on one core and on two.
    run.warm(events)
    timings = interleaved(
        {
            "raw readinto": lambda: run.raw_read(events),
            "vetch, 1 core": lambda: vetch_analyses(events, "off"),
            "numba, 1 thread": lambda: numba_analyses(events),
            "numba, 1 thread, mapped": lambda: numba_analyses(events, read="map"),
            "vetch, 2 cores": lambda: vetch_analyses(events, "always"),
            "vetch, default (auto)": lambda: vetch_analyses(events),
            "numba prange, 2 threads": lambda: numba_analyses(events, 2),
        },
        reps,
    )
    run.print_group(f"bulk + centrality, one file ({run.load()})", timings, rate)
    m = {name: t.median for name, t in timings.items()}
    # The rival reads the way that was faster in this run.
    read = "stream" if m["numba, 1 thread"] <= m["numba, 1 thread, mapped"] else "map"
    m["numba, 1 thread"] = min(m["numba, 1 thread"], m["numba, 1 thread, mapped"])
    print(f"  numba on one thread counted as reading by {read}")
    ratios["vetch_vs_numba_bulk_1core"] = m["numba, 1 thread"] / m["vetch, 1 core"]
    ratios["vetch_vs_numba_bulk_2cores"] = m["numba prange, 2 threads"] / m["vetch, 2 cores"]
    ratios["vetch_vs_numba_bulk_default"] = m["numba prange, 2 threads"] / m["vetch, default (auto)"]
    ratios["vetch_bulk_vs_readinto"] = m["raw readinto"] / m["vetch, default (auto)"]
    ratios["numba_bulk_1core_vs_readinto"] = m["raw readinto"] / m["numba, 1 thread"]

    # 2. Columns of every standard quantity.
    q = events.quantities
    timings = interleaved(
        {
            "raw readinto": lambda: run.raw_read(events),
            "vetch.arrays": lambda: vetch.arrays(events.path, q),
            "numba columns, 1 thread": lambda: nb.particle_columns(events.path, q),
            "numba columns, prange 2": lambda: nb.particle_columns(events.path, q, threads=2),
        },
        reps,
    )
    run.print_group(f"every quantity into columns ({run.load()})", timings, rate)
    m = {name: t.median for name, t in timings.items()}
    ratios["vetch_arrays_vs_numba"] = m["numba columns, 1 thread"] / m["vetch.arrays"]
    ratios["vetch_arrays_vs_numba_prange"] = m["numba columns, prange 2"] / m["vetch.arrays"]
    ratios["vetch_arrays_vs_readinto"] = m["raw readinto"] / m["vetch.arrays"]
    ratios["numba_columns_vs_readinto"] = m["raw readinto"] / m["numba columns, 1 thread"]

    # 3. Small interaction blocks.
    run.warm(small)
    blocks = fs.interaction_blocks
    timings = interleaved(
        {
            "raw readinto": lambda: run.raw_read(small),
            "vetch bulk+centrality": lambda: vetch_analyses(small),
            "numba bulk+centrality": lambda: numba_analyses(small, read=read),
            "vetch.interactions": lambda: vetch.interactions(small.path, small.quantities),
            "numba columns": lambda: nb.interaction_columns(small.path, small.quantities),
        },
        reps,
    )
    run.print_group(
        f"{blocks} small interaction blocks ({run.load()})",
        timings,
        lambda t: f"{blocks / t.median / 1e6:6.2f} M blocks/s",
    )
    m = {name: t.median for name, t in timings.items()}
    ratios["vetch_vs_numba_small_blocks_analyses"] = m["numba bulk+centrality"] / m["vetch bulk+centrality"]
    ratios["vetch_vs_numba_small_blocks_columns"] = m["numba columns"] / m["vetch.interactions"]

    # 4. Two files on two threads.
    run.warm(events, events_b)
    pair = (events, events_b)
    timings = interleaved(
        {
            "readinto, 2 threads": lambda: on_threads([lambda d=d: run.raw_read(d) for d in pair]),
            "vetch, 2 threads": lambda: on_threads([lambda d=d: vetch_analyses(d) for d in pair]),
            "numba, 2 threads": lambda: on_threads([lambda d=d: numba_analyses(d, read=read) for d in pair]),
        },
        reps,
    )
    run.print_group(f"two files, bulk + centrality ({run.load()})", timings, run.gbps(2 * size))
    m = {name: t.median for name, t in timings.items()}
    ratios["vetch_two_files_vs_readinto"] = m["readinto, 2 threads"] / m["vetch, 2 threads"]
    ratios["vetch_vs_numba_two_files"] = m["numba, 2 threads"] / m["vetch, 2 threads"]

    # 5. Cold page cache: the file's clean pages dropped before every run.
    if not args.no_cold:
        timings = interleaved(
            {
                "readinto": cold(lambda: run.raw_read(events), events),
                "vetch": cold(lambda: vetch_analyses(events), events),
                "numba, 1 thread": cold(lambda: numba_analyses(events, read=read), events),
            },
            reps,
        )
        run.print_group(f"cold: pages dropped before each run ({run.load()})", timings, rate)
        m = {name: t.median for name, t in timings.items()}
        ratios["cold_vetch_vs_numba_bulk"] = m["numba, 1 thread"] / m["vetch"]
        ratios["cold_vetch_vs_readinto"] = m["readinto"] / m["vetch"]

    print(f"\n# {run.load()}")
    run.print_ratios(ratios)
    return 0


if __name__ == "__main__":
    sys.exit(main())
