"""What a particle file holds: its header and its blocks by kind, counted in one native pass."""

from __future__ import annotations

import os
import struct
from collections.abc import Sequence
from dataclasses import dataclass, field

import _vetch

from .quantities import QUANTITY_TYPES, check_quantities

_HEADER = struct.Struct("<4sHHI")


@dataclass
class FileInfo:
    path: str
    size: int
    magic: bytes = b""
    word1: int = 0
    word2: int = 0
    text: bytes = b""  # the first 64 KiB of it
    text_length: int = 0
    particle_blocks: int = 0
    interaction_blocks: int = 0
    end_blocks: int = 0
    particles: int = 0
    incoming: int = 0
    outgoing: int = 0
    event_numbers: set[int] = field(default_factory=set)
    #: Why reading stopped early, if it did; the counts then cover the blocks before.
    error: str | None = None


class _BlockCounter(_vetch.Accessor):
    def __init__(self, info: FileInfo) -> None:
        super().__init__()
        self.info = info

    def on_particle_block(self, block: _vetch.ParticleBlock) -> None:
        self.info.particle_blocks += 1
        self.info.event_numbers.add(block.event_number)
        # The block's count is not exposed; one gathered column has that many entries.
        self.info.particles += len(self.gather_block_arrays(block)[0][1])

    def on_interaction_block(self, block: _vetch.InteractionBlock) -> None:
        self.info.interaction_blocks += 1
        self.info.incoming += max(block.n_in, 0)
        self.info.outgoing += max(block.n_out, 0)

    def on_end_block(self, block: _vetch.EndBlock) -> None:
        self.info.end_blocks += 1
        self.info.event_numbers.add(block.event_number)


def inspect(path: str | os.PathLike[str], quantities: Sequence[str]) -> FileInfo:
    """Count the blocks of a file written with `quantities`; raises OSError if it cannot open."""
    names = check_quantities(quantities)
    if not names:
        raise ValueError("An empty quantity list gives no particle counts")
    path = os.fspath(path)
    info = FileInfo(path, os.path.getsize(path))
    with open(path, "rb") as f:
        head = f.read(_HEADER.size)
        if len(head) == _HEADER.size:
            info.magic, info.word1, info.word2, info.text_length = _HEADER.unpack(head)
            info.text = f.read(min(info.text_length, 1 << 16))
    counter = _BlockCounter(info)
    try:
        reader = _vetch.BinaryReader(path, names, counter)
        # Gather the narrowest field only: the count is all that is wanted.
        narrowest = min(names, key=lambda n: QUANTITY_TYPES[n]().itemsize)
        counter.set_resolved_fields([narrowest])
        reader.read()
    except RuntimeError as exc:
        info.error = str(exc)
    return info


def describe(info: FileInfo) -> str:
    """A few human-readable lines about the file."""
    text = info.text.decode("utf-8", errors="backslashreplace")
    if len(text) > 200:
        text = text[:200] + "..."
    events = info.event_numbers
    numbers = f" (numbers {min(events)} to {max(events)})" if events else ""
    lines = [
        f"{info.path}  ({_human(info.size)})",
        f"  header     magic {info.magic.decode('latin-1')!r}  word1 {info.word1}  word2 {info.word2}"
        f"  text ({info.text_length} bytes) {text!r}",
        f"  blocks     {info.particle_blocks} particle, {info.interaction_blocks} interaction, "
        f"{info.end_blocks} end",
        f"  events     {len(events)}{numbers}",
        f"  particles  {info.particles} in particle blocks; {info.incoming} incoming and "
        f"{info.outgoing} outgoing in interactions",
    ]
    if info.error:
        lines.append(f"  stopped    {info.error}")
    return "\n".join(lines)


def _human(size: int) -> str:
    value = float(size)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if value < 1024 or unit == "GiB":
            return f"{value:.0f} {unit}" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024
    raise AssertionError("unreachable")
