"""Reading ahead on a second thread changes nothing a reader's accessor can see.

Every file here is large enough to be read ahead (8 MiB and more); each is read
with read-ahead forced on ("always") and off, and the blocks delivered, their
bytes, and the error at the end must be the same: a file cut short or holding a
bad tag fails at the same block, however far ahead the second thread has read.
"""

from __future__ import annotations

import hashlib
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import _vetch
from vetch import _native
from vetch.writer import ParticleFileWriter

LAYOUT = ["t", "x", "y", "z", "mass", "p0", "px", "py", "pz", "pdg", "id", "charge", "ncoll"]
EVENTS = 48
PER_EVENT = 2600


class Digest(_vetch.Accessor):
    """Keeps what every block looked like: kind, numbers and a hash of its arrays."""

    def __init__(self) -> None:
        super().__init__()
        self.seen: list[tuple[Any, ...]] = []

    def on_particle_block(self, block: Any) -> None:
        arrays = self.gather_block_arrays_default(block)
        digest = hashlib.sha256()
        for _, array in arrays:
            digest.update(array.tobytes())
        self.seen.append(("p", block.event_number, len(arrays[0][1]), digest.hexdigest()))

    def on_end_block(self, block: Any) -> None:
        self.seen.append(("f", block.event_number))


@pytest.fixture(scope="module")
def big_file(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A file of about 11 MB: 48 particle blocks of 228 kB, each with an end block."""
    path = tmp_path_factory.mktemp("read_ahead") / "big.bin"
    rng = np.random.default_rng(5)
    with ParticleFileWriter(path, LAYOUT) as writer:
        for number in range(EVENTS):
            columns = {name: rng.normal(size=PER_EVENT) for name in LAYOUT}
            for name in ("pdg", "id", "charge", "ncoll"):
                columns[name] = rng.integers(-3, 3, PER_EVENT).astype(np.int32)
            writer.particle_block(number, columns)
            writer.end_block(number, impact_parameter=0.25 * number)
    assert path.stat().st_size > 10 << 20
    return path


@pytest.fixture
def restore_mode() -> Iterator[None]:
    yield
    _native.set_read_ahead_mode("auto")


def read_with(mode: str, path: Path) -> tuple[list[tuple[Any, ...]], str | None]:
    _native.set_read_ahead_mode(mode)
    digest = Digest()
    error = None
    try:
        _vetch.BinaryReader(str(path), LAYOUT, digest).read()
    except RuntimeError as exc:
        error = str(exc)
    return digest.seen, error


def block_starts(data: bytes) -> list[tuple[int, str]]:
    """Where each block starts, and its tag, walking from the header."""
    record = 9 * 8 + 4 * 4
    position = 12 + int.from_bytes(data[8:12], "little")
    starts = []
    while position < len(data):
        tag = chr(data[position])
        starts.append((position, tag))
        if tag == "p":
            position += 13 + int.from_bytes(data[position + 9 : position + 13], "little") * record
        else:
            position += 18
    return starts


def damaged(path: Path, tmp_path: Path, how: str) -> Path:
    data = bytearray(path.read_bytes())
    after, particle = {
        "cut in the last block": (len(data), "p"),
        "cut at a chunk boundary": (9 << 20, "p"),
        "particle count past the end after one megabyte": (1 << 20, "p"),
        "bad tag after six megabytes": (6 << 20, "p"),
    }[how]
    position = (
        next(p for p, tag in block_starts(data) if p >= after and tag == particle) if after < len(data) else 0
    )
    if how == "cut in the last block":
        data = data[: len(data) - 100_000]
    elif how == "cut at a chunk boundary":
        data = data[: 9 << 20]
    elif how.startswith("particle count"):
        data[position + 9 : position + 13] = (2**31 - 1).to_bytes(4, "little")
    else:
        data[position] = ord("?")
    out = tmp_path / "damaged.bin"
    out.write_bytes(bytes(data))
    assert len(out.read_bytes()) >= 8 << 20
    return out


@pytest.mark.usefixtures("restore_mode")
@pytest.mark.parametrize(
    "how",
    [
        "intact",
        "cut in the last block",
        "particle count past the end after one megabyte",
        "cut at a chunk boundary",
        "bad tag after six megabytes",
    ],
)
def test_read_ahead_delivers_the_same_blocks_and_errors(big_file: Path, tmp_path: Path, how: str) -> None:
    path = big_file if how == "intact" else damaged(big_file, tmp_path, how)
    direct = read_with("off", path)
    ahead = read_with("always", path)
    assert ahead == direct
    seen, error = direct
    if how == "intact":
        assert error is None and len(seen) == 2 * EVENTS
    else:
        assert error == (None if how.startswith("bad tag") else "read_chunk: failed")
        assert 0 < len(seen) < 2 * EVENTS


@pytest.mark.usefixtures("restore_mode")
def test_states_are_the_same_with_and_without_read_ahead(big_file: Path) -> None:
    states = []
    for mode in ("off", "always", "auto"):
        _native.set_read_ahead_mode(mode)
        bulk, centrality = _vetch.create_analysis("bulk"), _vetch.create_analysis("centrality")
        accessor = _vetch.DispatchingAccessor()
        accessor.register_analysis(bulk)
        accessor.register_analysis(centrality)
        _vetch.BinaryReader(str(big_file), LAYOUT, accessor).read()
        states.append((bulk.to_state_dict(), centrality.to_state_dict()))
    for bulk, centrality in states[1:]:
        assert bulk == states[0][0]
        np.testing.assert_array_equal(centrality["dNch_deta"]["counts"], states[0][1]["dNch_deta"]["counts"])


@pytest.mark.usefixtures("restore_mode")
def test_read_ahead_mode_is_checked() -> None:
    assert _native.read_ahead_mode() == "auto"
    for mode in ("off", "always", "auto"):
        _native.set_read_ahead_mode(mode)
        assert _native.read_ahead_mode() == mode
    with pytest.raises(ValueError, match=r"^read-ahead mode must be 'auto', 'always' or 'off', not 'on'$"):
        _native.set_read_ahead_mode("on")
    assert _native.read_ahead_mode() == "auto"
