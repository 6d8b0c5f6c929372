"""Benchmark inputs, generated once and cached under bench/data/.

Event files come from the package's own sample generator (thermal hadron mix, spectators
along the beam); the file of many small interaction blocks is assembled here with NumPy,
from particle records of such events, because writing a million blocks one call at a time
would take longer than reading them. Every file is reproducible from its seed, and its
name says how it was made, so a changed recipe never reuses a stale file.
"""

from __future__ import annotations

import os
import struct
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from vetch import generator
from vetch.quantities import STANDARD_QUANTITIES, record_dtype
from vetch.writer import ParticleFileWriter, header_bytes

DATA_DIR = Path(__file__).resolve().parent / "data"
RECIPE = 1  # bump when the content of a generated file changes

#: The quantities of the file of small interaction blocks: what an analysis of the
#: collision history reads, and small enough that per-block costs dominate.
INTERACTION_QUANTITIES: tuple[str, ...] = ("p0", "px", "py", "pz", "pdg", "charge", "ncoll")

_INTERACTION_FIXED = np.dtype(
    [("tag", "u1"), ("n_in", "<i4"), ("n_out", "<i4"), ("rho", "<f8"), ("sigma", "<f8"),
     ("sigma_p", "<f8"), ("process", "<i4")]
)  # fmt: skip
_END = struct.Struct("<cI4sdB")


@dataclass(frozen=True)
class DataFile:
    path: Path
    quantities: tuple[str, ...]

    @property
    def size(self) -> int:
        return self.path.stat().st_size


def event_file(size_mb: float, seed: int) -> DataFile:
    """A file of realistic events (3000 produced particles each on average, plus
    spectators) with the 20 standard quantities, of about `size_mb` megabytes."""
    quantities = tuple(STANDARD_QUANTITIES)
    path = DATA_DIR / f"events-r{RECIPE}-s{seed}-{size_mb:g}MB.bin"
    if not path.exists():
        events = generator.events_for_size(int(size_mb * 1e6), quantities=quantities)
        _write_atomically(path, lambda tmp: generator.generate(tmp, events, seed=seed, quantities=quantities))
    return DataFile(path, quantities)


def interaction_file(blocks: int, seed: int, per_event: int = 1000) -> DataFile:
    """`blocks` interaction blocks of 1 or 2 incoming and 1 to 3 outgoing particles,
    grouped into events of `per_event` interactions, each event closed by an end block."""
    quantities = INTERACTION_QUANTITIES
    path = DATA_DIR / f"interactions-r{RECIPE}-s{seed}-{blocks}.bin"
    if not path.exists():
        _write_atomically(path, lambda tmp: _write_interactions(tmp, blocks, seed, per_event))
    return DataFile(path, quantities)


def edge_file(seed: int = 7, particles: int = 200_000) -> DataFile:
    """Particles placed within a few ulps of the cuts and bin edges of the built-in
    analyses (transverse momentum, rapidity and pseudorapidity edges, the beam axis),
    where the last bit of every formula decides the count: a file to check the NumPy
    reference against, not to time."""
    quantities = INTERACTION_QUANTITIES
    path = DATA_DIR / f"edges-r{RECIPE}-s{seed}-{particles}.bin"
    if not path.exists():
        _write_atomically(path, lambda tmp: _write_edges(tmp, seed, particles, quantities))
    return DataFile(path, quantities)


def _write_edges(path: Path, seed: int, n: int, quantities: Sequence[str]) -> None:
    rng = np.random.default_rng(seed)
    ulps = lambda size: rng.integers(-4, 5, size) * 2.0**-52  # noqa: E731
    pt = np.abs(rng.integers(-2, 32, n)) * 0.1 * (1 + ulps(n))
    phi = rng.uniform(0, 2 * np.pi, n)
    px, py = pt * np.cos(phi), pt * np.sin(phi)
    along = rng.random(n) < 0.3
    px[along] = pt[along]
    py[along] = rng.choice([0.0, 1e-9, 3e-17], int(along.sum()))
    mass = 0.14
    # Rapidities on the edges of the bulk binning, pseudorapidities on those of the
    # centrality binning, each nudged by a few ulps.
    y = rng.integers(-1, 31, n) * (8 / 30) - 4 + rng.integers(-3, 4, n) * 1e-15
    mt = np.sqrt(mass * mass + px * px + py * py)
    pz, e = mt * np.sinh(y), mt * np.cosh(y)
    by_eta = rng.random(n) < 0.5
    eta = rng.integers(0, 121, n) * 0.1 - 6
    pt_eta = np.hypot(px, py)[by_eta]
    pz[by_eta] = pt_eta * np.sinh(eta[by_eta]) * (1 + ulps(int(by_eta.sum())))
    e[by_eta] = np.sqrt(mass * mass + pt_eta**2 + pz[by_eta] ** 2)
    axis = rng.random(n) < 0.02
    px[axis] = py[axis] = 0.0
    columns = {
        "p0": e, "px": px, "py": py, "pz": pz,
        "pdg": rng.choice(np.array([211, -211, 2212, 2112, 22, 3222], dtype=np.int32), n),
        "charge": rng.choice(np.array([0, 1, -1], dtype=np.int32), n),
        "ncoll": rng.integers(0, 2, n).astype(np.int32),
    }  # fmt: skip
    with ParticleFileWriter(path, quantities) as writer:
        for event, first in enumerate(range(0, n, 5000)):
            part = {k: v[first : first + 5000] for k, v in columns.items()}
            writer.particle_block(event, part)
            writer.end_block(event, impact_parameter=0.0)


