"""The strongest hand-written rival of the native reader: numba-compiled walks over a
file's raw bytes, as someone fluent in numba would write them without vetch.

The file is mapped into memory (`mmap`, pages populated at once), so that no byte is copied
before the compiled code reads it; the walk follows the block tags from the header on:

* header: 4-byte magic, two 16-bit words, a 32-bit text length, the text;
* ``p``: event number (int32), 4 bytes, particle count (uint32), the records;
* ``i``: incoming and outgoing counts (int32, a negative one meaning none), rho, sigma,
  sigma_p (float64), process (int32), the incoming then the outgoing records;
* ``f``: event number (uint32), 4 bytes, impact parameter (float64), empty flag (uint8);
* any other byte ends the walk.

Records are packed (`vetch.quantities.record_dtype`); values are read with unaligned loads
(an LLVM intrinsic, as a C programmer would cast a pointer).

What is computed is what vetch's "bulk" and "centrality" give, with the arithmetic of their
exact native path: the C library's `log` (numba's `math.log` calls the same function of the
process), `sqrt`, and the fused multiply-add as an LLVM intrinsic (one rounding, as
`std::fma`). Every figure of both states is a count (integers held in float64, summed
exactly below 2^53), so the states equal vetch's bit for bit whatever the order of sums:
the benchmark checks that before it times anything. The columns are copied bit for bit.

Two builds of the analyses: one thread (`@njit(nogil=True)`, so two files can run on two
Python threads), and `parallel=True` with `prange` over chunks of particle blocks, each
chunk with its own histograms, summed at the end.
"""

from __future__ import annotations

import mmap
import os
import sys
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy_reference

from vetch.quantities import record_dtype

# numba looks for the coverage package, which bench/coverage.py (a benchmark, run from this
# folder) would stand in for: numba is imported without this folder on the path.
_saved_path = sys.path[:]
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != os.path.dirname(os.path.abspath(__file__))]
try:
    import numba
    from llvmlite import ir
    from numba import njit, prange, types
    from numba.extending import intrinsic
finally:
    sys.path[:] = _saved_path

# --- unaligned loads and the fused multiply-add, as LLVM intrinsics ---------------------------


def _loader(kind: Any, llvm_type: ir.Type) -> Any:
    @intrinsic
    def load(typingctx: Any, buf: Any, pos: Any) -> Any:
        def codegen(context: Any, builder: Any, signature: Any, args: Any) -> Any:
            array = context.make_array(signature.args[0])(context, builder, args[0])
            at = builder.gep(array.data, [args[1]])
            return builder.load(builder.bitcast(at, llvm_type.as_pointer()), align=1)

        return kind(buf, types.intp), codegen

    return load


load_f64 = _loader(types.float64, ir.DoubleType())
load_i32 = _loader(types.int32, ir.IntType(32))
load_u32 = _loader(types.uint32, ir.IntType(32))
load_u64 = _loader(types.uint64, ir.IntType(64))


@intrinsic
def fma(typingctx: Any, a: Any, b: Any, c: Any) -> Any:
    """a * b + c rounded once (`llvm.fma.f64`: one instruction on processors with FMA)."""

    def codegen(context: Any, builder: Any, signature: Any, args: Any) -> Any:
        return builder.fma(*args)

    return types.float64(types.float64, types.float64, types.float64), codegen


# --- the analyses ----------------------------------------------------------------------------

Y_MIN, Y_MAX, Y_BINS = -4.0, 4.0, 30
PT_MIN, PT_MAX, PT_BINS = 0.0, 3.0, 30
ETA_MIN, ETA_MAX, ETA_BINS = -6.0, 6.0, 120
CELLS = PT_BINS * Y_BINS
SPECIES = 256  # species slots per chunk; a file with more is read again with more
NEAR = 1 << 15  # codes in (-NEAR, NEAR) are looked up in a table, others searched


@njit(cache=True, nogil=True)
def _slot(code: int, table: np.ndarray, codes: np.ndarray, n_codes: np.ndarray) -> int:
    """The species slot of a code, made on first sight; -1 when the slots are full."""
    near = -NEAR < code < NEAR
    if near:
        s = table[code + NEAR]
        if s >= 0:
            return s
    else:
        for s in range(n_codes[0]):
            if codes[s] == code:
                return s
    s = n_codes[0]
    if s == len(codes):
        return -1
    codes[s] = code
    n_codes[0] = s + 1
    if near:
        table[code + NEAR] = s
    return s


