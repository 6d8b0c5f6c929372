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
from . import _pdg as pdg_names
from ._pdg import SPECIES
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
class Places:
    """Where judged particles lie in their file: each record's byte offset and, where known,
    the index of its block among the file's blocks and its index in that block."""

    offsets: np.ndarray
    blocks: np.ndarray | None = None
    indices: np.ndarray | None = None

    def describe(self, i: int) -> str:
        """'particle 17 of block 3 (offset 4242)', counted from 1 (blocks of every kind from
        the file's first block on)."""
        offset = int(self.offsets[i])
        if self.blocks is None or self.indices is None:
            return f"the particle at offset {offset}"
        return f"particle {int(self.indices[i]) + 1} of block {int(self.blocks[i]) + 1} (offset {offset})"


@dataclass(frozen=True)
class ValueFailure:
    """Why the first particles do not fit a quantity list, and where the first that fails lies."""

    message: str
    offset: int | None


@dataclass(frozen=True)
class _Found:
    text: str  # what failed, e.g. "charge outside ±3 for 412 of 2000 particles"
    bad: np.ndarray  # which particles fail
    detail: Callable[[int], str]  # what is wrong with particle i


Columns = dict[str, np.ndarray]
_Check = Callable[[Columns, int], _Found | None]


def _mass_shell(c: Columns, n: int) -> _Found | None:
    if not {"mass", "p0", "px", "py", "pz"} <= c.keys():
        return None
    p0, m = c["p0"], c["mass"]
    with np.errstate(all="ignore"):
        p2 = p0 * p0 - c["px"] ** 2 - c["py"] ** 2 - c["pz"] ** 2
        off = np.abs(p2 - m * m)
        ok = off <= MASS_SHELL_TOLERANCE * np.maximum(p0 * p0, 1e-12)
    bad = n - int(np.count_nonzero(ok))
    if bad > (1 - PASS_SHARE) * n:
        return _Found(
            f"p0² − p·p differs from mass² for {bad} of {n} particles",
            ~ok,
            lambda i: f"p0² − p·p is {p2[i]:.6g} but mass² is {m[i] * m[i]:.6g} (mass {m[i]:.6g})",
        )
    return None


