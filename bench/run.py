"""Benchmark suite: the native reader and analyses against the NumPy way and against the
rate at which the same bytes can merely be read.

Run with `./dev bench` (full size, files of about 600 MB) or `./dev bench --quick` (small
files, a smoke test). Every comparison runs its contenders interleaved (A B A B ...) in
this one process, several times, on files already in the page cache (each file is read
once before it is timed), and reports medians. The last lines are one `RATIO name=value`
per comparison.
"""

from __future__ import annotations

import argparse
import io
import json
import os
import platform
import statistics
import struct
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

# NumPy's BLAS threads spin on the other core for a while after NumPy starts them;
# nothing here uses BLAS, and the two-thread comparison needs that core.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import data_gen
import numpy as np
import numpy_reference
from data_gen import DataFile

import _vetch
from vetch.quantities import record_dtype

BENCH_DIR = Path(__file__).resolve().parent
RESULTS_DIR = BENCH_DIR / "results"
RAW_BUFFER = 1 << 20  # what a plain Python loop would read at a time


@dataclass(frozen=True)
class Sizes:
    event_mb: float
    scaling_mb: tuple[float, ...]
    memory_mb: tuple[float, ...]
    interaction_blocks: int
    reps: int


FULL = Sizes(600, (10, 50, 200), (10, 200, 600), 1_000_000, 7)
QUICK = Sizes(40, (2, 10), (2, 10, 40), 50_000, 3)


# --- file facts ---------------------------------------------------------------------------


@dataclass(frozen=True)
class Facts:
    particles: int
    particle_blocks: int
    interaction_blocks: int
    end_blocks: int
    largest_block: int  # bytes of the largest byte block


def facts(data: DataFile) -> Facts:
    """Counts from a walk over the block headers, cached beside the file."""
    cache = data.path.with_suffix(".facts.json")
    if cache.exists() and cache.stat().st_mtime >= data.path.stat().st_mtime:
        return Facts(**json.loads(cache.read_text()))
    record_size = record_dtype(data.quantities).itemsize
    counts = {"p": 0, "i": 0, "f": 0}
    particles = largest = 0
    with open(data.path, "rb") as f:
        head = f.read(12)
        f.seek(struct.unpack_from("<I", head, 8)[0], 1)
        while tag := f.read(1):
            if tag == b"p":
                (n,) = struct.unpack_from("<I", f.read(12), 8)
                particles += n
                largest = max(largest, n * record_size)
                f.seek(n * record_size, 1)
            elif tag == b"i":
                n_in, n_out = struct.unpack_from("<ii", f.read(36))
                largest = max(largest, max(n_in, n_out, 0) * record_size)
                f.seek((max(n_in, 0) + max(n_out, 0)) * record_size, 1)
            elif tag == b"f":
                f.read(17)
            else:
                break
            counts[tag.decode()] += 1
    result = Facts(particles, counts["p"], counts["i"], counts["f"], largest)
    cache.write_text(json.dumps(result.__dict__))
    return result


# --- contenders ---------------------------------------------------------------------------


def raw_read(data: DataFile) -> None:
    """The limit: every byte of the file into one preallocated buffer, nothing else."""
    view = memoryview(bytearray(RAW_BUFFER))
    with open(data.path, "rb", buffering=0) as f:
        while f.readinto(view):
            pass


def decode_only(data: DataFile) -> None:
    _vetch.BinaryReader(str(data.path), list(data.quantities), _vetch.Accessor()).read()


def native_analyses(data: DataFile) -> tuple[dict[str, Any], dict[str, Any]]:
    accessor = _vetch.DispatchingAccessor()
    bulk = _vetch.create_analysis("bulk")
    centrality = _vetch.create_analysis("centrality")
    accessor.register_analysis(bulk)
    accessor.register_analysis(centrality)
    _vetch.BinaryReader(str(data.path), list(data.quantities), accessor).read()
    return bulk.to_state_dict(), centrality.to_state_dict()


def numpy_analyses(data: DataFile) -> tuple[dict[str, Any], dict[str, Any]]:
    return numpy_reference.run(str(data.path), data.quantities)


