"""Checks that a quantity list fits a file: by record size, and by the values it gives.

The file does not say which quantities its records hold. Two things tell a wrong list
from the right one: the blocks of a file written with another record size do not land
on the end of the file, and the values of a list with two quantities swapped break
physics that every particle obeys (p0² − p·p = mass², small charges, PDG codes).
"""

from __future__ import annotations

import functools
import itertools
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np

from . import _native
from .pdg import SPECIES
from .quantities import STANDARD_QUANTITIES, record_dtype

#: Record sizes tried when the given one does not fit: every size of 4-byte steps up to
#: that of all known quantities twice over.
CANDIDATE_RECORD_SIZES = tuple(range(0, 8 * 29 * 2 + 4, 4))

#: Particles whose values are checked: the first ones of the file, within the first
#: SAMPLE_PARTICLES records' bytes plus WINDOW_SLACK after the header.
SAMPLE_PARTICLES = 2000
WINDOW_SLACK = 64 << 10

#: Share of particles that must pass the mass-shell and PDG checks.
PASS_SHARE = 0.99
#: |p0² − p·p − mass²| relative to p0²: a writer that rounds every value to 6 significant
#: digits (up to 5e-6 of a value starting with 1) or to single precision stays within 2.5e-5; a
#: list that puts another quantity in one of these fields misses by far more.
MASS_SHELL_TOLERANCE = 5e-5
MAX_ABS_CHARGE = 3


def known_lists(extra: Sequence[tuple[str, Sequence[str]]] = ()) -> list[tuple[str, int]]:
    """(description, record size) of the quantity lists known by name."""
    lists = [(f"the standard {len(STANDARD_QUANTITIES)}-quantity list", STANDARD_QUANTITIES), *extra]
    return [(name, record_dtype(q).itemsize) for name, q in lists]


def fit_description(sizes: Sequence[int], extra: Sequence[tuple[str, Sequence[str]]] = ()) -> str:
    """'160-byte records (for example the standard 20-quantity list)' for the sizes that fit."""
    text = " or ".join(f"{s}-byte" for s in sizes) + " records"
    examples = [name for name, size in known_lists(extra) if size in sizes]
    if examples:
        text += f" (for example {' or '.join(examples)})"
    return text


def record_size_message(given: int, fits: Sequence[int]) -> str:
    return f"the quantity list gives {given}-byte records; this file's blocks fit {fit_description(fits)}"


# --- values -------------------------------------------------------------------------------


@dataclass(frozen=True)
class Failure:
    check: str  # what failed, e.g. "charge outside ±3 for 412 of 2000 particles"


Columns = dict[str, np.ndarray]
_Check = Callable[[Columns, int], str | None]


def _mass_shell(c: Columns, n: int) -> str | None:
    if not {"mass", "p0", "px", "py", "pz"} <= c.keys():
        return None
    p0, m = c["p0"], c["mass"]
    with np.errstate(all="ignore"):
        off = np.abs(p0 * p0 - c["px"] ** 2 - c["py"] ** 2 - c["pz"] ** 2 - m * m)
        ok = off <= MASS_SHELL_TOLERANCE * np.maximum(p0 * p0, 1e-12)
    bad = n - int(np.count_nonzero(ok))
    if bad > (1 - PASS_SHARE) * n:
        return f"p0² − p·p differs from mass² for {bad} of {n} particles"
    return None