def _charge(c: Columns, n: int) -> _Found | None:
    if "charge" not in c:
        return None
    charge = c["charge"].astype(np.int64)
    limit = np.full(n, MAX_ABS_CHARGE, dtype=np.int64)
    if "pdg" in c:
        # A nucleus (10LZZZAAAI) may carry its proton number Z.
        pdg = c["pdg"].astype(np.int64)
        limit = np.maximum(limit, np.where(pdg >= NUCLEUS, (pdg // 10_000) % 1_000, 0))
    outside = np.abs(charge) > limit
    if bad := int(np.count_nonzero(outside)):
        return _Found(
            f"charge outside ±{MAX_ABS_CHARGE} for {bad} of {n} particles",
            outside,
            lambda i: (
                f"charge {charge[i]} is outside ±{limit[i]}" + (f" (pdg {c['pdg'][i]})" if "pdg" in c else "")
            ),
        )
    if "pdg" in c:
        pdg = c["pdg"].astype(np.int64)
        known, code_charge = code_charges(pdg)
        unlike = known & (code_charge != charge)
        wrong = int(np.count_nonzero(unlike))
        n_known = int(np.count_nonzero(known))
        if n_known and wrong > (1 - PASS_SHARE) * n_known:
            return _Found(
                f"charge differs from the charge of the pdg code for {wrong} of {n_known} particles",
                unlike,
                lambda i: (
                    f"charge {charge[i]} does not match pdg {pdg[i]} "
                    f"({pdg_names.name(int(pdg[i]))}, charge {code_charge[i]:+d})"
                ),
            )
    return None


#: Codes from here on are nuclei (10LZZZAAAI): a nucleus carries its proton number Z.
NUCLEUS = 1_000_000_000


@functools.cache
def known_codes() -> tuple[np.ndarray, np.ndarray]:
    """The codes of known species, ascending, and their charges: the particle tables of the
    `particle` package (hadrons, exotic states, the nuclei it lists) with the generator's species.
    Codes of fractional charge (quarks, diquarks) are left out: no particle of a file is one."""
    charges = {code: s.charge for code, s in SPECIES.items()}
    for found in pdg_names.particle_class().all():
        three = found.three_charge
        if three is not None and three % 3 == 0:
            charges.setdefault(int(found.pdgid), int(three) // 3)
    codes = np.array(sorted(charges), dtype=np.int64)
    return codes, np.array([charges[int(code)] for code in codes], dtype=np.int64)


def code_charges(pdg: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Which codes have a known charge, and that charge: a known species' or a nucleus's ±Z (a
    lookup in the sorted codes: cheaper than `np.isin` for the few thousand codes of a check)."""
    codes, charges = known_codes()
    at = np.minimum(np.searchsorted(codes, pdg), len(codes) - 1)
    known = codes[at] == pdg
    z = (np.abs(pdg) // 10_000) % 1_000
    nucleus = ~known & (np.abs(pdg) >= NUCLEUS)
    charge = np.where(known, charges[at], np.where(nucleus, np.sign(pdg) * z, 0))
    return known | nucleus, charge


def _is_known(pdg: np.ndarray) -> np.ndarray:
    codes = known_codes()[0]
    at = np.minimum(np.searchsorted(codes, pdg), len(codes) - 1)
    result: np.ndarray = codes[at] == pdg
    return result


def well_formed_pdg(codes: np.ndarray) -> np.ndarray:
    """Codes that are known, or shaped like a particle, hadron or nucleus code."""
    a = np.abs(codes.astype(np.int64))
    # Known codes, nuclei and antinuclei (their charge is ±Z) among them.
    known = _is_known(codes.astype(np.int64)) | (a >= NUCLEUS)
    elementary = ((a >= 1) & (a <= 8)) | ((a >= 11) & (a <= 18)) | ((a >= 21) & (a <= 25))
    # Hadrons: ...nq1 q2 q3 nJ, with 2J+1 (the last digit) at least 1 and quark digits set.
    hadron = (a >= 100) & (a % 10 > 0) & ((a // 10) % 10 > 0) & (a < 10_000_000)
    nucleus = (a >= NUCLEUS) & (codes > 0)
    return known | elementary | hadron | nucleus


def _pdg(c: Columns, n: int) -> _Found | None:
    if "pdg" not in c:
        return None
    malformed = ~well_formed_pdg(c["pdg"])
    bad = int(np.count_nonzero(malformed))
    if bad > (1 - PASS_SHARE) * n:
        return _Found(
            f"pdg is no particle code for {bad} of {n} particles",
            malformed,
            lambda i: f"pdg {c['pdg'][i]} is no particle code",
        )
    return None


def _spectators(c: Columns, n: int) -> _Found | None:
    """Particles without collisions (ncoll 0) are spectators: nucleons of the colliding nuclei
    or nuclei. A list whose ncoll is another quantity gives ncoll 0 to produced particles; a
    file whose particles all have ncoll 0 counts no collisions, and is not judged."""
    if not {"ncoll", "pdg"} <= c.keys():
        return None
    pdg = c["pdg"].astype(np.int64)
    spectator = c["ncoll"] == 0
    zero = int(np.count_nonzero(spectator))
    unlike = spectator & ~((pdg == 2212) | (pdg == 2112) | (pdg >= NUCLEUS))
    bad = int(np.count_nonzero(unlike))
    if zero < n and bad > (1 - PASS_SHARE) * zero:
        return _Found(
            f"ncoll is 0 (no collision: a spectator) for {zero} particles, "
            f"{bad} of them no nucleon or nucleus",
            unlike,
            lambda i: f"ncoll 0 but pdg {pdg[i]} ({pdg_names.name(int(pdg[i]))}) is no nucleon or nucleus",
        )
    return None


def _finite(c: Columns, n: int) -> _Found | None:
    for name in ("t", "p0", "px", "py", "pz"):
        if name in c:
            finite = np.isfinite(c[name])
            bad = n - int(np.count_nonzero(finite))
            if bad:
                return _Found(
                    f"{name} is not finite for {bad} of {n} particles", ~finite, _value_of(name, c[name])
                )
    return None


def _value_of(name: str, column: np.ndarray) -> Callable[[int], str]:
    return lambda i: f"{name} is {column[i]}"


_CHECKS: tuple[_Check, ...] = (_finite, _mass_shell, _charge, _pdg, _spectators)


def _failure(columns: Columns, n: int) -> _Found | None:
    for check in _CHECKS:
        if (failed := check(columns, n)) is not None:
            return failed
    return None


def check_values(records: np.ndarray, quantities: Sequence[str], places: Places | None = None) -> str | None:
    """None when the records' values fit the list, else what failed and what to suspect."""
    failure = judge_values(records, quantities, places)
    return None if failure is None else failure.message


def judge_values(
    records: np.ndarray, quantities: Sequence[str], places: Places | None = None
) -> ValueFailure | None:
    """None when the records' values fit the list, else what failed, the first particle that
    fails (where `places` says where the records lie) and what to suspect."""
    n = len(records)
    if n == 0:
        return None
    names = list(quantities)
    columns = _columns(records, names)
    failed = _failure(columns, n)
    if failed is None:
        return None
    first = int(np.argmax(failed.bad))
    where = places.describe(first) if places is not None else f"particle {first + 1} of those judged"
    text = f"{failed.text}; first at {where}: {failed.detail(first)}"
    offset = None if places is None else int(places.offsets[first])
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
        return ValueFailure(f"{text}; {' or '.join(swaps[:3])} look swapped in the quantity list", offset)
    return ValueFailure(f"{text}; the quantity list does not match the file (order or names)", offset)


def _columns(records: np.ndarray, names: Sequence[str]) -> Columns:
    # `record_dtype` names the first field of a quantity listed twice by its plain name.
    return {name: np.asarray(records[name]) for name in dict.fromkeys(names)}


def first_particle_records(
    blocks: bytes, quantities: Sequence[str], limit: int = SAMPLE_PARTICLES
) -> np.ndarray:
    """The records of the first particle blocks that `blocks` (a file's bytes from its first
    block on) holds, up to `limit`."""
    return first_particle_sample(blocks, quantities, 0, limit)[0]


def first_particle_sample(
    blocks: bytes, quantities: Sequence[str], offset: int, limit: int = SAMPLE_PARTICLES
) -> tuple[np.ndarray, Places]:
    """`first_particle_records`, and where each record lies, for `blocks` that begin at file
    offset `offset`."""
    dtype = record_dtype(quantities)
    size = dtype.itemsize
    chunks: list[np.ndarray] = []
    starts: list[tuple[int, int, int]] = []  # (position of the first record, block, count)
    have, pos, block = 0, 0, 0
    while have < limit and pos < len(blocks):
        tag = blocks[pos : pos + 1]
        if tag == b"p" and pos + 13 <= len(blocks):
            count = int.from_bytes(blocks[pos + 9 : pos + 13], "little")
            whole = (len(blocks) - pos - 13) // size if size else count
            chunks.append(np.frombuffer(blocks, dtype, min(count, whole, limit - have), pos + 13))
            starts.append((pos + 13, block, len(chunks[-1])))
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
        block += 1
    if not chunks:
        empty = np.zeros(0, np.int64)
        return np.zeros(0, dtype), Places(empty, empty, empty)
    indices = np.concatenate([np.arange(count) for _, _, count in starts])
    firsts = np.concatenate([np.full(count, first) for first, _, count in starts])
    blocks_of = np.concatenate([np.full(count, b) for _, b, count in starts])
    return np.concatenate(chunks), Places(offset + firsts + indices * size, blocks_of, indices)


def value_check(quantities: Sequence[str]) -> _native.ValueCheck | None:
    """The native form of these checks for one quantity list (None for an empty list): it
    judges the same particles as `first_particle_records` gives, during the read itself, and
    says only whether they fit; `check_values` says why not."""
    return _value_check(tuple(quantities)) if quantities else None


@functools.lru_cache(maxsize=64)
def _value_check(quantities: tuple[str, ...]) -> _native.ValueCheck:
    # The codes are judged only where the list has them: a list without needs no table.
    codes, charges = known_codes() if "pdg" in quantities else (np.zeros(0, np.int64), np.zeros(0, np.int64))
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
    parts: list[np.ndarray] = []
    with open(path, "rb") as f:
        for offset, count in spans:
            f.seek(offset)
            parts.append(np.frombuffer(f.read(count * dtype.itemsize), dtype))
    return np.concatenate(parts) if parts else np.zeros(0, dtype)


def span_places(spans: Sequence[tuple[int, int]], quantities: Sequence[str]) -> Places:
    """Where the records of `records_at` lie: their offsets (their blocks are not counted)."""
    size = record_dtype(quantities).itemsize
    offsets = [np.arange(count, dtype=np.int64) * size + offset for offset, count in spans]
    return Places(np.concatenate(offsets) if offsets else np.zeros(0, np.int64))