@njit(cache=True, nogil=True)
def _particle_block(buf, pos, n, stride, off, table, codes, n_codes, counts, eta_counts, tally):  # type: ignore[no-untyped-def]
    """Bulk and centrality over one block's records; False when the species slots are full.
    off: p0, px, py, pz, pdg, charge, ncoll offsets in a record; tally: spectators, charged."""
    inv_dy = 1.0 / ((Y_MAX - Y_MIN) / Y_BINS)
    inv_dpt = 1.0 / ((PT_MAX - PT_MIN) / PT_BINS)
    dy = (Y_MAX - Y_MIN) / Y_BINS
    dpt = (PT_MAX - PT_MIN) / PT_BINS
    deta = (ETA_MAX - ETA_MIN) / ETA_BINS
    spectators = 0
    charged = 0
    for k in range(n):
        r = pos + k * stride
        px = load_f64(buf, r + off[1])
        py = load_f64(buf, r + off[2])
        pz = load_f64(buf, r + off[3])
        pdg = load_i32(buf, r + off[4])
        # centrality
        if (pdg == 2212 or pdg == 2112) and load_i32(buf, r + off[6]) == 0:
            spectators += 1
        if load_i32(buf, r + off[5]) != 0:
            charged += 1
            p = np.sqrt(fma(pz, pz, fma(px, px, py * py)))
            if p > abs(pz):
                eta = 0.5 * np.log((p + pz) / (p - pz))
                if eta >= ETA_MIN and eta < ETA_MAX:
                    eta_counts[min(int((eta - ETA_MIN) / deta), ETA_BINS - 1)] += 1.0
        # bulk
        e = load_f64(buf, r + off[0])
        if e <= abs(pz):
            continue
        y = 0.5 * np.log((e + pz) / (e - pz))
        sy = (y - Y_MIN) * inv_dy
        if not (sy > -1.0 and sy < Y_BINS):
            continue
        pt = np.sqrt(fma(px, px, py * py))
        spt = (pt - PT_MIN) * inv_dpt
        if not (spt > -1.0 and spt < PT_BINS):
            continue
        s = _slot(pdg, table, codes, n_codes)
        if s < 0:
            return False
        if pt >= PT_MIN and pt < PT_MAX and y >= Y_MIN and y < Y_MAX:
            ix = min(int((pt - PT_MIN) / dpt), PT_BINS - 1)
            iy = min(int((y - Y_MIN) / dy), Y_BINS - 1)
            counts[s, ix * Y_BINS + iy] += 1.0
    tally[0] += spectators
    tally[1] += charged
    return True


@njit(cache=True, nogil=True)
def _blocks(buf, start, stride):  # type: ignore[no-untyped-def]
    """Positions and counts of the particle blocks (after their 13-byte heads), and the
    counts of interaction and end blocks."""
    pos_list = np.empty(1024, np.int64)
    n_list = np.empty(1024, np.int64)
    n_p = 0
    n_i = 0
    n_f = 0
    pos = start
    size = len(buf)
    while pos < size:
        tag = buf[pos]
        if tag == 0x70:
            if n_p == len(pos_list):
                pos_list = np.concatenate((pos_list, np.empty(n_p, np.int64)))
                n_list = np.concatenate((n_list, np.empty(n_p, np.int64)))
            n = np.int64(load_u32(buf, pos + 9))
            pos_list[n_p] = pos + 13
            n_list[n_p] = n
            n_p += 1
            pos += 13 + n * stride
        elif tag == 0x69:
            n_in = max(np.int64(load_i32(buf, pos + 1)), 0)
            n_out = max(np.int64(load_i32(buf, pos + 5)), 0)
            n_i += 1
            pos += 37 + (n_in + n_out) * stride
        elif tag == 0x66:
            n_f += 1
            pos += 18
        else:
            break
    return pos_list[:n_p], n_list[:n_p], n_i, n_f


