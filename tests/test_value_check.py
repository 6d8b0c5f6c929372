"""The first particles' values are judged during the read, natively; the checks in Python say
what failed. Both must give the same verdict on the same particles, or a file would be read
that the checks refuse (or refused with no reason to give)."""

from __future__ import annotations

import gzip
import os
import threading
from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest
from conftest import Recorder, fblock, iblock, pblock, write_file

import _vetch
from vetch import _checks as checks
from vetch import _native
from vetch._checks import SAMPLE_PARTICLES, WINDOW_SLACK, check_values, value_check
from vetch._inputs import COMPRESSION_MAGIC
from vetch._pdg import SPECIES
from vetch._run import FileError, read_file
from vetch.quantities import STANDARD_QUANTITIES, record_dtype

Q = list(STANDARD_QUANTITIES)
CODES = np.array([211, -211, 111, 321, -321, 2212, 2112, -2212, 3122, 22])


def physical(quantities: list[str], n: int, seed: int = 1) -> np.ndarray:
    """n records on their mass shell, with known codes and their charges."""
    rng = np.random.default_rng(seed)
    records = np.zeros(n, record_dtype(quantities))
    codes = rng.choice(CODES, n)
    mass = np.array([SPECIES[int(c)].mass for c in codes])
    p = rng.normal(0.0, 0.7, (3, n))
    values = {
        "pdg": codes,
        "charge": np.array([SPECIES[int(c)].charge for c in codes]),
        "mass": mass,
        "px": p[0],
        "py": p[1],
        "pz": p[2],
        "p0": np.sqrt(mass**2 + (p**2).sum(axis=0)),
        "t": rng.uniform(0, 20, n),
        # No spectators (ncoll 0): the codes of some are changed below.
        "ncoll": rng.integers(1, 40, n),
    }
    for name in records.dtype.names or ():
        if name in values:
            records[name] = values[name]
    return records


def scalar_check(quantities: list[str]) -> _native.ValueCheck:
    """The same check as `value_check` gives, with its one-record-at-a-time loop only."""
    codes, charges = checks.known_codes()
    return _native.ValueCheck(
        quantities,
        sample_particles=SAMPLE_PARTICLES,
        window_slack=WINDOW_SLACK,
        pass_share=checks.PASS_SHARE,
        mass_shell_tolerance=checks.MASS_SHELL_TOLERANCE,
        max_abs_charge=checks.MAX_ABS_CHARGE,
        known_codes=codes.tolist(),
        known_charges=charges.tolist(),
        vector=False,
    )


def agree(records: np.ndarray, quantities: list[str]) -> bool:
    """The native verdict, after checking that the Python checks give the same and that the
    vector loop (where the processor has one) counts what the scalar loop counts."""
    check = value_check(quantities)
    assert check is not None
    counts = check.tally(records.tobytes())
    assert counts == scalar_check(quantities).tally(records.tobytes())
    assert counts["fits"] == (check_values(records, quantities) is None)
    return bool(counts["fits"])


def spoil(name: str, how: Callable[[np.ndarray], None], count: int) -> Callable[[np.ndarray], None]:
    def apply(records: np.ndarray) -> None:
        column = records[name].copy()
        how(column[:count])
        records[name] = column

    return apply


SHELL = ("mass", "p0", "px", "py", "pz")


def six_digits(values: np.ndarray) -> None:
    """Values as a writer with six significant digits gives them."""
    values[:] = [float(f"{x:.6g}") for x in values]


def both(*mutations: Callable[[np.ndarray], None]) -> Callable[[np.ndarray], None]:
    def apply(records: np.ndarray) -> None:
        for mutation in mutations:
            mutation(records)

    return apply


def set_to(value: float) -> Callable[[np.ndarray], None]:
    def apply(part: np.ndarray) -> None:
        part[:] = value

    return apply


