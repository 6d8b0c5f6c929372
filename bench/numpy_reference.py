"""The "bulk" and "centrality" analyses written the NumPy way, as the yardstick of the
native ones: the blocks are walked in Python, each particle block is viewed with
`np.frombuffer` and a structured dtype, and the histograms are filled with `np.bincount`.

The arithmetic is the plain vectorised kind (NumPy's own logarithm, px*px + py*py), whose
results may differ from the native ones (the C library's logarithm, fused multiply-adds)
in the last bits. That matters only for a value within a hair of a cut or a bin edge, so
the few values that lie within a wide margin of one are recomputed the native way (the C
library's logarithm through `math.log`, an exact fused multiply-add) before they are
binned: the state dicts then equal the native ones, which the benchmark checks each run.
With `margin=math.inf` every value is recomputed the native way (slow, and exact without
relying on the margin): the tests compare the native states with both.
"""

from __future__ import annotations

import io
import math
import struct
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from fractions import Fraction
from typing import Any

import numpy as np

from vetch.quantities import record_dtype

_U32 = struct.Struct("<I")
_PARTICLE = struct.Struct("<i4sI")
_INTERACTION_COUNTS = struct.Struct("<ii")

# How close (in bins) to a bin edge or cut a value must lie to be recomputed the native way.
MARGIN = 1e-6

_SPLIT = 134217729.0  # 2**27 + 1, Veltkamp's splitting constant for binary64


def fma_square(a: np.ndarray, c: np.ndarray) -> np.ndarray:
    """Correctly rounded a*a + c for c >= 0 (as fma(a, a, c) computes it).

    a*a is split exactly into a rounded product and its error (Dekker); the three terms
    are then summed with the tail rounded to odd, which makes the last rounding exact
    (Boldo and Melquiond). Valid while a*a neither overflows nor underflows.
    """
    hi = a * a
    t = _SPLIT * a
    a_hi = t - (t - a)
    a_lo = a - a_hi
    lo = ((a_hi * a_hi - hi) + 2.0 * a_hi * a_lo) + a_lo * a_lo
    s = hi + c
    v = s - hi
    err = (hi - (s - v)) + (c - v)
    w = err + lo
    v = w - err
    tail = (err - (w - v)) + (lo - v)
    # Round w to odd: when it is inexact and even, the odd neighbour towards the exact
    # value is the one that round-to-odd gives.
    even = (w.view(np.int64) & 1) == 0
    fix = (tail != 0.0) & even
    if fix.any():
        w = w.copy()
        w[fix] = np.nextafter(w[fix], np.where(tail[fix] > 0.0, np.inf, -np.inf))
    return s + w


def _linear_edges(lower: float, upper: float, bins: int) -> list[float]:
    return [lower + ((upper - lower) * i) / bins for i in range(bins + 1)]


def _fma_edges(lower: float, width: float, bins: int) -> list[float]:
    # fma(i, width, lower), rounded once: exact rational arithmetic, then one rounding.
    return [float(Fraction(i) * Fraction(width) + Fraction(lower)) for i in range(bins + 1)]


def _bins(v: np.ndarray, lower: float, width: float, bins: int) -> np.ndarray:
    index = ((v - lower) / width).astype(np.int64)
    return np.minimum(index, bins - 1)


def _near_integer(g: np.ndarray, margin: np.ndarray | float) -> np.ndarray:
    return np.abs(g - np.rint(g)) < margin


def _settle(
    values: np.ndarray, g: np.ndarray, margin: float, exact: Callable[[np.ndarray], Any]
) -> np.ndarray:
    """Replaces the values whose position g (in bins) lies within `margin` of a bin edge
    or cut by their exact native value, `exact(indices)`."""
    at = np.flatnonzero(_near_integer(g, margin))
    if len(at):
        values = values.copy()
        values[at] = exact(at)
    return values


# One event's particles: a structured record array, or columns by name.
Block = np.ndarray | Mapping[str, np.ndarray]