@njit(cache=True, nogil=True)
def analyses_1core(buf, start, stride, off, species):  # type: ignore[no-untyped-def]
    """Both analyses in one pass over the file: (codes, counts, n_events, eta counts,
    [spectators, charged]); n_events is -1 when the species slots ran out."""
    table = np.full(2 * NEAR, -1, np.int32)
    codes = np.empty(species, np.int64)
    n_codes = np.zeros(1, np.int64)
    counts = np.zeros((species, CELLS))
    eta_counts = np.zeros(ETA_BINS)
    tally = np.zeros(2, np.int64)
    n_events = 0
    pos = start
    size = len(buf)
    while pos < size:
        tag = buf[pos]
        if tag == 0x70:
            n = np.int64(load_u32(buf, pos + 9))
            n_events += 1
            if not _particle_block(buf, pos + 13, n, stride, off, table, codes, n_codes, counts, eta_counts, tally):
                n_events = -1
                break
            pos += 13 + n * stride
        elif tag == 0x69:
            n_in = max(np.int64(load_i32(buf, pos + 1)), 0)
            n_out = max(np.int64(load_i32(buf, pos + 5)), 0)
            pos += 37 + (n_in + n_out) * stride
        elif tag == 0x66:
            pos += 18
        else:
            break
    return codes[: n_codes[0]], counts[: n_codes[0]], n_events, eta_counts, tally


@njit(cache=True, nogil=True, parallel=True)
def analyses_prange(buf, start, stride, off, species, chunks):  # type: ignore[no-untyped-def]
    """As analyses_1core, with the particle blocks cut into `chunks` runs of about equal
    particle counts, read in parallel, each into its own histograms: (codes and counts per
    chunk, species per chunk, n_events, eta counts and tallies per chunk)."""
    positions, ns, _, _ = _blocks(buf, start, stride)
    bounds = np.searchsorted(np.cumsum(ns), np.linspace(0, ns.sum(), chunks + 1)[1:-1])
    edges = np.concatenate((np.zeros(1, np.int64), bounds.astype(np.int64), np.full(1, len(ns), np.int64)))
    codes = np.empty((chunks, species), np.int64)
    n_codes = np.zeros((chunks, 1), np.int64)
    counts = np.zeros((chunks, species, CELLS))
    eta_counts = np.zeros((chunks, ETA_BINS))
    tally = np.zeros((chunks, 2), np.int64)
    full = np.zeros(chunks, np.bool_)
    for c in prange(chunks):
        table = np.full(2 * NEAR, -1, np.int32)
        for b in range(edges[c], edges[c + 1]):
            fits = _particle_block(
                buf, positions[b], ns[b], stride, off, table, codes[c], n_codes[c], counts[c],
                eta_counts[c], tally[c],
            )  # fmt: skip
            if not fits:
                full[c] = True
                break
    n_events = -1 if full.any() else len(ns)
    return codes, n_codes[:, 0], counts, n_events, eta_counts, tally


def _offsets(quantities: Sequence[str], names: Sequence[str]) -> np.ndarray:
    dtype = record_dtype(quantities)
    keys = dict(zip(quantities, dtype.names or (), strict=True))  # a name listed twice: its last field
    return np.array([dtype.fields[keys[name]][1] for name in names], dtype=np.int64)  # type: ignore[index]


def mapped(path: str | os.PathLike[str]) -> tuple[np.ndarray, int]:
    """The file's bytes as a read-only array over a populated mapping, and where its blocks
    start. The mapping goes with the last reference to the array."""
    with open(path, "rb") as f:
        m = mmap.mmap(f.fileno(), 0, flags=mmap.MAP_SHARED | mmap.MAP_POPULATE, prot=mmap.PROT_READ)
    buf = np.frombuffer(m, dtype=np.uint8)
    return buf, 12 + int(buf[8:12].view("<u4")[0])


ANALYSIS_FIELDS = ("p0", "px", "py", "pz", "pdg", "charge", "ncoll")