# 2000 particles: at most 1 % (20) may fail the mass shell, charge-code and PDG-code checks.
VERDICTS = {
    "as-written": (None, True),
    "t-nan": (spoil("t", set_to(np.nan), 1), False),
    "pz-inf": (spoil("pz", set_to(np.inf), 1), False),
    "mass-off-20": (spoil("mass", lambda m: m.__iadd__(0.01), 20), True),
    "mass-off-21": (spoil("mass", lambda m: m.__iadd__(0.01), 21), False),
    "mass-nan-21": (spoil("mass", set_to(np.nan), 21), False),
    "p0-zero-21": (spoil("p0", set_to(0.0), 21), False),
    "charge-4": (spoil("charge", set_to(4), 1), False),
    "charge-within-range": (spoil("charge", set_to(-3), 1), True),
    "pdg-99-20": (spoil("pdg", set_to(99), 20), True),
    "pdg-99-21": (spoil("pdg", set_to(99), 21), False),
    "deuterons": (both(spoil("pdg", set_to(1000010020), 2000), spoil("charge", set_to(1), 2000)), True),
    "deuterons-neutral": (both(spoil("pdg", set_to(1000010020), 21), spoil("charge", set_to(0), 21)), False),
    # Antinuclei carry -Z: anti-deuterons with the charges of other species do not fit.
    "antideuterons": (both(spoil("pdg", set_to(-1000010020), 2000), spoil("charge", set_to(-1), 2000)), True),
    "antideuterons-charge-1": (
        both(spoil("pdg", set_to(-1000010020), 21), spoil("charge", set_to(1), 21)),
        False,
    ),
    "unknown-hadron-shape": (spoil("pdg", set_to(7777771), 2000), True),
    "pdg-zero": (spoil("pdg", set_to(0), 2000), False),
    "six-significant-digits": (both(*(spoil(name, six_digits, 2000) for name in SHELL)), True),
    # A nucleus (10LZZZAAAI) may carry its proton number: carbon-12 with charge 6.
    "carbon-nucleus": (both(spoil("pdg", set_to(1000060120), 1), spoil("charge", set_to(6), 1)), True),
    "carbon-with-charge-7": (both(spoil("pdg", set_to(1000060120), 1), spoil("charge", set_to(7), 1)), False),
}


@pytest.mark.parametrize(("mutation", "fits"), VERDICTS.values(), ids=VERDICTS.keys())
def test_verdicts_on_the_standard_list(mutation: Callable[[np.ndarray], None] | None, fits: bool) -> None:
    records = physical(Q, 2000)
    if mutation is not None:
        mutation(records)
    assert agree(records, Q) is fits


def test_charges_unlike_their_codes_count_against_known_codes_only() -> None:
    records = physical(Q, 2000)
    records["pdg"][:1000] = 7777771  # unknown: its charge is not compared
    charged = 1000 + np.flatnonzero(records["charge"][1000:] != 0)
    allowed = int(0.01 * 1000)  # of the 1000 known codes
    records["charge"][charged[:allowed]] *= -1
    assert agree(records, Q)
    records["charge"][charged[allowed]] *= -1
    assert not agree(records, Q)


@pytest.mark.parametrize(
    "quantities",
    [
        Q,
        [q for q in Q if q != "mass"],
        ["pdg", "charge"],
        ["px", "py", "pz"],
        ["ncoll", "charge", "pdg"],
        [*Q, "charge"],  # a name listed twice: its first field is judged
    ],
    ids=["standard", "no-mass", "codes", "momenta", "reordered", "twice"],
)
def test_random_spoilings_get_the_same_verdict(quantities: list[str]) -> None:
    rng = np.random.default_rng(7)
    verdicts = set()
    for trial in range(150):
        records = physical(quantities, int(rng.integers(1, 2500)), seed=trial)
        names = [n for n in records.dtype.names or () if n != "charge#1"]
        for _ in range(int(rng.integers(0, 4))):
            name = str(rng.choice(names))
            at = rng.integers(0, len(records), int(rng.integers(1, 40)))
            column = records[name].copy()
            if column.dtype.kind == "f":
                # Scaled near the mass-shell tolerance, or made non-finite now and then.
                column[at] *= 1 + rng.choice([-1, 1]) * rng.uniform(0, 2e-6, len(at))
                if rng.random() < 0.1:
                    column[at[0]] = rng.choice([np.nan, np.inf, -np.inf])
            else:
                column[at] = rng.choice(
                    [0, 4, -4, 99, 111, -2112, 1000020040, int(rng.integers(-(2**31), 2**31))]
                )
            records[name] = column
        if "charge#1" in (records.dtype.names or ()):
            records["charge#1"] = 77  # the second field of a repeated name is not judged
        verdicts.add(agree(records, quantities))
    assert verdicts == {True, False}


def test_an_empty_sample_fits() -> None:
    assert agree(np.zeros(0, record_dtype(Q)), Q)