class Bulk:
    """Identified-particle spectra in transverse momentum against rapidity."""

    y_min, y_max, y_bins = -4.0, 4.0, 30
    pt_min, pt_max, pt_bins = 0.0, 3.0, 30

    def __init__(self, margin: float = MARGIN) -> None:
        self.margin = margin
        self.n_events = 0
        self.inv_dy = 1.0 / ((self.y_max - self.y_min) / self.y_bins)
        self.inv_dpt = 1.0 / ((self.pt_max - self.pt_min) / self.pt_bins)
        self.dy = (self.y_max - self.y_min) / self.y_bins
        self.dpt = (self.pt_max - self.pt_min) / self.pt_bins
        self.cells = self.pt_bins * self.y_bins
        self.slots: dict[int, int] = {}
        self.counts = np.zeros((0,), dtype=np.float64)

    def block(self, rec: Block) -> None:
        self.n_events += 1
        e = rec["p0"]
        pz = rec["pz"]
        keep = np.flatnonzero(~(e <= np.abs(pz)))
        e, pz = e[keep], pz[keep]
        ratio = (e + pz) / (e - pz)
        y = 0.5 * np.log(ratio)
        y = _settle(
            y,
            (y - self.y_min) * self.inv_dy,
            self.margin,
            lambda at: 0.5 * np.array([math.log(r) for r in ratio[at]]),
        )
        sy = (y - self.y_min) * self.inv_dy
        quick = (sy > -1.0) & (sy < self.y_bins)
        keep, y = keep[quick], y[quick]
        px, py = rec["px"][keep], rec["py"][keep]
        pt = np.sqrt(px * px + py * py)
        pt = _settle(
            pt,
            (pt - self.pt_min) * self.inv_dpt,
            self.margin,
            lambda at: np.sqrt(fma_square(px[at], py[at] * py[at])),
        )
        spt = (pt - self.pt_min) * self.inv_dpt
        quick = (spt > -1.0) & (spt < self.pt_bins)
        keep, y, pt = keep[quick], y[quick], pt[quick]
        if len(keep) == 0:
            return
        pdg = rec["pdg"][keep]
        species, which = np.unique(pdg, return_inverse=True)
        slot = np.array([self._slot(int(code)) for code in species], dtype=np.int64)
        fill = (pt >= self.pt_min) & (pt < self.pt_max) & (y >= self.y_min) & (y < self.y_max)
        cell = _bins(pt[fill], self.pt_min, self.dpt, self.pt_bins) * self.y_bins + _bins(
            y[fill], self.y_min, self.dy, self.y_bins
        )
        index = slot[which[fill]] * self.cells + cell
        self.counts += np.bincount(index, minlength=len(self.counts))

    def _slot(self, code: int) -> int:
        slot = self.slots.get(code)
        if slot is None:
            slot = self.slots[code] = len(self.slots)
            self.counts = np.concatenate([self.counts, np.zeros(self.cells)])
        return slot

    def state(self) -> dict[str, Any]:
        x_edges = _fma_edges(self.pt_min, self.dpt, self.pt_bins)
        y_edges = _fma_edges(self.y_min, self.dy, self.y_bins)
        spectra = {
            code: {
                "x_edges": list(x_edges),
                "y_edges": list(y_edges),
                "counts": self.counts[slot * self.cells : (slot + 1) * self.cells].tolist(),
                "x_bins": self.pt_bins,
                "y_bins": self.y_bins,
            }
            for code, slot in self.slots.items()
        }
        return {
            "n_events": self.n_events,
            "meta": {
                "pt_edges": _linear_edges(self.pt_min, self.pt_max, self.pt_bins),
                "y_edges": _linear_edges(self.y_min, self.y_max, self.y_bins),
            },
            "spectra": spectra,
        }