def analyses(path: Any, quantities: Sequence[str], threads: int = 1) -> tuple[dict[str, Any], dict[str, Any]]:
    """The state dicts of "bulk" and "centrality" (as `to_state_dict` gives them) of one file:
    on this thread (`threads=1`), or with prange over `threads` chunks of blocks per thread."""
    off = _offsets(quantities, ANALYSIS_FIELDS)
    stride = record_dtype(quantities).itemsize
    species = SPECIES
    while True:
        buf, start = mapped(path)
        if threads == 1:
            codes, counts, n_events, eta, tally = analyses_1core(buf, start, stride, off, species)
            per_chunk = [(codes, counts)]
        else:
            numba.set_num_threads(threads)
            codes, n_codes, counts, n_events, eta, tally = analyses_prange(
                buf, start, stride, off, species, 4 * threads
            )
            per_chunk = [(codes[c, : n_codes[c]], counts[c, : n_codes[c]]) for c in range(len(n_codes))]
            eta, tally = eta.sum(axis=0), tally.sum(axis=0)
        del buf
        if n_events >= 0:
            break
        species *= 8
    spectra: dict[int, np.ndarray] = {}
    for codes, counts in per_chunk:
        for code, row in zip(codes.tolist(), counts, strict=True):
            spectra[code] = spectra[code] + row if code in spectra else row
    return _bulk_state(n_events, spectra), _centrality_state(n_events, eta, tally)


def _bulk_state(n_events: int, spectra: dict[int, np.ndarray]) -> dict[str, Any]:
    x_edges = numpy_reference._fma_edges(PT_MIN, (PT_MAX - PT_MIN) / PT_BINS, PT_BINS)
    y_edges = numpy_reference._fma_edges(Y_MIN, (Y_MAX - Y_MIN) / Y_BINS, Y_BINS)
    return {
        "n_events": n_events,
        "meta": {
            "pt_edges": numpy_reference._linear_edges(PT_MIN, PT_MAX, PT_BINS),
            "y_edges": numpy_reference._linear_edges(Y_MIN, Y_MAX, Y_BINS),
        },
        "spectra": {
            code: {"x_edges": x_edges, "y_edges": y_edges, "counts": row.tolist(), "x_bins": PT_BINS, "y_bins": Y_BINS}
            for code, row in spectra.items()
        },
    }


def _centrality_state(n_events: int, eta: np.ndarray, tally: np.ndarray) -> dict[str, Any]:
    return {
        "n_events": n_events,
        "n_spectators": int(tally[0]),
        "n_charged_total": int(tally[1]),
        "dNch_deta": {"counts": eta},
        "meta": {"eta_edges": numpy_reference._linear_edges(ETA_MIN, ETA_MAX, ETA_BINS)},
    }


# --- columns ---------------------------------------------------------------------------------


@njit(cache=True, nogil=True)
def _grow(a, n):  # type: ignore[no-untyped-def]
    return a if n < len(a) else np.concatenate((a, np.empty(len(a), a.dtype)))


@njit(cache=True, nogil=True)
def particle_heads(buf, start, stride):  # type: ignore[no-untyped-def]
    """Per particle block: where its records start, its count, event number and closing end
    block (-1 if none); per end block: event number, impact parameter, empty flag."""
    at = np.empty(1024, np.int64)
    ns = np.empty(1024, np.int64)
    events = np.empty(1024, np.int32)
    closing = np.empty(1024, np.int64)
    end_event = np.empty(64, np.uint32)
    end_b = np.empty(64, np.float64)
    end_empty = np.empty(64, np.bool_)
    waiting = np.empty(64, np.int64)  # particle blocks still without their end block
    n_p = n_f = n_wait = 0
    pos = start
    size = len(buf)
    while pos < size:
        tag = buf[pos]
        if tag == 0x70:
            at, ns, events, closing = _grow(at, n_p), _grow(ns, n_p), _grow(events, n_p), _grow(closing, n_p)
            waiting = _grow(waiting, n_wait)
            n = np.int64(load_u32(buf, pos + 9))
            at[n_p], ns[n_p], events[n_p], closing[n_p] = pos + 13, n, load_i32(buf, pos + 1), -1
            waiting[n_wait] = n_p
            n_p += 1
            n_wait += 1
            pos += 13 + n * stride
        elif tag == 0x69:
            n_in = max(np.int64(load_i32(buf, pos + 1)), 0)
            n_out = max(np.int64(load_i32(buf, pos + 5)), 0)
            pos += 37 + (n_in + n_out) * stride
        elif tag == 0x66:
            end_event, end_b, end_empty = _grow(end_event, n_f), _grow(end_b, n_f), _grow(end_empty, n_f)
            event = load_u32(buf, pos + 1)
            end_event[n_f], end_b[n_f], end_empty[n_f] = event, load_f64(buf, pos + 9), buf[pos + 17] != 0
            kept = 0
            for w in range(n_wait):
                k = waiting[w]
                if np.uint32(events[k]) == event:
                    closing[k] = n_f
                else:
                    waiting[kept] = k
                    kept += 1
            n_wait = kept
            n_f += 1
            pos += 18
        else:
            break
    return (at[:n_p], ns[:n_p], events[:n_p], closing[:n_p], end_event[:n_f], end_b[:n_f], end_empty[:n_f])