class Gatherer(_vetch.Accessor):
    """A Python accessor that turns every particle block into NumPy arrays."""

    def __init__(self) -> None:
        super().__init__()
        self.last: list[tuple[str, np.ndarray]] = []

    def on_particle_block(self, block: Any) -> None:
        self.last = self.gather_block_arrays_default(block)


class Keeper(_vetch.Accessor):
    """Keeps every block's arrays, to compare them."""

    def __init__(self, keep: list[Any]) -> None:
        super().__init__()
        self.keep = keep

    def on_particle_block(self, block: Any) -> None:
        self.keep.append(self.gather_block_arrays_default(block))


def gather_accessor(data: DataFile, keep: list[Any] | None = None) -> None:
    accessor = Gatherer() if keep is None else Keeper(keep)
    _vetch.BinaryReader(str(data.path), list(data.quantities), accessor).read()


def gather_frombuffer(data: DataFile, keep: list[Any] | None = None) -> None:
    """The same arrays the NumPy way: a structured view of each block, one copy per field."""
    dtype = record_dtype(data.quantities)
    names = list(data.quantities)
    fields = list(dtype.names or ())
    buffer = bytearray(1 << 20)
    with io.BufferedReader(io.FileIO(data.path), 1 << 16) as f:
        f.seek(struct.unpack_from("<I", f.read(12), 8)[0], 1)
        while tag := f.read(1):
            if tag == b"p":
                (n,) = struct.unpack_from("<I", f.read(12), 8)
                size = n * dtype.itemsize
                if size > len(buffer):
                    buffer = bytearray(size)
                f.readinto(memoryview(buffer)[:size])
                rec = np.frombuffer(buffer, dtype=dtype, count=n)
                arrays = [(name, rec[key].copy()) for name, key in zip(names, fields, strict=False)]
                if keep is not None:
                    keep.append(arrays)
            elif tag == b"i":
                n_in, n_out = struct.unpack_from("<ii", f.read(36))
                f.seek((max(n_in, 0) + max(n_out, 0)) * dtype.itemsize, 1)
            elif tag == b"f":
                f.read(17)
            else:
                break


class EndCounter(_vetch.Accessor):
    """Defines only on_end_block: every interaction block passes through unseen."""

    def __init__(self) -> None:
        super().__init__()
        self.impact = 0.0

    def on_end_block(self, block: Any) -> None:
        self.impact += block.impact_parameter


def small_blocks_accessor(data: DataFile) -> float:
    counter = EndCounter()
    _vetch.BinaryReader(str(data.path), list(data.quantities), counter).read()
    return counter.impact


def small_blocks_struct(data: DataFile) -> float:
    """A pure-Python walker of the same file that hands end blocks to a function."""
    record_size = record_dtype(data.quantities).itemsize
    interaction = struct.Struct("<iidddi")
    end = struct.Struct("<I4sdB")
    impact = 0.0

    def on_end_block(event: tuple[Any, ...]) -> None:
        nonlocal impact
        impact += event[2]

    with open(data.path, "rb", buffering=1 << 16) as f:
        read = f.read
        read(struct.unpack_from("<I", read(12), 8)[0])
        while tag := read(1):
            if tag == b"i":
                n_in, n_out, *_ = interaction.unpack(read(36))
                read((max(n_in, 0) + max(n_out, 0)) * record_size)
            elif tag == b"f":
                on_end_block(end.unpack(read(17)))
            elif tag == b"p":
                (n,) = struct.unpack_from("<I", read(12), 8)
                read(n * record_size)
            else:
                break
    return impact


def on_threads(job: Callable[[DataFile], Any], files: Sequence[DataFile]) -> None:
    threads = [threading.Thread(target=job, args=(f,)) for f in files]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def one_after_another(job: Callable[[DataFile], Any], files: Sequence[DataFile]) -> None:
    for f in files:
        job(f)


# --- timing -------------------------------------------------------------------------------


@dataclass
class Timing:
    name: str
    seconds: list[float] = field(default_factory=list)
    result: Any = None

    @property
    def median(self) -> float:
        return statistics.median(self.seconds)


