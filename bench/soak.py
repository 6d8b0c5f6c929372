"""Many runs in one process: memory and open descriptors stay flat.

    python bench/soak.py [--runs 10000]

`vetch.run` is called over and over on tiny inputs, the calls mixing a good file, a file cut
short, a file that is no particle file, a gzip file (read through a decompressing thread),
runs where no file can be read (`RunError`), and runs whose results are saved into one of a
few output folders (committed over the earlier results there). After a warm-up (the first
tenth of the runs: caches, lazily imported modules, the allocator's arenas, which take a
few hundred runs to fill) the resident
memory and the open descriptors are taken, and again after the last run.

The last lines are `RATIO soak_rss_growth=...` and `RATIO soak_fd_growth=...`: the figures at
the end over those after the warm-up (1.0 is flat).
"""

from __future__ import annotations

import argparse
import gc
import gzip
import os
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import vetch
from vetch._report import save_run
from vetch.generator import generate
from vetch.quantities import STANDARD_QUANTITIES

Q = list(STANDARD_QUANTITIES)


def rss_bytes() -> int:
    """This process's resident memory, from /proc."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def make_inputs(folder: Path) -> dict[str, str]:
    """A good file, its gzip copy, a file cut inside a block, and one that is no particle file."""
    good = folder / "good.bin"
    generate(good, 3, seed=1, particles_per_event=20)
    data = good.read_bytes()
    (folder / "good.bin.gz").write_bytes(gzip.compress(data))
    (folder / "cut.bin").write_bytes(data[: len(data) - 50])
    (folder / "junk.bin").write_bytes(b"no particles here\n" * 4)
    return {name: str(folder / f"{name}.bin") for name in ("good", "cut", "junk")} | {
        "gz": str(folder / "good.bin.gz")
    }


def one_run(i: int, files: dict[str, str], folder: Path) -> None:
    """Run number `i` of the mix: which inputs, and whether results are saved, go by `i`."""
    mixes = [["good"], ["good", "cut"], ["junk", "cut"], ["gz", "junk"], ["good", "gz"]]
    chosen = [files[name] for name in mixes[i % len(mixes)]]
    try:
        result = vetch.run(chosen, Q, ["bulk"], jobs=1 + i % 2, progress=False)
    except vetch.RunError:
        return
    if i % 7 == 0:
        save_run(result, folder / f"out{i % 3}", quantities=Q, analyses=["bulk"], plots=False)


def soak(
    runs: int, folder: Path, *, warm_up: int | None = None, on_step: Callable[[int], None] | None = None
) -> dict[str, float]:
    """Run the mix `runs` times; the memory and descriptors after the warm-up (a tenth of the
    runs unless given) and at the end."""
    files = make_inputs(folder)
    warm_up = max(runs // 10, 1) if warm_up is None else warm_up
    figures: dict[str, float] = {}
    for i in range(runs):
        if i == warm_up:
            gc.collect()
            figures.update(rss_start=rss_bytes(), fd_start=open_descriptors())
        one_run(i, files, folder)
        if on_step is not None:
            on_step(i)
    gc.collect()
    figures.update(rss_end=rss_bytes(), fd_end=open_descriptors())
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--runs", type=int, default=10_000)
    args = parser.parse_args()
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vetch-soak-") as folder:

        def step(i: int) -> None:
            if (i + 1) % 1000 == 0:
                print(f"{i + 1} runs, {time.monotonic() - started:.0f} s", file=sys.stderr)

        figures = soak(args.runs, Path(folder), on_step=step)
    mib = 1 << 20
    print(
        f"{args.runs} runs in {time.monotonic() - started:.1f} s; resident memory "
        f"{figures['rss_start'] / mib:.1f} MiB after the warm-up, {figures['rss_end'] / mib:.1f} MiB "
        f"at the end; open descriptors {figures['fd_start']:.0f}, then {figures['fd_end']:.0f}"
    )
    print(f"RATIO soak_rss_growth={figures['rss_end'] / figures['rss_start']:.3f}")
    print(f"RATIO soak_fd_growth={figures['fd_end'] / figures['fd_start']:.3f}")


if __name__ == "__main__":
    main()
