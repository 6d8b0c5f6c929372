"""Writer of binary particle files: header, particle, interaction and end blocks.

Example::

    with ParticleFileWriter("out.bin", ["p0", "px", "py", "pz", "pdg"]) as w:
        w.particle_block(event_number=0, particles={"p0": [1.0], "px": [0.1], ...})
        w.end_block(event_number=0, impact_parameter=3.2)
"""

from __future__ import annotations

import os
import struct
from collections.abc import Mapping, Sequence
from types import TracebackType
from typing import IO, Any

import numpy as np

from .quantities import record_dtype

Particles = np.ndarray | Mapping[str, Any] | None

# The file header: magic, two format words, and the length of the text that follows it.
HEADER = struct.Struct("<4sHHI")
_PARTICLE = struct.Struct("<i4sI")
_INTERACTION = struct.Struct("<iidddi")
_END = struct.Struct("<I4sdB")


class ParticleFileWriter:
    """Writes one binary particle file for a fixed quantity list."""

    def __init__(
        self,
        path: str | os.PathLike[str],
        quantities: Sequence[str],
        *,
        magic: bytes = b"VTCH",
        word1: int = 7,
        word2: int = 1,
        text: bytes | str = b"",
    ) -> None:
        self.quantities = list(quantities)
        self.dtype = record_dtype(self.quantities)
        self._file: IO[bytes] = open(path, "wb")  # noqa: SIM115 - closed in close()
        self._file.write(header_bytes(magic, word1, word2, text))

    @property
    def record_size(self) -> int:
        return self.dtype.itemsize

    def records(self, particles: Particles) -> np.ndarray:
        """Packed records from a structured array, a mapping of columns, or None."""
        return to_records(particles, self.dtype)

    def particle_block(
        self,
        event_number: int,
        particles: Particles,
        *,
        extra_word: bytes = b"\0\0\0\0",
        n_particles: int | None = None,
    ) -> None:
        """Writes a "p" block. `n_particles` overrides the count (to write corrupt files)."""
        records = self.records(particles)
        count = len(records) if n_particles is None else n_particles
        self._file.write(b"p" + _PARTICLE.pack(event_number, extra_word, count))
        self._file.write(records.tobytes())

    def interaction_block(
        self,
        incoming: Particles,
        outgoing: Particles,
        *,
        rho: float = 0.0,
        sigma: float = 0.0,
        sigma_p: float = 0.0,
        process: int = 0,
        n_in: int | None = None,
        n_out: int | None = None,
    ) -> None:
        """Writes an "i" block. `n_in`/`n_out` override the counts (negative ones included)."""
        rec_in, rec_out = self.records(incoming), self.records(outgoing)
        count_in = len(rec_in) if n_in is None else n_in
        count_out = len(rec_out) if n_out is None else n_out
        self._file.write(b"i" + _INTERACTION.pack(count_in, count_out, rho, sigma, sigma_p, process))
        self._file.write(rec_in.tobytes())
        self._file.write(rec_out.tobytes())

    def end_block(
        self,
        event_number: int,
        impact_parameter: float = 0.0,
        empty: bool | int = False,
        *,
        extra_word: bytes = b"\0\0\0\0",
    ) -> None:
        """Writes an "f" block; `empty` may be any byte value (0 means false)."""
        flag = int(empty) & 0xFF
        self._file.write(b"f" + _END.pack(event_number & 0xFFFFFFFF, extra_word, impact_parameter, flag))

    def raw(self, data: bytes) -> None:
        """Writes bytes as they are (a stray tag, a cut block, ...)."""
        self._file.write(data)

    def close(self) -> None:
        self._file.close()

    def __enter__(self) -> ParticleFileWriter:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()


def header_bytes(magic: bytes = b"VTCH", word1: int = 7, word2: int = 1, text: bytes | str = b"") -> bytes:
    """The bytes of a file header."""
    if isinstance(text, str):
        text = text.encode()
    if len(magic) != 4:
        raise ValueError("magic must be exactly 4 bytes")
    return HEADER.pack(magic, word1, word2, len(text)) + text


def to_records(particles: Particles, dtype: np.dtype) -> np.ndarray:
    """Converts particles to packed records of `dtype`.

    Accepts a structured array with the dtype's field names, a mapping from field
    name to a column (sequence or array), or None for no particles.
    """
    if particles is None:
        return np.zeros(0, dtype=dtype)
    if isinstance(particles, np.ndarray) and particles.dtype.names is not None:
        columns: Mapping[str, Any] = {name: particles[name] for name in particles.dtype.names}
    elif isinstance(particles, Mapping):
        columns = particles
    else:
        raise TypeError("particles must be a structured array, a mapping of columns or None")
    assert dtype.names is not None
    lengths = {len(np.atleast_1d(columns[name])) for name in dtype.names if name in columns}
    if len(lengths) > 1:
        raise ValueError(f"columns of different lengths: {sorted(lengths)}")
    missing = [name for name in dtype.names if name.split("#")[0] not in columns and name not in columns]
    if missing:
        raise KeyError(f"missing columns: {missing}")
    n = lengths.pop() if lengths else 0
    records = np.zeros(n, dtype=dtype)
    for name in dtype.names:
        column = columns[name] if name in columns else columns[name.split("#")[0]]
        records[name] = column
    return records