def interleaved(contenders: dict[str, Callable[[], Any]], reps: int) -> dict[str, Timing]:
    """Runs A B C, A B C, ... `reps` times; keeps every time and the last result."""
    timings = {name: Timing(name) for name in contenders}
    for _ in range(reps):
        for name, run in contenders.items():
            start = time.perf_counter()
            result = run()
            timings[name].seconds.append(time.perf_counter() - start)
            timings[name].result = result
    return timings


def warm(*files: DataFile) -> None:
    """Brings the files into the page cache: every figure is a warm-cache figure."""
    for data in files:
        raw_read(data)


def print_group(title: str, timings: dict[str, Timing], unit: Callable[[Timing], str]) -> None:
    print(f"\n## {title}")
    for t in timings.values():
        spread = f"{min(t.seconds):.3f}..{max(t.seconds):.3f}"
        print(f"  {t.name:<28} median {t.median:8.3f} s  ({spread})  {unit(t)}")


def gbps(size: int) -> Callable[[Timing], str]:
    return lambda t: f"{size / t.median / 1e9:6.2f} GB/s"


# --- checks -------------------------------------------------------------------------------


def comparable(state: Any) -> Any:
    """A state dict with arrays as lists, so that == compares every value."""
    if isinstance(state, dict):
        return {k: comparable(v) for k, v in state.items()}
    if isinstance(state, np.ndarray):
        return state.tolist()
    if isinstance(state, list):
        return [comparable(v) for v in state]
    return state


def same_states(a: tuple[dict[str, Any], ...], b: tuple[dict[str, Any], ...]) -> bool:
    return all(comparable(x) == comparable(y) for x, y in zip(a, b, strict=True))


def same_gathered(data: DataFile) -> bool:
    mine: list[Any] = []
    theirs: list[Any] = []
    gather_accessor(data, mine)
    gather_frombuffer(data, theirs)
    if len(mine) != len(theirs):
        return False
    for a, b in zip(mine, theirs, strict=False):
        if [n for n, _ in a] != [n for n, _ in b]:
            return False
        if not all(x.dtype == y.dtype and np.array_equal(x, y) for (_, x), (_, y) in zip(a, b, strict=False)):
            return False
    return True