def _charge(c: Columns, n: int) -> str | None:
    if "charge" not in c:
        return None
    limit = np.full(n, MAX_ABS_CHARGE, dtype=np.int64)
    if "pdg" in c:
        # A nucleus (10LZZZAAAI) may carry its proton number Z.
        pdg = c["pdg"].astype(np.int64)
        limit = np.maximum(limit, np.where(pdg >= 1_000_000_000, (pdg // 10_000) % 1_000, 0))
    bad = int(np.count_nonzero(np.abs(c["charge"].astype(np.int64)) > limit))
    if bad:
        return f"charge outside ±{MAX_ABS_CHARGE} for {bad} of {n} particles"
    if "pdg" in c:
        codes, charges = _KNOWN_CODES
        pdg = c["pdg"].astype(np.int64)
        at = np.minimum(np.searchsorted(codes, pdg), len(codes) - 1)
        known = codes[at] == pdg
        wrong = int(np.count_nonzero(known & (charges[at] != c["charge"])))
        n_known = int(np.count_nonzero(known))
        if n_known and wrong > (1 - PASS_SHARE) * n_known:
            return f"charge differs from the charge of the pdg code for {wrong} of {n_known} particles"
    return None


# The codes of known species, sorted, and their charges.
_KNOWN_CODES = (
    np.array(sorted(SPECIES), dtype=np.int64),
    np.array([SPECIES[code].charge for code in sorted(SPECIES)], dtype=np.int64),
)


def _is_known(pdg: np.ndarray) -> np.ndarray:
    """Which codes are those of known species (a lookup in the sorted codes: cheaper than
    `np.isin` for the few thousand codes of a check)."""
    codes = _KNOWN_CODES[0]
    at = np.minimum(np.searchsorted(codes, pdg), len(codes) - 1)
    result: np.ndarray = codes[at] == pdg
    return result


def well_formed_pdg(codes: np.ndarray) -> np.ndarray:
    """Codes that are known, or shaped like a particle, hadron or nucleus code."""
    a = np.abs(codes.astype(np.int64))
    known = _is_known(codes.astype(np.int64))
    elementary = ((a >= 1) & (a <= 8)) | ((a >= 11) & (a <= 18)) | ((a >= 21) & (a <= 25))
    # Hadrons: ...nq1 q2 q3 nJ, with 2J+1 (the last digit) at least 1 and quark digits set.
    hadron = (a >= 100) & (a % 10 > 0) & ((a // 10) % 10 > 0) & (a < 10_000_000)
    nucleus = (a >= 1_000_000_000) & (codes > 0)
    return known | elementary | hadron | nucleus


def _pdg(c: Columns, n: int) -> str | None:
    if "pdg" not in c:
        return None
    bad = n - int(np.count_nonzero(well_formed_pdg(c["pdg"])))
    if bad > (1 - PASS_SHARE) * n:
        return f"pdg is no particle code for {bad} of {n} particles"
    return None


def _finite(c: Columns, n: int) -> str | None:
    for name in ("t", "p0", "px", "py", "pz"):
        if name in c:
            bad = n - int(np.count_nonzero(np.isfinite(c[name])))
            if bad:
                return f"{name} is not finite for {bad} of {n} particles"
    return None


_CHECKS: tuple[_Check, ...] = (_finite, _mass_shell, _charge, _pdg)


def _failure(columns: Columns, n: int) -> str | None:
    for check in _CHECKS:
        if (failed := check(columns, n)) is not None:
            return failed
    return None


def check_values(records: np.ndarray, quantities: Sequence[str]) -> str | None:
    """None when the records' values fit the list, else what failed and what to suspect."""
    n = len(records)
    if n == 0:
        return None
    names = list(quantities)
    columns = _columns(records, names)
    failed = _failure(columns, n)
    if failed is None:
        return None
    swaps = []
    kinds = {name: records.dtype[name].kind for name in columns}
    for a, b in itertools.combinations(columns, 2):
        if kinds[a] != kinds[b]:
            continue
        swapped = dict(columns)
        swapped[a], swapped[b] = columns[b], columns[a]
        if _failure(swapped, n) is None:
            swaps.append(f"'{a}' and '{b}'")
    if swaps:
        return f"{failed}; {' or '.join(swaps[:3])} look swapped in the quantity list"
    return f"{failed}; the quantity list does not match the file (order or names)"


def _columns(records: np.ndarray, names: Sequence[str]) -> Columns:
    # `record_dtype` names the first field of a quantity listed twice by its plain name.
    return {name: np.asarray(records[name]) for name in dict.fromkeys(names)}


def first_particle_records(
    blocks: bytes, quantities: Sequence[str], limit: int = SAMPLE_PARTICLES
) -> np.ndarray:
    """The records of the first particle blocks that `blocks` (a file's bytes from its first
    block on) holds, up to `limit`."""
    dtype = record_dtype(quantities)
    size = dtype.itemsize
    chunks: list[np.ndarray] = []
    have, pos = 0, 0
    while have < limit and pos < len(blocks):
        tag = blocks[pos : pos + 1]
        if tag == b"p" and pos + 13 <= len(blocks):
            count = int.from_bytes(blocks[pos + 9 : pos + 13], "little")
            whole = (len(blocks) - pos - 13) // size if size else count
            chunks.append(np.frombuffer(blocks, dtype, min(count, whole, limit - have), pos + 13))
            have += len(chunks[-1])
            pos += 13 + count * size
        elif tag == b"i" and pos + 37 <= len(blocks):
            n_in = int.from_bytes(blocks[pos + 1 : pos + 5], "little", signed=True)
            n_out = int.from_bytes(blocks[pos + 5 : pos + 9], "little", signed=True)
            pos += 37 + (max(n_in, 0) + max(n_out, 0)) * size
        elif tag == b"f":
            pos += 18
        else:
            break
    return np.concatenate(chunks) if chunks else np.zeros(0, dtype)


def value_check(quantities: Sequence[str]) -> _native.ValueCheck | None:
    """The native form of these checks for one quantity list (None for an empty list): it
    judges the same particles as `first_particle_records` gives, during the read itself, and
    says only whether they fit; `check_values` says why not."""
    return _value_check(tuple(quantities)) if quantities else None


@functools.lru_cache(maxsize=64)
def _value_check(quantities: tuple[str, ...]) -> _native.ValueCheck:
    codes, charges = _KNOWN_CODES
    return _native.ValueCheck(
        quantities,
        sample_particles=SAMPLE_PARTICLES,
        window_slack=WINDOW_SLACK,
        pass_share=PASS_SHARE,
        mass_shell_tolerance=MASS_SHELL_TOLERANCE,
        max_abs_charge=MAX_ABS_CHARGE,
        known_codes=codes.tolist(),
        known_charges=charges.tolist(),
    )


def records_at(path: str, spans: Sequence[tuple[int, int]], quantities: Sequence[str]) -> np.ndarray:
    """The records of (file offset, count) spans of a file, one after the other."""
    dtype = record_dtype(quantities)
    parts = []
    with open(path, "rb") as f:
        for offset, count in spans:
            f.seek(offset)
            parts.append(np.frombuffer(f.read(count * dtype.itemsize), dtype))
    return np.concatenate(parts) if parts else np.zeros(0, dtype)
