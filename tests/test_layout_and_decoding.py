"""Quantity lists, record layouts and the decoding of every structure of a file."""

from __future__ import annotations

import math
import struct
from pathlib import Path

import numpy as np
import pytest
from conftest import (
    Recorder,
    assert_arrays_equal,
    expected_arrays,
    fblock,
    iblock,
    particles,
    pblock,
    write_file,
)

import _vetch
from vetch.writer import header_bytes


def read_all(path: str, quantities: list[str]) -> Recorder:
    recorder = Recorder()
    _vetch.BinaryReader(path, quantities, recorder).read()
    return recorder


def read_failure(path: str, quantities: list[str]) -> tuple[Recorder, str]:
    recorder = Recorder()
    reader = _vetch.BinaryReader(path, quantities, recorder)
    with pytest.raises(RuntimeError) as excinfo:
        reader.read()
    return recorder, str(excinfo.value)


# --- quantity lists and layouts ------------------------------------------------------------


@pytest.mark.parametrize(
    "quantities",
    [
        ["t", "x", "pdg", "px"],
        ["pdg", "t"],  # the double at offset 4
        ["pdg", "px", "py", "pdg", "mass"],  # a name twice: the layout keeps the last one
        ["x", "x"],
        ["y", "y_rap", "Rap", "eta", "eta_s"],
        ["charge", "ncoll", "baryon_number", "strangeness", "perturbative_weight", "tau"],
    ],
)
def test_fields_are_packed_in_list_order(tmp_path: Path, quantities: list[str]) -> None:
    first, second = particles(quantities, 3), particles(quantities, 2, start=3)
    path = write_file(tmp_path, quantities, pblock(0, first), pblock(1, second), fblock(1))
    recorder = read_all(path, quantities)
    # Record i starts at i * record_size, and the next block starts right after the
    # last record: a wrong record size breaks the second block or the end block.
    assert recorder.calls == [("p", 0), ("p", 1), ("f", 1)]
    assert_arrays_equal(recorder.gather_block_arrays(recorder.blocks[0]), expected_arrays(quantities, first))
    assert_arrays_equal(recorder.gather_block_arrays(recorder.blocks[1]), expected_arrays(quantities, second))


def test_every_known_quantity_is_accepted_with_its_type(tmp_path: Path) -> None:
    from vetch.quantities import QUANTITY_TYPES

    quantities = list(QUANTITY_TYPES)
    assert len(quantities) == 29
    columns = particles(quantities, 2)
    recorder = read_all(write_file(tmp_path, quantities, pblock(5, columns)), quantities)
    assert_arrays_equal(
        recorder.gather_block_arrays(recorder.blocks[0]), expected_arrays(quantities, columns)
    )


@pytest.mark.parametrize(
    ("quantities", "unknown"),
    [
        (["rap"], "rap"),
        (["RAP"], "RAP"),
        (["t", "X"], "X"),
        (["x", "nonsense", "y"], "nonsense"),
        (["x", "first", "second"], "first"),
        (["px "], "px "),
        ([""], ""),
    ],
)
def test_unknown_quantity_names_the_first_unknown(
    tmp_path: Path, quantities: list[str], unknown: str
) -> None:
    path = write_file(tmp_path, ["t"])
    with pytest.raises(RuntimeError) as excinfo:
        _vetch.BinaryReader(path, quantities, _vetch.Accessor())
    assert str(excinfo.value) == "Unknown quantity: " + unknown


def test_empty_quantity_list_has_no_record_bytes(tmp_path: Path) -> None:
    # With record_size 0 no count implies any bytes, so the blocks follow each other
    # right after their fixed parts whatever the counts say.
    path = write_file(
        tmp_path,
        [],
        pblock(1, None, n_particles=5),
        iblock(None, None, n_in=3, n_out=7),
        fblock(1),
        pblock(2),
    )
    recorder = read_all(path, [])
    assert recorder.calls == [("p", 1), ("i", 3, 7), ("f", 1), ("p", 2)]
    assert recorder.gather_block_arrays(recorder.blocks[0]) == []
    assert recorder.gather_incoming_arrays(recorder.blocks[1]) == []


# --- the header ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("magic", "text"),
    [(b"VTCH", b""), (b"\x00\xff\x10A", b""), (b"abcd", b"a\x00b\xff" * 10)],
)
def test_header_is_skipped_by_its_length(tmp_path: Path, magic: bytes, text: bytes) -> None:
    path = write_file(tmp_path, ["t"], pblock(7, particles(["t"], 1)), magic=magic, word1=0xFFFF, text=text)
    assert read_all(path, ["t"]).calls == [("p", 7)]