def peak_memory(data: DataFile) -> dict[str, float]:
    """Peak resident memory of a fresh process that reads the file with both analyses.

    The high-water mark of resident memory survives exec, so a child of this (large)
    process would report our own size; the work runs in a grandchild forked from a
    bare interpreter instead.
    """
    script = (
        "import os, sys\n"
        "if os.fork():\n"
        "    sys.exit(os.waitstatus_to_exitcode(os.wait()[1]))\n"
        "import json, resource, _vetch\n"
        "path, quantities = sys.argv[1], sys.argv[2].split(',')\n"
        "def rss():\n"
        "    with open('/proc/self/status') as f:\n"
        "        return next(int(l.split()[1]) for l in f if l.startswith('VmRSS:'))\n"
        "acc = _vetch.DispatchingAccessor()\n"
        "for name in ('bulk', 'centrality'):\n"
        "    acc.register_analysis(_vetch.create_analysis(name))\n"
        "reader = _vetch.BinaryReader(path, quantities, acc)\n"
        "before = rss()\n"
        "reader.read()\n"
        "peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "print(json.dumps({'before_kb': before, 'after_kb': rss(), 'peak_kb': peak}))\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", script, str(data.path), ",".join(data.quantities)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out)


# --- the suite ----------------------------------------------------------------------------


def print_ratios(ratios: dict[str, float]) -> None:
    """The last lines of a run: one `RATIO name=value` per comparison."""
    print()
    for name, value in ratios.items():
        print(f"RATIO {name}={value:.3f}")


def load() -> str:
    one, five, _ = os.getloadavg()
    return f"load average {one:.2f} (1 min), {five:.2f} (5 min)"


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small files: a smoke test")
    parser.add_argument("--reps", type=int, help="repetitions per contender")
    parser.add_argument(
        "--plot", action="store_true", help="also draw throughput against file size into bench/throughput.png"
    )
    args = parser.parse_args(argv)
    sizes = QUICK if args.quick else FULL
    reps = args.reps or sizes.reps

    print(
        f"# vetch benchmarks ({'quick' if args.quick else 'full'}), {reps} repetitions, "
        f"medians, warm page cache"
    )
    print(
        f"# {platform.processor() or platform.machine()}, {os.cpu_count()} cores, "
        f"Python {platform.python_version()}, NumPy {np.__version__}; {load()}"
    )
    print("# generating or reusing inputs in bench/data/ ...", flush=True)
    main_a = data_gen.event_file(sizes.event_mb, seed=1)
    main_b = data_gen.event_file(sizes.event_mb, seed=2)
    small = data_gen.interaction_file(sizes.interaction_blocks, seed=6)
    scaling = [data_gen.event_file(mb, seed=10 + i) for i, mb in enumerate(sizes.scaling_mb)]
    by_mb = {sizes.event_mb: main_a} | {mb: f for mb, f in zip(sizes.scaling_mb, scaling, strict=False)}
    files = {f.path.name: f for f in [main_a, main_b, small, *scaling]}
    for f in files.values():
        fa = facts(f)
        print(
            f"#   {f.path.name}: {f.size / 1e6:.0f} MB, {fa.particles} particles, "
            f"{fa.particle_blocks} p / {fa.interaction_blocks} i / {fa.end_blocks} f blocks, "
            f"{len(f.quantities)} quantities"
        )
    ratios: dict[str, float] = {}
    report: dict[str, Any] = {"quick": args.quick, "reps": reps, "groups": {}}

    # 1. Decoding and the analyses against the raw read rate and the NumPy way.
    edges = data_gen.edge_file()
    if not same_states(native_analyses(edges), numpy_analyses(edges)):
        raise SystemExit(f"the NumPy reference and the native analyses disagree on {edges.path}")
    print(f"# {edges.path.name}: particles on cuts and bin edges, native and numpy states equal")
    warm(main_a)
    size = main_a.size
    particles = facts(main_a).particles
    timings = interleaved(
        {
            "raw readinto": lambda: raw_read(main_a),
            "decode only": lambda: decode_only(main_a),
            "bulk+centrality native": lambda: native_analyses(main_a),
            "bulk+centrality numpy": lambda: numpy_analyses(main_a),
        },
        reps,
    )
    print_group(
        f"reading {main_a.path.name} ({size / 1e6:.0f} MB, {particles} particles)",
        timings,
        lambda t: f"{size / t.median / 1e9:6.2f} GB/s  {particles / t.median / 1e6:7.1f} M particles/s",
    )
    equal = same_states(timings["bulk+centrality native"].result, timings["bulk+centrality numpy"].result)
    print(f"  state dicts of native and numpy equal: {equal}")
    if not equal:
        raise SystemExit("the NumPy reference and the native analyses disagree")
    raw = timings["raw readinto"].median
    ratios["decode_vs_raw"] = raw / timings["decode only"].median
    ratios["analyses_vs_numpy"] = (
        timings["bulk+centrality numpy"].median / timings["bulk+centrality native"].median
    )
    ratios["analyses_vs_raw"] = raw / timings["bulk+centrality native"].median
    report["groups"]["main"] = timings
    report["particles_per_s"] = particles / timings["bulk+centrality native"].median
    print(
        f"  native analyses: {report['particles_per_s'] / 1e6:.1f} M particles/s, "
        f"{ratios['analyses_vs_raw']:.2f} of the raw read rate"
    )

    # 2. Arrays for every particle block.
    print("\n# checking that both ways gather the same arrays ...", flush=True)
    if not same_gathered(scaling[0]):
        raise SystemExit("the gathered arrays differ")
    timings = interleaved(
        {
            "python accessor gather": lambda: gather_accessor(main_a),
            "np.frombuffer per block": lambda: gather_frombuffer(main_a),
        },
        reps,
    )
    print_group("arrays for every particle block (20 fields each)", timings, gbps(size))
    ratios["gather_vs_frombuffer"] = (
        timings["np.frombuffer per block"].median / timings["python accessor gather"].median
    )
    report["groups"]["gather"] = timings

    # 3. Many small blocks through a Python accessor.
    warm(small)
    fs = facts(small)
    blocks = fs.interaction_blocks + fs.end_blocks + fs.particle_blocks
    timings = interleaved(
        {
            "python accessor (on_end_block)": lambda: small_blocks_accessor(small),
            "python struct walker": lambda: small_blocks_struct(small),
            "decode only": lambda: decode_only(small),
        },
        reps,
    )
    if timings["python accessor (on_end_block)"].result != timings["python struct walker"].result:
        raise SystemExit("the accessor and the walker saw different end blocks")
    print_group(
        f"{fs.interaction_blocks} small interaction blocks, {fs.end_blocks} end blocks",
        timings,
        lambda t: f"{blocks / t.median / 1e6:6.2f} M blocks/s",
    )
    ratios["small_blocks_vs_struct"] = (
        timings["python struct walker"].median / timings["python accessor (on_end_block)"].median
    )
    report["blocks_per_s"] = blocks / timings["python accessor (on_end_block)"].median
    report["groups"]["small"] = timings

    # 4. Two files on two threads.
    warm(main_a, main_b)
    pair = [main_a, main_b]
    timings = interleaved(
        {
            "analyses, one after another": lambda: one_after_another(native_analyses, pair),
            "analyses, two threads": lambda: on_threads(native_analyses, pair),
            "decode, one after another": lambda: one_after_another(decode_only, pair),
            "decode, two threads": lambda: on_threads(decode_only, pair),
        },
        reps,
    )
    both = main_a.size + main_b.size
    print_group("two files, bulk+centrality and decode only", timings, gbps(both))
    ratios["threads_speedup"] = (
        timings["analyses, one after another"].median / timings["analyses, two threads"].median
    )
    ratios["threads_speedup_decode"] = (
        timings["decode, one after another"].median / timings["decode, two threads"].median
    )
    report["groups"]["threads"] = timings

    # 5. Throughput against file size.
    curve: list[dict[str, float]] = []
    for data in [*scaling, main_a]:
        if data is main_a:
            t = report["groups"]["main"]
        else:
            warm(data)
            t = interleaved(
                {
                    "raw readinto": lambda: raw_read(data),
                    "decode only": lambda: decode_only(data),
                    "bulk+centrality native": lambda: native_analyses(data),
                    "bulk+centrality numpy": lambda: numpy_analyses(data),
                },
                reps,
            )
        curve.append({"size": data.size} | {name: data.size / x.median for name, x in t.items()})
    print("\n## throughput (GB/s) against file size")
    names = [k for k in curve[0] if k != "size"]
    print("  " + f"{'MB':>6}  " + "  ".join(f"{n:>22}" for n in names))
    for point in curve:
        print("  " + f"{point['size'] / 1e6:6.0f}  " + "  ".join(f"{point[n] / 1e9:22.2f}" for n in names))
    report["curve"] = curve

    # 6. Peak resident memory against file size.
    print("\n## peak resident memory of a process reading the file (bulk+centrality)")
    memory = []
    for mb in sizes.memory_mb:
        data = by_mb[mb]
        m = peak_memory(data)
        memory.append({"size": data.size} | m)
        print(
            f"  {data.size / 1e6:6.0f} MB file: peak {m['peak_kb'] / 1024:6.1f} MiB "
            f"(resident before read {m['before_kb'] / 1024:6.1f} MiB, "
            f"after {m['after_kb'] / 1024:6.1f} MiB; "
            f"largest block {facts(data).largest_block / 2**20:.2f} MiB)"
        )
    ratios["peak_rss_largest_vs_smallest"] = memory[-1]["peak_kb"] / memory[0]["peak_kb"]
    report["memory"] = memory

    print(f"\n# {load()}")
    if os.getloadavg()[0] > 0.7 * (os.cpu_count() or 1):
        print("# the machine was busy with other work: the figures may be noisy, run again")
    report["ratios"] = ratios
    report["load"] = os.getloadavg()
    RESULTS_DIR.mkdir(exist_ok=True)
    out = RESULTS_DIR / ("quick.json" if args.quick else "full.json")
    out.write_text(json.dumps(report, default=lambda t: {"seconds": t.seconds}, indent=1))
    if args.plot:
        import plot

        print(f"# plot: {plot.draw(out, BENCH_DIR / 'throughput.png')}")
    print_ratios(ratios)
    return 0


if __name__ == "__main__":
    sys.exit(main())