# --- the particles judged in a file -------------------------------------------------------


def good_and_bad(n_good: int, n_bad: int) -> np.ndarray:
    records = physical(Q, n_good + n_bad)
    records["charge"][n_good:] = 5
    return records


def refused(path: str) -> bool:
    outcome = _native.read_plain(
        path,
        Q,
        _vetch.Accessor(),
        last_particle_block_per_event=False,
        cancel=None,
        value_check=value_check(Q),
        foreign_magic=COMPRESSION_MAGIC,
    )
    assert outcome is not None
    return bool(outcome.values_refused)


def test_particles_of_later_blocks_complete_the_sample(tmp_path: Path) -> None:
    records = good_and_bad(1500, 600)
    path = write_file(tmp_path, Q, pblock(0, records[:1500]), fblock(0), pblock(1, records[1500:]), fblock(1))
    assert refused(path)
    with pytest.raises(FileError, match=r"charge outside ±3 for 500 of 2000 particles"):
        read_file(path, Q)


def test_particles_after_the_sample_are_not_judged(tmp_path: Path) -> None:
    records = good_and_bad(SAMPLE_PARTICLES, 100)
    path = write_file(tmp_path, Q, pblock(0, records), fblock(0))
    assert not refused(path)
    read_file(path, Q)


@pytest.mark.parametrize(("slack", "judged"), [(-13, False), (200, True)])
def test_the_sample_ends_where_its_window_of_bytes_ends(tmp_path: Path, slack: int, judged: bool) -> None:
    # An interaction block fills the window up to `slack` bytes before its end: the particle
    # block after it is judged only when its records begin inside the window.
    size = record_dtype(Q).itemsize
    window = SAMPLE_PARTICLES * size + WINDOW_SLACK
    filler = (window - 37 - slack - 13) // size
    incoming = physical(Q, filler)
    path = write_file(tmp_path, Q, iblock(incoming, None), pblock(0, good_and_bad(0, 10)), fblock(0))
    assert refused(path) is judged
    if judged:
        with pytest.raises(FileError, match="charge outside"):
            read_file(path, Q)
    else:
        read_file(path, Q)


def fifo(tmp_path: Path) -> str:
    path = tmp_path / "pipe"
    os.mkfifo(path)
    return str(path)


def text_too_long(tmp_path: Path) -> str:
    path = tmp_path / "long.bin"
    path.write_bytes(b"VTCH\x07\x00\x01\x00\xff\x00\x00\x00abc")
    return str(path)


def compressed(tmp_path: Path) -> str:
    path = tmp_path / "x.bin.gz"
    path.write_bytes(gzip.compress(b"VTCH" + bytes(20)))
    return str(path)


def short(tmp_path: Path) -> str:
    path = tmp_path / "short.bin"
    path.write_bytes(b"VTCH\x07")
    return str(path)


@pytest.mark.parametrize(
    "make",
    [lambda p: str(p / "missing.bin"), lambda p: str(p), fifo, text_too_long, compressed, short],
    ids=["missing", "folder", "named-pipe", "text-too-long", "gzip", "short"],
)
def test_other_inputs_are_left_to_the_general_path_unread(
    tmp_path: Path, make: Callable[[Path], str]
) -> None:
    path = make(tmp_path)
    accessor = Recorder()
    result: list[object] = []
    # A named pipe must not even be opened: that would wait for a writer.
    reader = threading.Thread(
        target=lambda: result.append(
            _native.read_plain(
                path,
                Q,
                accessor,
                last_particle_block_per_event=False,
                cancel=None,
                value_check=None,
                foreign_magic=COMPRESSION_MAGIC,
            )
        ),
        daemon=True,
    )
    reader.start()
    reader.join(10)
    assert result == [None]
    assert accessor.calls == []


def test_a_plain_file_is_read_as_by_the_general_path(tmp_path: Path) -> None:
    path = write_file(tmp_path, Q, pblock(3, physical(Q, 5)), fblock(3), text="a header")
    plain, general = Recorder(), Recorder()
    common = {"last_particle_block_per_event": False, "cancel": None}
    outcome = _native.read_plain(
        path, Q, plain, value_check=value_check(Q), foreign_magic=COMPRESSION_MAGIC, **common
    )
    assert outcome is not None and outcome.end.stop == "complete" and not outcome.values_refused
    _native.read(path, Q, general, **common)
    assert plain.calls == general.calls == [("p", 3), ("f", 3)]


