"""The analyses at the speed of memory: the built-in "bulk" + "centrality" on one big
file, warm and cold, against the raw read rate, `cat`, and the NumPy way, with the
vector build and the read-ahead switched on and off, all side by side in one run.

Run with `./dev bench --speed` (files of 300 MB, 5 repetitions) or
`./dev bench --speed --quick` (40 MB, 3 repetitions). "vector" is the best build of the
particle loops that the processor runs (AVX-512 or AVX2). The last lines are one
`RATIO name=value` per comparison.
"""

from __future__ import annotations

import argparse
import os
import pickle
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import data_gen
import run
from data_gen import DataFile

from vetch import _native

BEST = _native.kernel_paths()[0]


@contextmanager
def configured(kernels: str, read_ahead: str) -> Iterator[None]:
    _native.set_kernel_path(kernels)
    _native.set_read_ahead_mode(read_ahead)
    try:
        yield
    finally:
        _native.set_kernel_path("avx512")
        _native.set_read_ahead_mode("auto")


def with_config(job: Callable[[], Any], kernels: str = BEST, read_ahead: str = "auto") -> Callable[[], Any]:
    def go() -> Any:
        with configured(kernels, read_ahead):
            return job()

    return go


def drop_pages(data: DataFile) -> None:
    """Evicts the file from the page cache (its pages are clean, so they simply go)."""
    fd = os.open(data.path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def cold(job: Callable[[], Any], data: DataFile) -> Callable[[], Any]:
    """`job` on a file whose pages were dropped just before; only `job` is timed."""

    def go() -> Any:
        return job()

    go.before = lambda: drop_pages(data)  # type: ignore[attr-defined]
    return go


def interleaved(contenders: dict[str, Callable[[], Any]], reps: int) -> dict[str, run.Timing]:
    """As run.interleaved, with an untimed preparation step per contender."""
    timings = {name: run.Timing(name) for name in contenders}
    for _ in range(reps):
        for name, job in contenders.items():
            before = getattr(job, "before", None)
            if before is not None:
                before()
            start = time.perf_counter()
            result = job()
            timings[name].seconds.append(time.perf_counter() - start)
            timings[name].result = result
    return timings


def cat(data: DataFile) -> None:
    with open(os.devnull, "wb") as sink:
        subprocess.run(["cat", str(data.path)], stdout=sink, check=True)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="40 MB files: a smoke test")
    parser.add_argument("--reps", type=int, help="repetitions per contender")
    parser.add_argument("--size", type=float, help="file size in MB (default 300, quick 40)")
    args = parser.parse_args(argv)
    size_mb = args.size or (40 if args.quick else 300)
    reps = args.reps or (3 if args.quick else 5)
    print(f"# vetch speed benchmarks: {size_mb:g} MB files, {reps} repetitions, medians")
    builds = ", ".join(_native.kernel_paths())
    print(f"# {os.cpu_count()} cores; {run.load()}; builds of the particle loops: {builds}")
    main_a = data_gen.event_file(size_mb, seed=1)
    main_b = data_gen.event_file(size_mb, seed=2)
    edges = data_gen.edge_file()
    facts = run.facts(main_a)
    size, particles = main_a.size, facts.particles
    events = facts.particle_blocks
    print(f"#   {main_a.path.name}: {size / 1e6:.0f} MB, {particles} particles, {events} events")
    ratios: dict[str, float] = {}

    # Every build and reading mode gives the portable build's state dicts, bit for bit.
    for data in (edges, main_a):
        with configured("portable", "off"):
            reference = run.native_analyses(data)
        for kernels in _native.kernel_paths():
            for mode in ("off", "always"):
                with configured(kernels, mode):
                    # Pickles hold every float's bits and every dict's order.
                    if pickle.dumps(run.native_analyses(data)) != pickle.dumps(reference):
                        raise SystemExit(f"{data.path.name}: states differ ({kernels}, read-ahead {mode})")
        if not run.same_states(reference, run.numpy_analyses(data)):
            raise SystemExit(f"{data.path.name}: the NumPy reference differs")
    print("# state dicts: every build, with and without read-ahead, bit for bit equal; NumPy equal")

    # 1. Warm page cache.
    run.warm(main_a)
    analyses = lambda: run.native_analyses(main_a)  # noqa: E731
    timings = interleaved(
        {
            "raw readinto": lambda: run.raw_read(main_a),
            "decode only, direct": with_config(lambda: run.decode_only(main_a), read_ahead="off"),
            "decode only, read-ahead": with_config(lambda: run.decode_only(main_a), read_ahead="always"),
            "portable, direct (before)": with_config(analyses, kernels="portable", read_ahead="off"),
            "avx2, direct": with_config(analyses, kernels="avx2", read_ahead="off"),
            "vector, direct": with_config(analyses, read_ahead="off"),
            "vector, read-ahead": with_config(analyses, read_ahead="always"),
            "default (vector, auto)": with_config(analyses),
            "numpy reference": lambda: run.numpy_analyses(main_a),
        },
        reps,
    )
    run.print_group(
        f"warm: bulk+centrality on {main_a.path.name}",
        timings,
        lambda t: f"{size / t.median / 1e9:6.2f} GB/s  {particles / t.median / 1e6:6.1f} M particles/s",
    )
    raw = timings["raw readinto"].median
    best = min(timings[k].median for k in ("vector, direct", "vector, read-ahead"))
    ratios["analyses_vs_numpy"] = timings["numpy reference"].median / timings["default (vector, auto)"].median
    ratios["analyses_vs_numpy_best"] = timings["numpy reference"].median / best
    ratios["analyses_vs_raw"] = raw / timings["default (vector, auto)"].median
    ratios["analyses_vs_raw_best"] = raw / best
    median = {name: t.median for name, t in timings.items()}
    ratios["vector_vs_portable"] = median["portable, direct (before)"] / median["vector, direct"]
    ratios["avx2_vs_portable"] = median["portable, direct (before)"] / median["avx2, direct"]
    ratios["read_ahead_vs_direct"] = timings["vector, direct"].median / timings["vector, read-ahead"].median
    ratios["decode_read_ahead_vs_direct"] = (
        timings["decode only, direct"].median / timings["decode only, read-ahead"].median
    )
    # What the particle loops cost above decoding, per particle.
    decode = timings["decode only, direct"].median
    for name in ("portable, direct (before)", "avx2, direct", "vector, direct"):
        above = (timings[name].median - decode) / particles * 1e9
        print(f"  {name}: {above:5.1f} ns per particle above decoding")

    # 2. Cold: the file's pages dropped before every run.
    timings = interleaved(
        {
            "cat > /dev/null": cold(lambda: cat(main_a), main_a),
            "analyses, default": cold(with_config(analyses), main_a),
            "analyses, read-ahead": cold(with_config(analyses, read_ahead="always"), main_a),
            "analyses, direct": cold(with_config(analyses, read_ahead="off"), main_a),
            "decode only, direct": cold(
                with_config(lambda: run.decode_only(main_a), read_ahead="off"), main_a
            ),
            "decode only, read-ahead": cold(
                with_config(lambda: run.decode_only(main_a), read_ahead="always"), main_a
            ),
        },
        max(2, reps - 2),
    )
    run.print_group(f"cold: pages dropped before each run ({run.load()})", timings, run.gbps(size))
    ratios["cold_vs_cat"] = timings["cat > /dev/null"].median / timings["analyses, default"].median
    median = {name: t.median for name, t in timings.items()}
    ratios["cold_vs_cat_read_ahead"] = median["cat > /dev/null"] / median["analyses, read-ahead"]
    ratios["cold_vs_cat_direct"] = timings["cat > /dev/null"].median / timings["analyses, direct"].median
    ratios["cold_decode_vs_cat"] = timings["cat > /dev/null"].median / timings["decode only, direct"].median
    ratios["cold_decode_vs_cat_read_ahead"] = (
        timings["cat > /dev/null"].median / timings["decode only, read-ahead"].median
    )

    # 3. Two files on two threads, read-ahead as it decides by itself. One after the other, a
    # file has the second core for its read-ahead when that core is idle; on two threads
    # neither has one. "direct" is one after the other on a single core.
    run.warm(main_a, main_b)
    pair = [main_a, main_b]
    timings = interleaved(
        {
            "one after another": lambda: run.one_after_another(run.native_analyses, pair),
            "one after another, direct": with_config(
                lambda: run.one_after_another(run.native_analyses, pair), read_ahead="off"
            ),
            "two threads": lambda: run.on_threads(run.native_analyses, pair),
        },
        reps,
    )
    run.print_group("two files, bulk+centrality, read-ahead 'auto'", timings, run.gbps(2 * size))
    ratios["threads_speedup"] = timings["one after another"].median / timings["two threads"].median
    ratios["threads_speedup_vs_direct"] = (
        timings["one after another, direct"].median / timings["two threads"].median
    )

    print(f"\n# {run.load()}")
    run.print_ratios(ratios)
    return 0


if __name__ == "__main__":
    sys.exit(main())