def test_header_only_file_is_complete(tmp_path: Path) -> None:
    path = write_file(tmp_path, ["t"])
    assert Path(path).stat().st_size == 12
    assert read_all(path, ["t"]).calls == []


HEADER = header_bytes(b"VTCH", 3, 4, b"hello")


@pytest.mark.parametrize(
    ("length", "message"),
    [
        (0, "read_pod: failed"),  # empty file
        (3, "read_pod: failed"),  # magic cut short: the next read reports it
        (4, "read_pod: failed"),  # word1 missing
        (5, "read_pod: failed"),  # word1 cut
        (7, "read_pod: failed"),  # word2 cut
        (8, "read_pod: failed"),  # text length missing
        (11, "read_pod: failed"),  # text length cut
        (12, "read_chunk: failed"),  # text missing
        (16, "read_chunk: failed"),  # text cut
    ],
)
def test_cut_header(tmp_path: Path, length: int, message: str) -> None:
    path = tmp_path / "cut.bin"
    path.write_bytes(HEADER[:length])
    recorder, got = read_failure(str(path), ["t"])
    assert got == message
    assert recorder.calls == []


def test_header_text_longer_than_the_file_fails_before_reading(tmp_path: Path) -> None:
    path = tmp_path / "long_text.bin"
    path.write_bytes(struct.pack("<4sHHI", b"VTCH", 0, 0, 0xFFFFFFFF) + b"only a few bytes")
    assert read_failure(str(path), ["t"])[1] == "read_chunk: failed"


# --- blocks --------------------------------------------------------------------------------

Q = ["t", "x", "pdg", "px"]  # record_size 28


@pytest.mark.parametrize(
    ("block", "cut"),
    [
        (pblock(2, particles(Q, 3)), 1),  # last record cut
        (pblock(2, particles(Q, 3)), 84),  # every record missing
        (pblock(2, particles(Q, 3)), 90),  # fixed part cut
        (pblock(2, particles(Q, 3)), 96),  # only the tag
        (iblock(particles(Q, 2), particles(Q, 1)), 1),  # outgoing cut
        (iblock(particles(Q, 2), particles(Q, 1)), 28),  # outgoing missing
        (iblock(particles(Q, 2), particles(Q, 1)), 29),  # incoming cut
        (iblock(particles(Q, 2), particles(Q, 1)), 84),  # all records missing
        (iblock(particles(Q, 2), particles(Q, 1)), 100),  # fixed part cut
        (iblock(particles(Q, 2), particles(Q, 1)), 120),  # only the tag
        (fblock(2), 1),
        (fblock(2), 16),
        (fblock(2), 17),  # only the tag
    ],
)
def test_cut_block_fails_after_delivering_earlier_blocks(tmp_path: Path, block: object, cut: int) -> None:
    path = Path(write_file(tmp_path, Q, pblock(1, particles(Q, 2)), fblock(1), block))
    path.write_bytes(path.read_bytes()[:-cut])
    recorder, message = read_failure(str(path), Q)
    assert message == "read_chunk: failed"
    assert recorder.calls == [("p", 1), ("f", 1)]


@pytest.mark.parametrize(
    "block",
    [
        pblock(1, particles(Q, 1), n_particles=0xFFFFFFFF),
        pblock(1, particles(Q, 1), n_particles=4),
        iblock(particles(Q, 1), None, n_in=0x7FFFFFFF),
        iblock(None, particles(Q, 1), n_out=0x7FFFFFFF),
        # Either count alone fits what is left; both together do not.
        iblock(particles(Q, 2), particles(Q, 2), n_in=3, n_out=3),
    ],
)
def test_counts_promising_more_than_the_file_holds(tmp_path: Path, block: object) -> None:
    path = write_file(tmp_path, Q, block, fblock(9), fblock(10), fblock(11))
    recorder, message = read_failure(path, Q)
    assert message == "read_chunk: failed"
    assert recorder.calls == []


def test_empty_particle_block_is_twelve_bytes(tmp_path: Path) -> None:
    path = write_file(tmp_path, Q, pblock(3, None), pblock(4, particles(Q, 1)))
    assert Path(path).stat().st_size == 12 + 13 + 13 + 28
    recorder = read_all(path, Q)
    assert recorder.calls == [("p", 3), ("p", 4)]
    assert [len(a) for _, a in recorder.gather_block_arrays(recorder.blocks[0])] == [0, 0, 0, 0]


