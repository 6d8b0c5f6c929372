"""Reading one file whole, or failing with a reason: never a plausible wrong answer.

The native read reports where its walk over the blocks stopped and why: a walk that does
not end exactly at the end of the file means a wrong quantity list, trailing bytes or a file
cut short, and each is refused with what was found (for a wrong list, the record sizes that
the file's blocks do fit, found by walks that seek over the records), unless the caller
accepts it (`ReadOptions`). Before the read, the first particles' values are checked against
the list (mass shell, charges, PDG codes).
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any, Literal

from . import _native
from .checks import (
    CANDIDATE_RECORD_SIZES,
    SAMPLE_PARTICLES,
    check_values,
    first_particle_records,
    record_size_message,
)
from .inputs import InputError, InputPath, Source, open_input
from .quantities import record_dtype

Blocks = Literal["last", "all"]

_BLOCK_NAMES = {"p": "particle", "i": "interaction", "f": "end", "h": "header"}


@dataclass(frozen=True)
class ReadOptions:
    """What a read accepts beyond a whole file with a matching quantity list.

    `allow_trailing`: read a file whose blocks stop at a byte that is no tag up to that byte
    (as the format allows), with a warning. `keep_complete_events`: read a file cut inside a
    block up to its last complete event, and count it as partial. `check`: check the first
    particles' values against the quantity list. `blocks`: "last" feeds the analyses only the
    last particle block of each event (its final state) where an event has several; "all"
    feeds every block.
    """

    allow_trailing: bool = False
    keep_complete_events: bool = False
    check: bool = True
    blocks: Blocks = "last"

    def __post_init__(self) -> None:
        if self.blocks not in ("last", "all"):
            raise ValueError(f"Unknown blocks choice {self.blocks!r}: use 'last' or 'all'")


@dataclass
class FileReport:
    """What one read found besides the analyses' states."""

    path: str
    events: int = 0
    #: The file was cut short and only its complete events were read.
    partial: bool = False
    #: Particle blocks that `blocks="last"` kept from the analyses (earlier states of events).
    particle_blocks_skipped: int = 0
    warnings: list[str] = field(default_factory=list)


def read_into(
    path: InputPath,
    quantities: list[str],
    accessor: Any,
    options: ReadOptions = ReadOptions(),
    cancel: Any = None,
) -> FileReport:
    """Read one file into `accessor` (a `_vetch.Accessor`); raises InputError when the file
    cannot be read whole (or as far as `options` accept)."""
    record_size = record_dtype(quantities).itemsize
    with open_input(os.fsdecode(path)) as source:
        report = FileReport(source.path)
        stop_at = None
        if source.size is not None:
            stop_at = _examine_file(source, quantities, record_size, options, report)
        else:
            _examine_head(source, quantities, options)
        outcome = _native.read(
            source.native_path,
            quantities,
            accessor,
            stop_at=stop_at,
            last_particle_block_per_event=options.blocks == "last",
            cancel=cancel,
        )
        if source.size is not None:
            # Judged while the file is open: a wrong record size is told from the file.
            _judge(source, outcome, options, report, record_size)
    if source.size is None:
        stream_error = source.stream_error()
        if stream_error is not None:
            raise InputError(source.path, stream_error)
        _judge(source, outcome, options, report, record_size)
    report.events = outcome.tally.events
    report.particle_blocks_skipped = outcome.particle_blocks_skipped
    return report


def _examine_file(
    source: Source, quantities: list[str], record_size: int, options: ReadOptions, report: FileReport
) -> int | None:
    """Look at a regular file before reading it; the offset to stop at, if any.

    The header and the first particles are looked at here; where the walk over the blocks
    stops is judged from the read itself, which knows it at no extra cost. Only a file to be
    read up to its last complete event is walked first (seeking over its records).
    """
    name, size = source.path, source.size or 0
    if size == 0:
        raise InputError(name, "empty file (0 bytes), not a particle file")
    with open(source.native_path, "rb", buffering=0) as f:
        fixed = f.read(12)
        if len(fixed) < 12:
            raise InputError(name, not_particle_file(size, None))
        text_length = int.from_bytes(fixed[8:12], "little")
        if 12 + text_length > size:
            raise InputError(name, not_particle_file(size, text_length))
        f.seek(12 + text_length)
        blocks = f.read(SAMPLE_PARTICLES * record_size + (64 << 10))
    if options.check and quantities:
        failed = check_values(first_particle_records(blocks, quantities), quantities)
        if failed is not None:
            # Values that make no sense may come from a list of the wrong size.
            _refuse_another_record_size(source, record_size)
            raise InputError(name, f"{failed}; --no-check skips this check")
    if not options.keep_complete_events:
        return None
    scan = _native.scan(source.native_path, record_size)
    end = scan.end
    if end.stop not in ("truncated", "overflow"):
        return None
    _refuse_another_record_size(source, record_size)
    kind = _BLOCK_NAMES.get(end.block, "")
    complete = scan.tally.end_blocks
    if complete == 0 or end.stop == "overflow":
        raise InputError(name, _cut_message(kind, end.offset, end.missing, end.stop, 0, source))
    report.partial = True
    report.warnings.append(
        f"{source.path}: partial file: kept its {_events(complete)}; it is cut at "
        f"offset {end.offset} inside a {kind} block"
    )
    stop_at: int = scan.tally.complete_events_end
    return stop_at