def _write_atomically(path: Path, write: Callable[[Path], object]) -> None:
    DATA_DIR.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp")
    write(tmp)
    os.replace(tmp, path)


def _record_pool(seed: int, quantities: Sequence[str]) -> np.ndarray:
    """Particle records of a few generated events, to draw interaction partners from."""
    tmp = DATA_DIR / f"pool-{seed}.tmp"
    generator.generate(tmp, 8, seed=seed, quantities=quantities)
    try:
        return np.concatenate(list(particle_records(tmp, quantities)))
    finally:
        tmp.unlink()


def _write_interactions(path: Path, blocks: int, seed: int, per_event: int) -> None:
    dtype = record_dtype(INTERACTION_QUANTITIES)
    pool = _record_pool(seed, INTERACTION_QUANTITIES).view(np.uint8).reshape(-1, dtype.itemsize)
    rng = np.random.default_rng([seed, 1])
    with open(path, "wb") as out:
        out.write(header_bytes(b"VTCH", 7, 1, f"bench interactions seed={seed}"))
        event = 0
        for first in range(0, blocks, per_event):
            n = min(per_event, blocks - first)
            out.write(_interaction_event(rng, pool, n).tobytes())
            out.write(_END.pack(b"f", event, b"\0\0\0\0", float(rng.uniform(0, 8)), 0))
            event += 1


def _interaction_event(rng: np.random.Generator, pool: np.ndarray, n: int) -> np.ndarray:
    """The bytes of n consecutive interaction blocks, scattered into place at once."""
    record_size = pool.shape[1]
    fixed = np.zeros(n, dtype=_INTERACTION_FIXED)
    fixed["tag"] = ord("i")
    fixed["n_in"] = rng.integers(1, 3, n)
    fixed["n_out"] = rng.integers(1, 4, n)
    fixed["rho"] = rng.uniform(0.05, 1.0, n)
    fixed["sigma"] = rng.uniform(5.0, 40.0, n)
    fixed["sigma_p"] = fixed["sigma"] * rng.uniform(0.1, 1.0, n)
    fixed["process"] = rng.choice(np.array([1, 2, 3, 5, 41], dtype=np.int32), n)
    particles = (fixed["n_in"] + fixed["n_out"]).astype(np.int64)
    sizes = _INTERACTION_FIXED.itemsize + particles * record_size
    starts = np.concatenate([[0], np.cumsum(sizes)[:-1]])
    out = np.empty(int(sizes.sum()), dtype=np.uint8)
    head = starts[:, None] + np.arange(_INTERACTION_FIXED.itemsize)
    out[head] = fixed.view(np.uint8).reshape(n, -1)
    # Record k of block j starts after the fixed part, k records in.
    block_of = np.repeat(np.arange(n), particles)
    rank = np.arange(len(block_of)) - np.repeat(np.cumsum(particles) - particles, particles)
    record_starts = starts[block_of] + _INTERACTION_FIXED.itemsize + rank * record_size
    picks = rng.integers(0, len(pool), len(block_of))
    out[record_starts[:, None] + np.arange(record_size)] = pool[picks]
    return out


def particle_records(path: Path | str, quantities: Sequence[str]) -> Iterator[np.ndarray]:
    """The records of every particle block of a file, as structured arrays (a plain
    Python walk of the format, used to build inputs)."""
    dtype = record_dtype(quantities)
    with open(path, "rb") as f:
        data = f.read()
    (length,) = struct.unpack_from("<I", data, 8)
    pos = 12 + length
    while pos < len(data):
        tag = data[pos]
        pos += 1
        if tag == 0x70:
            (n,) = struct.unpack_from("<I", data, pos + 8)
            pos += 12
            yield np.frombuffer(data, dtype=dtype, count=n, offset=pos)
            pos += n * dtype.itemsize
        elif tag == 0x69:
            n_in, n_out = struct.unpack_from("<ii", data, pos)
            pos += 36 + (max(n_in, 0) + max(n_out, 0)) * dtype.itemsize
        elif tag == 0x66:
            pos += 17
        else:
            return
