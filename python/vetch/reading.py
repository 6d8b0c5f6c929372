"""Reading one file whole, or failing with a reason: never a plausible wrong answer.

Before a regular file is read, its block structure is walked for the quantity list's record
size (a cheap walk that seeks over the records): a walk that does not end exactly at the
end of the file means a wrong quantity list, trailing bytes or a file cut short, and each
is refused with what was found, unless the caller accepts it (`ReadOptions`). The first
particles' values are checked against the list (mass shell, charges, PDG codes). Streams
(standard input, compressed files) are checked from their first bytes and judged by where
the read itself stopped.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any, Literal

import numpy as np

from . import _native
from .checks import (
    CANDIDATE_RECORD_SIZES,
    SAMPLE_PARTICLES,
    check_values,
    first_particle_records,
    record_size_message,
)
from .inputs import InputError, Source, open_input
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
    path: str | bytes | os.PathLike[str],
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
    stream_error = source.stream_error()
    if stream_error is not None:
        raise InputError(source.path, stream_error)
    _judge(source, outcome, options, report)
    report.events = outcome.tally.events
    report.particle_blocks_skipped = outcome.particle_blocks_skipped
    return report


def _examine_file(
    source: Source, quantities: list[str], record_size: int, options: ReadOptions, report: FileReport
) -> int | None:
    """Walk a regular file's blocks before reading it; the offset to stop at, if any."""
    name, size = source.path, source.size or 0
    if size == 0:
        raise InputError(name, "empty file (0 bytes), not a particle file")
    scan = _native.scan(source.native_path, record_size, SAMPLE_PARTICLES)
    end = scan.end
    if end.block == "h":
        raise InputError(name, _not_particle_file(size, scan.tally.text_length))
    if end.stop != "complete":
        fits = _native.fitting_record_sizes(source.native_path, list(CANDIDATE_RECORD_SIZES))
        if fits and record_size not in fits:
            raise InputError(name, record_size_message(record_size, fits))
    if options.check and quantities:
        failed = check_values(_sample(source.native_path, scan.sample, quantities), quantities)
        if failed is not None:
            raise InputError(name, f"{failed}; --no-check skips this check")
    if end.stop == "unknown tag":
        left = size - end.offset
        if not options.allow_trailing:
            raise InputError(name, _trailing_message(end.tag, end.offset, left))
        report.warnings.append(
            f"{source.path}: {left} bytes after offset {end.offset} left unread "
            f"(byte 0x{end.tag:02x} there is no block tag)"
        )
    elif end.stop in ("truncated", "overflow"):
        kind = _BLOCK_NAMES.get(end.block, "")
        complete = scan.tally.end_blocks
        if not options.keep_complete_events:
            raise InputError(name, _cut_message(kind, end.offset, end.missing, end.stop, complete))
        if complete == 0:
            raise InputError(
                name,
                f"the file ends inside a {kind} block at offset {end.offset} and holds no complete event",
            )
        report.partial = True
        report.warnings.append(
            f"{source.path}: partial file: kept its {_events(complete)}; it is cut at "
            f"offset {end.offset} inside a {kind} block"
        )
        stop_at: int = scan.tally.complete_events_end
        return stop_at
    return None


def _examine_head(source: Source, quantities: list[str], options: ReadOptions) -> None:
    """Check a stream's first bytes: something there, and values that fit the list."""
    if not source.head:
        raise InputError(source.path, source.stream_error() or "empty input (0 bytes), not a particle file")
    if options.check and quantities:
        failed = check_values(first_particle_records(source.head, quantities), quantities)
        if failed is not None:
            raise InputError(source.path, f"{failed}; --no-check skips this check")


def _judge(source: Source, outcome: Any, options: ReadOptions, report: FileReport) -> None:
    """Raise for a read that did not end where it should have."""
    end = outcome.end
    if end.shrank:
        raise InputError(source.path, f"the file was cut while it was read: it ended at offset {end.offset}")
    if outcome.error is not None:
        if end.block == "h":
            raise InputError(source.path, _not_particle_file(end.offset + end.missing, None))
        kind = _BLOCK_NAMES.get(end.block, "")
        raise InputError(
            source.path, _cut_message(kind, end.offset, end.missing, end.stop, outcome.tally.end_blocks)
        )
    if end.stop == "unknown tag" and source.size is None:
        if not options.allow_trailing:
            raise InputError(source.path, _trailing_message(end.tag, end.offset, None))
        report.warnings.append(
            f"{source.path}: the rest of the input after offset {end.offset} left unread "
            f"(byte 0x{end.tag:02x} there is no block tag)"
        )


def _not_particle_file(size: int, text_length: int | None) -> str:
    if size < 12:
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


def _cut_message(kind: str, offset: int, missing: int, stop: str, complete: int) -> str:
    if stop == "overflow":
        return f"the {kind} block at offset {offset} gives a size beyond any file (corrupt file)"
    short = f", {missing} bytes short" if missing else ""
    cut = f"the file ends inside the {kind} block at offset {offset}{short} (a writer stopped before the end)"
    if complete == 0:
        return f"{cut}; no event before it is complete"
    return f"{cut}; --keep-complete-events keeps the {_events(complete)} before it"


def _events(n: int) -> str:
    return f"{n} complete event{'s' * (n != 1)}"


def _sample(native_path: str, spans: list[tuple[int, int]], quantities: list[str]) -> np.ndarray:
    """The records of the scanned sample spans, read from the file."""
    dtype = record_dtype(quantities)
    parts = []
    with open(native_path, "rb") as f:
        for offset, count in spans:
            f.seek(offset)
            parts.append(np.frombuffer(f.read(count * dtype.itemsize), dtype))
    return np.concatenate(parts) if parts else np.zeros(0, dtype)
