"""What reading a whole file or an error costs, and how fast compressed input is read.

    python bench/trust.py [--mb 100] [--reps 5]

1. check_vs_analyze: the checks made before a file is read (its header and the value
   checks of its first particles) against the read with "bulk" and "centrality" that
   follows them. Target < 2 %. Where the walk over the blocks stops comes with the read;
   walk_vs_analyze is the walk over the block headers (seeking over the records) that
   `--keep-complete-events` and `vetch info` make, and that names the record size that fits
   a refused file. read_file_vs_analyze is the whole of `vetch.read_file` against the bare
   `_vetch` read.
2. zstd: `vetch.read_file` on a zstd copy of the file against the plain file, in MB/s of
   compressed and of uncompressed bytes, beside the rate at which the zstd library alone
   decompresses the same bytes: reading a zstd file is limited by decompression when
   zstd_read_vs_decompress is close to 1.

All contenders of a comparison run in this one process, interleaved, on files already in
the page cache; figures are medians. The last lines are one `RATIO name=value` each.
"""

from __future__ import annotations

import argparse
import statistics
import time
from collections.abc import Callable
from pathlib import Path

import data_gen
import zstandard

import _vetch
from vetch import _native
from vetch._checks import SAMPLE_PARTICLES, check_values, first_particle_records
from vetch._run import read_file
from vetch.quantities import record_dtype


def timed(contenders: dict[str, Callable[[], object]], reps: int) -> dict[str, float]:
    times: dict[str, list[float]] = {name: [] for name in contenders}
    for _ in range(reps):
        for name, fn in contenders.items():
            start = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}


def checks(path: str, quantities: list[str]) -> None:
    """What `vetch` does before it reads a regular file: the header, and the values of the
    first particles. (Where the walk stops comes with the read itself; the file's blocks are
    walked again only to name the record size that fits a file that was refused.)"""
    with open(path, "rb", buffering=0) as f:
        fixed = f.read(12)
        f.seek(12 + int.from_bytes(fixed[8:12], "little"))
        blocks = f.read(SAMPLE_PARTICLES * record_dtype(quantities).itemsize + (64 << 10))
    assert check_values(first_particle_records(blocks, quantities), quantities) is None


def scan(path: str, quantities: list[str]) -> None:
    """The walk over the blocks that `--keep-complete-events` and `vetch info` make first."""
    assert _native.scan(path, record_dtype(quantities).itemsize).end.stop == "complete"


def analyses_only(path: str, quantities: list[str]) -> None:
    accessor = _vetch.DispatchingAccessor()
    for name in ("bulk", "centrality"):
        accessor.register_analysis(_vetch.create_analysis(name))
    _vetch.BinaryReader(path, quantities, accessor).read()


def decompress_only(path: Path) -> None:
    with open(path, "rb") as f:
        reader = zstandard.ZstdDecompressor().stream_reader(f)
        while reader.read(1 << 20):
            pass


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=float, default=100, help="size of the event file (default 100 MB)")
    parser.add_argument("--reps", type=int, default=5, help="repetitions (default 5)")
    args = parser.parse_args()

    data = data_gen.event_file(args.mb, seed=1)
    path, quantities = str(data.path), list(data.quantities)
    size = data.path.stat().st_size
    packed = data.path.with_suffix(".bin.zst")
    if not packed.exists():
        with open(data.path, "rb") as src, open(packed, "wb") as dst:
            zstandard.ZstdCompressor(level=3).copy_stream(src, dst)
    packed_size = packed.stat().st_size
    for warm in (data.path, packed):
        warm.read_bytes()
    print(f"# {data.path.name}: {size / 1e6:.0f} MB; zstd level 3: {packed_size / 1e6:.0f} MB")

    t = timed(
        {
            "checks": lambda: checks(path, quantities),
            "walk over the block headers": lambda: scan(path, quantities),
            "analyze (bulk + centrality, _vetch reader)": lambda: analyses_only(path, quantities),
            "vetch.read_file (checks + read)": lambda: read_file(path, quantities),
        },
        args.reps,
    )
    for name, value in t.items():
        print(f"  {name:45s} {value * 1e3:9.2f} ms")
    analyze = t["analyze (bulk + centrality, _vetch reader)"]
    check_share = t["checks"] / analyze

    z = timed(
        {
            "plain file": lambda: read_file(path, quantities),
            "zstd file": lambda: read_file(packed, quantities),
            "zstd decompression alone": lambda: decompress_only(packed),
        },
        args.reps,
    )
    for name, value in z.items():
        rates = f"{size / value / 1e6:8.0f} MB/s uncompressed"
        if name != "plain file":
            rates += f", {packed_size / value / 1e6:6.0f} MB/s compressed"
        print(f"  {name:45s} {value * 1e3:9.2f} ms  {rates}")

    print(f"RATIO check_vs_analyze={check_share:.4f}")
    print(f"RATIO walk_vs_analyze={t['walk over the block headers'] / analyze:.4f}")
    print(f"RATIO read_file_vs_analyze={t['vetch.read_file (checks + read)'] / analyze:.3f}")
    print(f"RATIO zstd_read_vs_plain={z['plain file'] / z['zstd file']:.3f}")
    print(f"RATIO zstd_read_vs_decompress={z['zstd decompression alone'] / z['zstd file']:.3f}")


if __name__ == "__main__":
    main()
