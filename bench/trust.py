"""What reading a whole file or an error costs, and how fast compressed input is read.

    python bench/trust.py [--mb 100] [--reps 5]

1. check_vs_analyze: the checks made before a file is read (the walk over its block
   headers that seeks over the records, and the value checks of its first particles)
   against the read with "bulk" and "centrality" that follows them. Target < 2 %.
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
import numpy as np
import zstandard

import _vetch
from vetch import _native
from vetch.checks import SAMPLE_PARTICLES, check_values
from vetch.quantities import record_dtype
from vetch.run import read_file


def timed(contenders: dict[str, Callable[[], object]], reps: int) -> dict[str, float]:
    times: dict[str, list[float]] = {name: [] for name in contenders}
    for _ in range(reps):
        for name, fn in contenders.items():
            start = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}


def checks(path: str, quantities: list[str]) -> None:
    """What `vetch` does before it reads a regular file whose list fits."""
    dtype = record_dtype(quantities)
    scan = _native.scan(path, dtype.itemsize, SAMPLE_PARTICLES)
    parts = []
    with open(path, "rb") as f:
        for offset, count in scan.sample:
            f.seek(offset)
            parts.append(np.frombuffer(f.read(count * dtype.itemsize), dtype))
    assert scan.end.stop == "complete"
    assert check_values(np.concatenate(parts), quantities) is None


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
            "analyze (bulk + centrality, _vetch reader)": lambda: analyses_only(path, quantities),
            "vetch.read_file (checks + read)": lambda: read_file(path, quantities),
        },
        args.reps,
    )
    for name, value in t.items():
        print(f"  {name:45s} {value * 1e3:9.2f} ms")
    check_share = t["checks"] / t["analyze (bulk + centrality, _vetch reader)"]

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
    print(f"RATIO zstd_read_vs_plain={z['plain file'] / z['zstd file']:.3f}")
    print(f"RATIO zstd_read_vs_decompress={z['zstd decompression alone'] / z['zstd file']:.3f}")


if __name__ == "__main__":
    main()