def _refuse_another_record_size(source: Source, record_size: int) -> None:
    """Raise when the file's blocks fit other record sizes and not the list's."""
    fits = _native.fitting_record_sizes(source.native_path, list(CANDIDATE_RECORD_SIZES))
    if fits and record_size not in fits:
        raise InputError(source.path, record_size_message(record_size, fits))


def _examine_head(source: Source, quantities: list[str], options: ReadOptions) -> None:
    """Check a stream's first bytes: something there, and values that fit the list."""
    head = source.head
    if not head:
        raise InputError(source.path, source.stream_error() or "empty input (0 bytes), not a particle file")
    if options.check and quantities and len(head) >= 12:
        blocks = head[12 + int.from_bytes(head[8:12], "little") :]
        failed = check_values(first_particle_records(blocks, quantities), quantities)
        if failed is not None:
            raise InputError(source.path, f"{failed}; --no-check skips this check")


def _judge(source: Source, outcome: Any, options: ReadOptions, report: FileReport, record_size: int) -> None:
    """Raise for a read that did not end where it should have."""
    end = outcome.end
    if end.shrank:
        raise InputError(source.path, f"the file was cut while it was read: it ended at offset {end.offset}")
    if end.stop in ("unknown tag", "truncated", "overflow") and end.block != "h" and source.size is not None:
        _refuse_another_record_size(source, record_size)
    if outcome.error is not None:
        if end.block == "h":
            raise InputError(source.path, not_particle_file(None, None))
        kind = _BLOCK_NAMES.get(end.block, "")
        complete = outcome.tally.end_blocks
        raise InputError(source.path, _cut_message(kind, end.offset, end.missing, end.stop, complete, source))
    if end.stop == "unknown tag":
        left = source.size - end.offset if source.size is not None else None
        if not options.allow_trailing:
            raise InputError(source.path, _trailing_message(end.tag, end.offset, left))
        rest = f"{left} bytes" if left is not None else "the rest of the input"
        report.warnings.append(
            f"{source.path}: {rest} after offset {end.offset} left unread "
            f"(byte 0x{end.tag:02x} there is no block tag)"
        )


def not_particle_file(size: int | None, text_length: int | None) -> str:
    """Why a file of `size` bytes (None: unknown) whose header announces `text_length` bytes
    of text (None: not known) is no particle file."""
    if size is not None and size < 12:
        return f"not a particle file: {size} bytes, fewer than the 12 of a file header"
    if text_length is None:
        return "not a particle file: it ends inside its header"
    return (
        f"not a particle file: its header announces {text_length} bytes of text, "
        f"but the file has {size} bytes"
    )


def _trailing_message(tag: int, offset: int, left: int | None) -> str:
    rest = f", with {left} bytes left unread" if left is not None else ""
    return (
        f"reading stopped at offset {offset}: byte 0x{tag:02x} is no block tag{rest} "
        "(trailing data, or a quantity list that does not match the file); "
        "--allow-trailing reads up to there"
    )


def _cut_message(kind: str, offset: int, missing: int, stop: str, complete: int, source: Source) -> str:
    if stop == "overflow":
        return f"the {kind} block at offset {offset} gives a size beyond any file (corrupt file)"
    short = f", {missing} bytes short" if missing else ""
    cut = f"the file ends inside the {kind} block at offset {offset}{short} (a writer stopped before the end)"
    if complete == 0:
        return f"{cut}; no event before it is complete"
    if source.size is None:
        return f"{cut}; --keep-complete-events needs the file itself, not a stream or a compressed file"
    return f"{cut}; --keep-complete-events keeps the {_events(complete)} before it"


def _events(n: int) -> str:
    return f"{n} complete event{'s' * (n != 1)}"
