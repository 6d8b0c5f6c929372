"""The strongest hand-written rival of the native reader: numba-compiled walks over a
file's raw bytes, as someone fluent in numba would write them without vetch.

How the bytes come in: the one-thread analyses either read the file through one reused
4 MiB buffer (`readinto`, the walk handed each buffer's whole blocks) or map it (`mmap`);
the benchmark times both and counts the faster. The prange analyses and the columns map
the file and walk it in one go. The walk follows the block tags from the header on:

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
Python threads), and `parallel=True` with `prange` over runs of particle blocks, each run
with its own histograms, summed at the end. The columns likewise: one thread, or prange over
blocks (each block's records go to their own place in the columns).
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
CHUNK = 4 << 20  # bytes read at a time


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
def _particle_block(buf, pos, n, stride, off, table, codes, n_codes, counts, eta_counts, tally):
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
def _complete_blocks(buf, pos, end, stride, at, ns):
    """The particle blocks wholly inside buf[pos:end]: where their records start and their
    counts (into at and ns, grown as needed). Returns (at, ns, how many, where the walk
    stopped, bytes the block there needs, True at a byte that is no tag)."""
    n_p = 0
    while pos < end:
        tag = buf[pos]
        if tag == 0x70:
            if pos + 13 > end:
                return at, ns, n_p, pos, 13, False
            n = np.int64(load_u32(buf, pos + 9))
            size = 13 + n * stride
            if pos + size > end:
                return at, ns, n_p, pos, size, False
            if n_p == len(at):
                at = np.concatenate((at, np.empty(n_p, np.int64)))
                ns = np.concatenate((ns, np.empty(n_p, np.int64)))
            at[n_p], ns[n_p] = pos + 13, n
            n_p += 1
        elif tag == 0x69:
            if pos + 37 > end:
                return at, ns, n_p, pos, 37, False
            size = (
                37
                + (max(np.int64(load_i32(buf, pos + 1)), 0) + max(np.int64(load_i32(buf, pos + 5)), 0))
                * stride
            )
            if pos + size > end:
                return at, ns, n_p, pos, size, False
        elif tag == 0x66:
            size = 18
            if pos + size > end:
                return at, ns, n_p, pos, size, False
        else:
            return at, ns, n_p, pos, 0, True
        pos += size
    return at, ns, n_p, pos, 0, False


@njit(cache=True, nogil=True)
def analyses_step(buf, pos, end, stride, off, table, codes, n_codes, counts, eta, tally, at, ns):
    """Both analyses over the whole blocks of buf[pos:end], on this thread, into the state
    arrays: (at, ns, blocks read, where it stopped, bytes needed there, at the end, slots
    sufficed)."""
    at, ns, n_p, pos, need, done = _complete_blocks(buf, pos, end, stride, at, ns)
    for b in range(n_p):
        if not _particle_block(buf, at[b], ns[b], stride, off, table, codes, n_codes, counts, eta, tally):
            return at, ns, n_p, pos, need, done, False
    return at, ns, n_p, pos, need, done, True


@njit(cache=True, nogil=True, parallel=True)
def analyses_step_prange(buf, pos, end, stride, off, tables, codes, n_codes, counts, eta, tally, at, ns):
    """As analyses_step, with the blocks cut into runs of about equal particle counts, one
    per state slot (the first axis of every state array), the runs read in parallel."""
    at, ns, n_p, pos, need, done = _complete_blocks(buf, pos, end, stride, at, ns)
    parts = len(tables)
    cut = np.searchsorted(np.cumsum(ns[:n_p]), np.arange(1, parts) * (ns[:n_p].sum() / parts))
    edges = np.zeros(parts + 1, np.int64)
    edges[1:parts] = cut
    edges[parts] = n_p
    fits = np.ones(parts, np.bool_)
    for c in prange(parts):
        for b in range(edges[c], edges[c + 1]):
            if not _particle_block(
                buf, at[b], ns[b], stride, off, tables[c], codes[c], n_codes[c], counts[c], eta[c], tally[c]
            ):
                fits[c] = False
                break
    return at, ns, n_p, pos, need, done, fits.all()


def stream(path: Any, step: Any, chunk: int = CHUNK) -> None:
    """Reads the file through one reused buffer of `chunk` bytes (more for a larger block),
    and hands the buffer to `step(buf, pos, end)` after each read; step walks the whole
    blocks of buf[pos:end] and returns where it stopped, the bytes the block there needs
    and whether that is the end. The rest is moved to the front before the next read."""
    buf = np.empty(chunk, np.uint8)
    with open(path, "rb", buffering=0) as f:
        end = f.readinto(buf)
        pos = 12 + int(buf[8:12].view("<u4")[0])
        while pos > end:  # a header text longer than the buffer
            f.seek(pos)
            pos, end = 0, f.readinto(buf)
        while True:
            pos, need, done = step(buf, pos, end)
            if done:
                return
            rest = end - pos
            if need > len(buf):
                bigger = np.empty(max(need, 2 * len(buf)), np.uint8)
                bigger[:rest] = buf[pos:end]
                buf = bigger
            elif rest:
                buf[:rest] = buf[pos:end]
            got = f.readinto(memoryview(buf)[rest:])
            if not got:
                return
            pos, end = 0, rest + got


def _offsets(quantities: Sequence[str], names: Sequence[str]) -> np.ndarray:
    dtype = record_dtype(quantities)
    keys = dict(zip(quantities, dtype.names or (), strict=True))  # a name listed twice: its last field
    return np.array([dtype.fields[keys[name]][1] for name in names], dtype=np.int64)


def mapped(path: str | os.PathLike[str], populate: bool = False) -> tuple[np.ndarray, int]:
    """The file's bytes as a read-only array over a mapping, and where its blocks start. The
    mapping goes with the last reference to the array. Pages are faulted in as the walk
    reaches them: as fast warm as populating the mapping at once (`MAP_POPULATE`), and
    faster cold, where the kernel's read-ahead (`MADV_SEQUENTIAL`) then overlaps the walk."""
    with open(path, "rb") as f:
        flags = mmap.MAP_SHARED | (mmap.MAP_POPULATE if populate else 0)
        m = mmap.mmap(f.fileno(), 0, flags=flags, prot=mmap.PROT_READ)
    if not populate:
        m.madvise(mmap.MADV_SEQUENTIAL)
    buf = np.frombuffer(m, dtype=np.uint8)
    return buf, 12 + int(buf[8:12].view("<u4")[0])