@njit(cache=True, nogil=True)
def _copy_segment(buf, at, n, dest, stride, field_at, wide, row, out8, out4):  # type: ignore[no-untyped-def]
    for f in range(len(field_at)):
        o, r = field_at[f], row[f]
        if wide[f]:
            for k in range(n):
                out8[r, dest + k] = load_u64(buf, at + k * stride + o)
        else:
            for k in range(n):
                out4[r, dest + k] = load_u32(buf, at + k * stride + o)


@njit(cache=True, nogil=True)
def copy_records(buf, at, ns, dest, stride, field_at, wide, row, out8, out4):  # type: ignore[no-untyped-def]
    """Every field of the records of each segment (start, count) into its columns from dest."""
    for s in range(len(at)):
        _copy_segment(buf, at[s], ns[s], dest[s], stride, field_at, wide, row, out8, out4)


@njit(cache=True, nogil=True, parallel=True)
def copy_records_prange(buf, at, ns, dest, stride, field_at, wide, row, out8, out4):  # type: ignore[no-untyped-def]
    for s in prange(len(at)):
        _copy_segment(buf, at[s], ns[s], dest[s], stride, field_at, wide, row, out8, out4)


@njit(cache=True, nogil=True)
def interaction_heads(buf, start, stride):  # type: ignore[no-untyped-def]
    """Per interaction block: where its records start, n_in, n_out, rho, sigma, sigma_p, process."""
    at = np.empty(1024, np.int64)
    counts = np.empty((1024, 3), np.int32)  # n_in, n_out, process
    values = np.empty((1024, 3), np.float64)  # rho, sigma, sigma_p
    n_i = 0
    pos = start
    size = len(buf)
    while pos < size:
        tag = buf[pos]
        if tag == 0x69:
            if n_i == len(at):
                at = np.concatenate((at, np.empty(n_i, np.int64)))
                counts = np.concatenate((counts, np.empty((n_i, 3), np.int32)))
                values = np.concatenate((values, np.empty((n_i, 3), np.float64)))
            n_in, n_out = load_i32(buf, pos + 1), load_i32(buf, pos + 5)
            at[n_i] = pos + 37
            counts[n_i, 0], counts[n_i, 1], counts[n_i, 2] = n_in, n_out, load_i32(buf, pos + 33)
            values[n_i, 0] = load_f64(buf, pos + 9)
            values[n_i, 1] = load_f64(buf, pos + 17)
            values[n_i, 2] = load_f64(buf, pos + 25)
            n_i += 1
            pos += 37 + (max(np.int64(n_in), 0) + max(np.int64(n_out), 0)) * stride
        elif tag == 0x70:
            pos += 13 + np.int64(load_u32(buf, pos + 9)) * stride
        elif tag == 0x66:
            pos += 18
        else:
            break
    return at[:n_i], counts[:n_i], values[:n_i]