class Centrality:
    """Spectator nucleons, charged multiplicity and charged dN/deta."""

    eta_min, eta_max, eta_bins = -6.0, 6.0, 120

    def __init__(self, margin: float = MARGIN) -> None:
        self.margin = margin
        self.n_events = 0
        self.n_spectators = 0
        self.n_charged_total = 0
        self.width = (self.eta_max - self.eta_min) / self.eta_bins
        self.counts = np.zeros(self.eta_bins)

    def block(self, rec: Block) -> None:
        self.n_events += 1
        pdg = rec["pdg"]
        nucleon = (pdg == 2212) | (pdg == 2112)
        self.n_spectators += int(np.count_nonzero(nucleon & (rec["ncoll"] == 0)))
        charged = np.flatnonzero(rec["charge"] != 0)
        self.n_charged_total += len(charged)
        px, py, pz = rec["px"][charged], rec["py"][charged], rec["pz"][charged]
        p = np.sqrt(pz * pz + (px * px + py * py))
        with np.errstate(divide="ignore", invalid="ignore"):
            gap = p - np.abs(pz)
            eta = 0.5 * np.log((p + pz) / (p - pz))
            # An error of an ulp in p grows by p / gap in eta.
            margin = self.margin + 1e-9 * p / gap
            doubt = (gap <= 1e-9 * p) | _near_integer((eta - self.eta_min) / self.width, margin)
        at = np.flatnonzero(doubt)
        if len(at):
            p[at] = np.sqrt(fma_square(pz[at], fma_square(px[at], py[at] * py[at])))
            eta[at] = [
                0.5 * math.log((a + b) / (a - b)) if a > abs(b) else math.nan
                for a, b in zip(p[at].tolist(), pz[at].tolist(), strict=False)
            ]
        eta = eta[~(p <= np.abs(pz))]
        eta = eta[(eta >= self.eta_min) & (eta < self.eta_max)]
        self.counts += np.bincount(
            _bins(eta, self.eta_min, self.width, self.eta_bins), minlength=self.eta_bins
        )

    def state(self) -> dict[str, Any]:
        return {
            "n_events": self.n_events,
            "n_spectators": self.n_spectators,
            "n_charged_total": self.n_charged_total,
            "dNch_deta": {"counts": self.counts.copy()},
            "meta": {"eta_edges": _linear_edges(self.eta_min, self.eta_max, self.eta_bins)},
        }


def states(blocks: Iterable[Block], margin: float = MARGIN) -> tuple[dict[str, Any], dict[str, Any]]:
    """Both analyses over particle blocks, one per event; returns their state dicts
    (bulk, centrality)."""
    bulk, centrality = Bulk(margin), Centrality(margin)
    for block in blocks:
        bulk.block(block)
        centrality.block(block)
    return bulk.state(), centrality.state()


def run(path: str, quantities: Sequence[str]) -> tuple[dict[str, Any], dict[str, Any]]:
    """Both analyses over one file; returns their state dicts (bulk, centrality)."""
    return states(_particle_blocks(path, quantities))


def _particle_blocks(path: str, quantities: Sequence[str]) -> Iterator[np.ndarray]:
    """Each particle block's records, viewed in one reused buffer."""
    dtype = record_dtype(quantities)
    record_size = dtype.itemsize
    buffer = bytearray(1 << 20)
    with io.BufferedReader(io.FileIO(path), 1 << 16) as f:
        head = f.read(12)
        f.seek(_U32.unpack_from(head, 8)[0], 1)
        while tag := f.read(1):
            if tag == b"p":
                n = _PARTICLE.unpack(f.read(12))[2]
                size = n * record_size
                if size > len(buffer):
                    buffer = bytearray(size)
                if f.readinto(memoryview(buffer)[:size]) != size:
                    raise RuntimeError("read_chunk: failed")
                yield np.frombuffer(buffer, dtype=dtype, count=n)
            elif tag == b"i":
                n_in, n_out = _INTERACTION_COUNTS.unpack_from(f.read(36))
                f.seek((max(n_in, 0) + max(n_out, 0)) * record_size, 1)
            elif tag == b"f":
                f.read(17)
            else:
                break


# --- columns by hand ----------------------------------------------------------------------
#
# What a user writes with NumPy alone to get a file's particles as columns: walk the block
# headers, view each block's records with `np.frombuffer` and a structured dtype, copy the
# wanted fields out, and join the pieces at the end. The yardstick of `vetch.arrays`, and the
# independent decoding its tests compare with.

_END = struct.Struct("<I4sdB")
_INTERACTION = struct.Struct("<iidddi")


def _field_keys(quantities: Sequence[str]) -> tuple[np.dtype, dict[str, str]]:
    """The record dtype and, per name, its field there: a name listed twice reads its last field."""
    dtype = record_dtype(quantities)
    return dtype, {name: key for name, key in zip(quantities, dtype.names or (), strict=True)}


def _join(parts: list[np.ndarray], dtype: Any) -> np.ndarray:
    return np.concatenate(parts) if parts else np.empty(0, dtype)


def _records(f: Any, n: int, dtype: np.dtype) -> np.ndarray:
    data = f.read(n * dtype.itemsize)
    if len(data) != n * dtype.itemsize:
        raise RuntimeError("the file ends inside a block")
    return np.frombuffer(data, dtype=dtype, count=n)