# --- charges from the particle tables, spectators, and the particle a refusal names ----------

#: Exotic hadrons and nuclei that the generator never writes, with the charges the tables give.
EXOTIC = {
    9000211: 1,  # a0(980)+
    -9000211: -1,
    9010221: 0,  # f0(980)
    100211: 1,  # pi(1300)+
    13122: 0,  # Lambda(1405)
    4122: 1,  # Lambda_c+
    1000060120: 6,  # carbon-12
    1000822080: 82,  # lead-208
    1000010020: 1,  # deuteron
    -1000020040: -2,  # anti-helium-4
    1010010030: 1,  # hypertriton
}


def with_codes(codes: dict[int, int], n: int = 2000) -> np.ndarray:
    """Records on their mass shell, each of the codes in turn with its charge (ncoll 1)."""
    records = physical(Q, n)
    pdg, charge = np.array(list(codes)), np.array(list(codes.values()))
    records["pdg"] = np.resize(pdg, n)
    records["charge"] = np.resize(charge, n)
    records["ncoll"] = 1
    return records


@pytest.mark.parametrize(
    ("change", "fits"),
    [
        ({}, True),
        ({9000211: -1}, False),  # a0(980)+ with the charge of its antiparticle
        ({4122: 0}, False),
        ({1000060120: 5}, False),  # a nucleus carries Z
        ({1000060120: 7}, False),
        ({-1000020040: 2}, False),
    ],
    ids=["as-in-the-tables", "a0-wrong", "lambda-c-wrong", "carbon-5", "carbon-7", "anti-helium-positive"],
)
def test_exotic_hadrons_and_nuclei_are_judged_by_the_tables(change: dict[int, int], fits: bool) -> None:
    assert agree(with_codes({**EXOTIC, **change}), Q) is fits


def test_the_known_codes_come_from_the_particle_tables() -> None:
    codes, charges = checks.known_codes()
    table = dict(zip(codes.tolist(), charges.tolist(), strict=True))
    assert list(codes) == sorted(codes) and len(codes) > 10 * len(SPECIES)
    assert {code: table.get(code) for code in (9000211, 4122, 1000010020, 211, -2212)} == {
        9000211: 1, 4122: 1, 1000010020: 1, 211: 1, -2212: -1,
    }  # fmt: skip
    assert not {1, 2, 2101} & set(table)  # quarks and diquarks: no charge in whole units


SPECTATOR_VERDICTS = {
    "nucleons": ([2212, 2112], True),
    "nuclei": ([1000060120, 2112], True),
    "a-pion": ([211, 2212], False),
    "lambdas": ([3122], False),
}


@pytest.mark.parametrize(("codes", "fits"), SPECTATOR_VERDICTS.values(), ids=SPECTATOR_VERDICTS.keys())
def test_particles_without_collisions_must_be_nucleons_or_nuclei(codes: list[int], fits: bool) -> None:
    records = physical(Q, 2000)
    spectators = slice(0, 400)
    pdg = np.resize(np.array(codes), 400)
    records["pdg"][spectators] = pdg
    records["charge"][spectators] = checks.code_charges(pdg)[1]
    records["ncoll"][spectators] = 0
    assert agree(records, Q) is fits
    # Without a count of collisions in the file (every particle with ncoll 0) there is nothing to judge.
    records["ncoll"] = 0
    assert agree(records, Q)


def test_a_refusal_names_the_first_particle_that_fails(tmp_path: Path) -> None:
    first, second = physical(Q, 30, seed=2), physical(Q, 30, seed=3)
    second["pdg"][16], second["charge"][16] = 211, 2
    path = write_file(tmp_path, Q, pblock(0, first), fblock(0), pblock(1, second), fblock(1), text="")
    size = record_dtype(Q).itemsize
    offset = 12 + (13 + 30 * size) + 18 + 13 + 16 * size
    with pytest.raises(FileError) as info:
        read_file(path, Q)
    assert info.value.reason == (
        "charge differs from the charge of the pdg code for 1 of 60 particles; "
        f"first at particle 17 of block 3 (offset {offset}): charge 2 does not match pdg 211 "
        "(pi+, charge +1); "
        "the quantity list does not match the file (order or names); check=False skips this check"
    )
    assert info.value.offset == offset