ANALYSIS_FIELDS = ("p0", "px", "py", "pz", "pdg", "charge", "ncoll")


def analyses(
    path: Any, quantities: Sequence[str], threads: int = 1, read: str = "stream"
) -> tuple[dict[str, Any], dict[str, Any]]:
    """The state dicts of "bulk" and "centrality" (as `to_state_dict` gives them) of one file:
    on this thread (`threads=1`), or with prange over runs of blocks on `threads` threads. On
    one thread the file is read through a reused buffer (`read="stream"`) or mapped whole
    (`"map"`); the prange build always maps it."""
    off = _offsets(quantities, ANALYSIS_FIELDS)
    stride = record_dtype(quantities).itemsize
    species = SPECIES
    parts = 1 if threads == 1 else 4 * threads  # more runs than threads: none waits for a slow one
    if threads > 1:
        numba.set_num_threads(threads)
    kernel = analyses_step if threads == 1 else analyses_step_prange
    while True:
        tables = np.full((parts, 2 * NEAR), -1, np.int32)
        codes = np.empty((parts, species), np.int64)
        n_codes = np.zeros((parts, 1), np.int64)
        counts = np.zeros((parts, species, CELLS))
        eta = np.zeros((parts, ETA_BINS))
        tally = np.zeros((parts, 2), np.int64)
        # The single-thread kernel takes slot 0's arrays.
        state = (tables, codes, n_codes, counts, eta, tally)
        if threads == 1:
            state = tuple(a[0] for a in state)
        blocks = np.empty(64, np.int64), np.empty(64, np.int64)
        n_events = 0
        fits = True

        def step(buf: np.ndarray, pos: int, end: int) -> tuple[int, int, bool]:
            nonlocal blocks, n_events, fits
            at, ns, n, pos, need, done, ok = kernel(buf, pos, end, stride, off, *state, *blocks)
            blocks, n_events = (at, ns), n_events + n
            fits = fits and ok
            return pos, need, done or not ok

        if threads == 1 and read == "stream":
            stream(path, step)
        else:
            # One parallel region over every block of the file: a region per buffer read
            # would make both threads meet after each read, which costs dearly on a busy
            # machine. So the file is mapped whole (pages populated in one call).
            buf, start = mapped(path, populate=threads > 1)
            step(buf, start, len(buf))
            del buf
        if fits:
            break
        species *= 8
    spectra: dict[int, np.ndarray] = {}
    for c in range(parts):
        for code, row in zip(codes[c, : n_codes[c, 0]].tolist(), counts[c], strict=False):
            spectra[code] = spectra[code] + row if code in spectra else row
    return _bulk_state(n_events, spectra), _centrality_state(n_events, eta.sum(axis=0), tally.sum(axis=0))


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
            code: {
                "x_edges": x_edges,
                "y_edges": y_edges,
                "counts": row.tolist(),
                "x_bins": PT_BINS,
                "y_bins": Y_BINS,
            }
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
def _grow(a, n):
    return a if n < len(a) else np.concatenate((a, np.empty(len(a), a.dtype)))


@njit(cache=True, nogil=True)
def particle_heads(buf, start, stride):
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
def _copy_segment(buf, at, n, dest, stride, field_at, wide, row, out8, out4):
    for f in range(len(field_at)):
        o, r = field_at[f], row[f]
        if wide[f]:
            for k in range(n):
                out8[r, dest + k] = load_u64(buf, at + k * stride + o)
        else:
            for k in range(n):
                out4[r, dest + k] = load_u32(buf, at + k * stride + o)


@njit(cache=True, nogil=True)
def copy_records(buf, at, ns, dest, stride, field_at, wide, row, out8, out4):
    """Every field of the records of each segment (start, count) into its columns from dest."""
    for s in range(len(at)):
        _copy_segment(buf, at[s], ns[s], dest[s], stride, field_at, wide, row, out8, out4)


@njit(cache=True, nogil=True, parallel=True)
def copy_records_prange(buf, at, ns, dest, stride, field_at, wide, row, out8, out4):
    for s in prange(len(at)):
        _copy_segment(buf, at[s], ns[s], dest[s], stride, field_at, wide, row, out8, out4)


@njit(cache=True, nogil=True)
def interaction_heads(buf, start, stride):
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
        self.field_at = np.array([dtype.fields[keys[n]][1] for n in self.names], dtype=np.int64)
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