@pytest.mark.parametrize(("n_in", "n_out"), [(-3, 0), (0, -1), (-1, -2147483648), (-5, 2)])
def test_negative_interaction_counts_mean_no_records(tmp_path: Path, n_in: int, n_out: int) -> None:
    outgoing = particles(Q, max(n_out, 0))
    path = write_file(tmp_path, Q, iblock(None, outgoing, n_in=n_in, n_out=n_out), fblock(8))
    recorder = read_all(path, Q)
    assert recorder.calls == [("i", n_in, n_out), ("f", 8)]
    if n_out > 0:
        got = recorder.gather_outgoing_arrays(recorder.blocks[0])
        assert_arrays_equal(got, expected_arrays(Q, outgoing))


def test_interaction_fields(tmp_path: Path) -> None:
    incoming, outgoing = particles(Q, 2), particles(Q, 3, start=10)
    path = write_file(
        tmp_path, Q, iblock(incoming, outgoing, rho=0.125, sigma=-7.5e300, sigma_p=math.inf, process=-42)
    )
    recorder = read_all(path, Q)
    (block,) = recorder.blocks
    assert (block.n_in, block.n_out, block.process) == (2, 3, -42)
    assert (block.rho, block.sigma, block.sigma_p) == (0.125, -7.5e300, math.inf)
    assert_arrays_equal(recorder.gather_incoming_arrays(recorder.blocks[0]), expected_arrays(Q, incoming))
    assert_arrays_equal(recorder.gather_outgoing_arrays(recorder.blocks[0]), expected_arrays(Q, outgoing))


@pytest.mark.parametrize(
    ("raw", "particle_number", "end_number"),
    [
        (b"\xff\xff\xff\xff", -1, 4294967295),
        (b"\x00\x00\x00\x80", -2147483648, 2147483648),
        (b"\xff\xff\xff\x7f", 2147483647, 2147483647),
        (b"\x01\x02\x03\x04", 0x04030201, 0x04030201),
    ],
)
def test_event_number_signedness(tmp_path: Path, raw: bytes, particle_number: int, end_number: int) -> None:
    body = (
        b"p"
        + raw
        + b"\0\0\0\0"
        + struct.pack("<I", 0)
        + b"f"
        + raw
        + b"\0\0\0\0"
        + struct.pack("<dB", 1.5, 0)
    )
    path = write_file(tmp_path, Q, body)
    particle, end = read_all(path, Q).blocks
    assert particle.event_number == particle_number
    assert end.event_number == end_number


@pytest.mark.parametrize(("flag", "empty"), [(0, False), (1, True), (2, True), (255, True)])
def test_end_block_fields(tmp_path: Path, flag: int, empty: bool) -> None:
    path = write_file(tmp_path, Q, fblock(12, -3.75, flag, extra_word=b"\xff\xfe\xfd\xfc"))
    (block,) = read_all(path, Q).blocks
    assert block.empty is empty
    assert block.impact_parameter == -3.75
    assert block.event_number == 12


def test_extra_words_are_not_interpreted(tmp_path: Path) -> None:
    columns = particles(Q, 1)
    path = write_file(
        tmp_path, Q, pblock(1, columns, extra_word=b"pifx"), fblock(1, extra_word=b"ppp\xff"), pblock(2)
    )
    recorder = read_all(path, Q)
    assert recorder.calls == [("p", 1), ("f", 1), ("p", 2)]
    assert_arrays_equal(recorder.gather_block_arrays(recorder.blocks[0]), expected_arrays(Q, columns))


def test_unaligned_doubles_after_an_int(tmp_path: Path) -> None:
    quantities = ["pdg", "p0", "charge", "px"]  # doubles at offsets 4 and 16
    values = {
        "pdg": np.array([211, -2212], dtype=np.int32),
        "p0": np.array([0.1, -1e-310]),  # a subnormal survives a bitwise copy only
        "charge": np.array([1, -1], dtype=np.int32),
        "px": np.array([np.nextafter(1.0, 2.0), -0.0]),
    }
    recorder = read_all(write_file(tmp_path, quantities, pblock(0, values)), quantities)
    got = dict(recorder.gather_block_arrays(recorder.blocks[0]))
    for name, want in values.items():
        assert got[name].tobytes() == want.tobytes(), name