class _Fields:
    """Where each wanted field sits in a record and which row of the 8- or 4-byte block of
    columns it goes to."""

    def __init__(self, quantities: Sequence[str], fields: Sequence[str] | None) -> None:
        dtype = record_dtype(quantities)
        keys = dict(zip(quantities, dtype.names or (), strict=True))
        self.stride = dtype.itemsize
        self.names = list(dict.fromkeys(quantities if fields is None else fields))
        self.dtypes = [dtype[keys[name]] for name in self.names]
        self.field_at = np.array([dtype.fields[keys[n]][1] for n in self.names], dtype=np.int64)  # type: ignore[index]
        self.wide = np.array([t.itemsize == 8 for t in self.dtypes], dtype=np.bool_)
        self.row = np.zeros(len(self.names), dtype=np.int64)
        self.row[self.wide] = np.arange(self.wide.sum())
        self.row[~self.wide] = np.arange((~self.wide).sum())

    def copy(self, buf: np.ndarray, at: np.ndarray, ns: np.ndarray, threads: int) -> dict[str, np.ndarray]:
        dest = np.concatenate([[0], np.cumsum(ns)[:-1]]).astype(np.int64)
        total = int(ns.sum())
        out8 = np.empty((int(self.wide.sum()), total), np.uint64)
        out4 = np.empty((len(self.names) - len(out8), total), np.uint32)
        args = (buf, at, ns, dest, self.stride, self.field_at, self.wide, self.row, out8, out4)
        if threads == 1:
            copy_records(*args)
        else:
            numba.set_num_threads(threads)
            copy_records_prange(*args)
        return {
            name: (out8 if wide else out4)[r].view(t)
            for name, t, wide, r in zip(self.names, self.dtypes, self.wide, self.row, strict=True)
        }


def particle_columns(
    path: Any, quantities: Sequence[str], fields: Sequence[str] | None = None, threads: int = 1
) -> dict[str, np.ndarray]:
    """The columns `vetch.arrays(path, quantities, fields)` gives; the records are copied on
    this thread (`threads=1`) or with prange over blocks."""
    wanted = _Fields(quantities, fields)
    buf, start = mapped(path)
    at, ns, events, closing, end_event, end_b, end_empty = particle_heads(buf, start, wanted.stride)
    columns = wanted.copy(buf, at, ns, threads)
    return columns | {
        "block_event_number": events,
        "block_n_particles": ns.astype(np.uint32),
        "block_offsets": np.concatenate([[0], np.cumsum(ns)]).astype(np.int64),
        "block_end_index": closing,
        "end_event_number": end_event,
        "end_impact_parameter": end_b,
        "end_empty": end_empty,
    }


def interaction_columns(
    path: Any, quantities: Sequence[str], fields: Sequence[str] | None = None, threads: int = 1
) -> dict[str, np.ndarray]:
    """The columns `vetch.interactions(path, quantities, fields)` gives."""
    wanted = _Fields(quantities, fields)
    buf, start = mapped(path)
    at, counts, values = interaction_heads(buf, start, wanted.stride)
    n_in = np.maximum(counts[:, 0], 0).astype(np.int64)
    n_out = np.maximum(counts[:, 1], 0).astype(np.int64)
    incoming = wanted.copy(buf, at, n_in, threads)
    outgoing = wanted.copy(buf, at + n_in * wanted.stride, n_out, threads)
    columns = {
        "n_in": counts[:, 0].copy(),
        "n_out": counts[:, 1].copy(),
        "rho": values[:, 0].copy(),
        "sigma": values[:, 1].copy(),
        "sigma_p": values[:, 2].copy(),
        "process": counts[:, 2].copy(),
        "incoming_offsets": np.concatenate([[0], np.cumsum(n_in)]).astype(np.int64),
        "outgoing_offsets": np.concatenate([[0], np.cumsum(n_out)]).astype(np.int64),
    }
    columns |= {f"incoming_{name}": c for name, c in incoming.items()}
    return columns | {f"outgoing_{name}": c for name, c in outgoing.items()}


def warm_up() -> float:
    """Compiles (or loads from numba's cache) every kernel on a tiny file; the seconds it took."""
    import tempfile
    import time

    from vetch import generator
    from vetch.quantities import STANDARD_QUANTITIES

    start = time.perf_counter()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "tiny.bin")
        generator.generate(path, 2, seed=1, quantities=STANDARD_QUANTITIES, interactions_per_event=3)
        for threads in (1, 2):
            analyses(path, STANDARD_QUANTITIES, threads)
            particle_columns(path, STANDARD_QUANTITIES, threads=threads)
            interaction_columns(path, STANDARD_QUANTITIES, threads=threads)
    return time.perf_counter() - start