def _walk(path: str, on_block: Callable[[bytes, Any], None]) -> None:
    with open(path, "rb") as f:
        f.seek(_U32.unpack_from(f.read(12), 8)[0], 1)
        while (tag := f.read(1)) in (b"p", b"i", b"f"):
            on_block(tag, f)


def particle_columns(
    path: str, quantities: Sequence[str], fields: Sequence[str] | None = None
) -> dict[str, np.ndarray]:
    """The columns `vetch.arrays(..., library="np")` gives, decoded by hand."""
    dtype, keys = _field_keys(quantities)
    wanted = list(dict.fromkeys(quantities if fields is None else fields))
    parts: dict[str, list[np.ndarray]] = {name: [] for name in wanted}
    blocks: list[tuple[int, int]] = []
    ends: list[tuple[int, float, bool]] = []
    end_index: list[int] = []
    waiting: dict[int, list[int]] = {}

    def on_block(tag: bytes, f: Any) -> None:
        if tag == b"p":
            event, _, n = _PARTICLE.unpack(f.read(12))
            records = _records(f, n, dtype) if dtype.itemsize else None
            for name in wanted:
                assert records is not None
                parts[name].append(records[keys[name]].copy())
            waiting.setdefault(event & 0xFFFFFFFF, []).append(len(blocks))
            blocks.append((event, n))
            end_index.append(-1)
        elif tag == b"i":
            n_in, n_out = _INTERACTION_COUNTS.unpack_from(f.read(36))
            f.seek((max(n_in, 0) + max(n_out, 0)) * dtype.itemsize, 1)
        else:
            event, _, impact, empty = _END.unpack(f.read(17))
            for k in waiting.pop(event, []):
                end_index[k] = len(ends)
            ends.append((event, impact, empty != 0))

    _walk(path, on_block)
    counts = np.array([n for _, n in blocks], dtype=np.uint32)
    columns = {name: _join(parts[name], dtype[keys[name]]) for name in wanted}
    return columns | {
        "block_event_number": np.array([e for e, _ in blocks], dtype=np.int32),
        "block_n_particles": counts,
        "block_offsets": np.concatenate([[0], np.cumsum(counts, dtype=np.int64)]),
        "block_end_index": np.array(end_index, dtype=np.int64),
        "end_event_number": np.array([e for e, _, _ in ends], dtype=np.uint32),
        "end_impact_parameter": np.array([b for _, b, _ in ends], dtype=np.float64),
        "end_empty": np.array([x for _, _, x in ends], dtype=bool),
    }


def interaction_columns(
    path: str, quantities: Sequence[str], fields: Sequence[str] | None = None
) -> dict[str, np.ndarray]:
    """The columns `vetch.interactions(..., library="np")` gives, decoded by hand."""
    dtype, keys = _field_keys(quantities)
    wanted = list(dict.fromkeys(quantities if fields is None else fields))
    parts: dict[str, list[np.ndarray]] = {
        f"{d}_{name}": [] for d in ("incoming", "outgoing") for name in wanted
    }
    heads: list[tuple[Any, ...]] = []

    def on_block(tag: bytes, f: Any) -> None:
        if tag == b"i":
            head = _INTERACTION.unpack(f.read(36))
            heads.append(head)
            for direction, n in (("incoming", head[0]), ("outgoing", head[1])):
                records = _records(f, max(n, 0), dtype)
                for name in wanted:
                    parts[f"{direction}_{name}"].append(records[keys[name]].copy())
        elif tag == b"p":
            f.seek(_PARTICLE.unpack(f.read(12))[2] * dtype.itemsize, 1)
        else:
            f.read(17)

    _walk(path, on_block)
    columns: dict[str, np.ndarray] = {}
    for j, (name, kind) in enumerate(
        [("n_in", np.int32), ("n_out", np.int32), ("rho", np.float64), ("sigma", np.float64),
         ("sigma_p", np.float64), ("process", np.int32)]
    ):  # fmt: skip
        columns[name] = np.array([h[j] for h in heads], dtype=kind)
    for direction, counts in (("incoming", columns["n_in"]), ("outgoing", columns["n_out"])):
        columns[f"{direction}_offsets"] = np.concatenate(
            [[0], np.cumsum(np.maximum(counts, 0), dtype=np.int64)]
        )
    return columns | {key: _join(found, dtype[keys[key.split("_", 1)[1]]]) for key, found in parts.items()}
