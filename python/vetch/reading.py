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
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, Literal

from . import _native
from .checks import (
    CANDIDATE_RECORD_SIZES,
    SAMPLE_PARTICLES,
    WINDOW_SLACK,
    check_values,
    first_particle_records,
    record_size_message,
    value_check,
)
from .inputs import COMPRESSION_MAGIC, STDIN, InputError, InputPath, Source, display, open_input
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
    if not options.keep_complete_events and path != STDIN:
        # A plain file is opened, looked at and read natively in one step, its first
        # particles judged during the read: what is left per file here is small, which
        # counts when a run is thousands of small files.
        outcome = _native.read_plain(
            os.fsencode(path),
            quantities,
            accessor,
            last_particle_block_per_event=options.blocks == "last",
            cancel=cancel,
            value_check=value_check(quantities) if options.check else None,
            foreign_magic=COMPRESSION_MAGIC,
        )
        if outcome is not None:
            if outcome.clean:
                return FileReport(display(path), outcome.events, False, outcome.particle_blocks_skipped)
            with open_input(os.fsdecode(path)) as source:
                return _judged(source, outcome, quantities, record_size, options, FileReport(source.path))
    with open_input(os.fsdecode(path)) as source:
        report = FileReport(source.path)
        stop_at = None
        check = None
        if source.size is None:
            _examine_head(source, quantities, options)
        elif options.keep_complete_events:
            stop_at = _examine_file(source, quantities, record_size, options, report)
        else:
            _examine_header(source)
            check = value_check(quantities) if options.check else None
        outcome = _native.read(
            source.native_path,
            quantities,
            accessor,
            stop_at=stop_at,
            last_particle_block_per_event=options.blocks == "last",
            cancel=cancel,
            value_check=check,
        )
        if source.size is not None:
            # Judged while the file is open: a wrong record size is told from the file.
            return _judged(source, outcome, quantities, record_size, options, report)
    stream_error = source.stream_error()
    if stream_error is not None:
        raise InputError(source.path, stream_error)
    return _judged(source, outcome, quantities, record_size, options, report)


def _judged(
    source: Source,
    outcome: Any,
    quantities: list[str],
    record_size: int,
    options: ReadOptions,
    report: FileReport,
) -> FileReport:
    """The report of a finished read, or InputError for a read that did not end as it should."""
    if source.size is not None and options.check and quantities and not outcome.clean:
        # The first particles were judged during the read; values that do not fit are the
        # first thing to report, as they would be before any read.
        _examine_values(source, quantities, record_size)
        if outcome.values_refused:
            raise InputError(source.path, f"{_native_refusal}; --no-check skips this check")
    _judge(source, outcome, options, report, record_size)
    report.events = outcome.tally.events
    report.particle_blocks_skipped = outcome.particle_blocks_skipped
    return report


#: Said when the native judgement of the first particles refuses them and the checks here
#: find nothing to name (they judge the same particles by the same rules).
_native_refusal = "the values of the first particles do not fit the quantity list"


def read_checked(
    path: InputPath, quantities: list[str], options: ReadOptions, read: Callable[[str, str], Any]
) -> tuple[Any, FileReport]:
    """Check a file as `read_into` does, then hand it to another reader (the columnar one).

    `read(native_path, display_path)` reads the opened input (a regular file, or a pipe of
    its decompressed bytes) and must itself refuse a stream that stops before its end.
    Keeping only the complete events of a cut file is the block reader's alone.
    """
    if options.keep_complete_events:
        raise InputError(os.fsdecode(path), "--keep-complete-events is not available with columnar analyses")
    with open_input(os.fsdecode(path)) as source:
        report = FileReport(source.path)
        if source.size is not None:
            _examine_file(source, quantities, record_dtype(quantities).itemsize, options, report)
        else:
            _examine_head(source, quantities, options)
        result = read(source.native_path, source.path)
    if source.size is None and (stream_error := source.stream_error()) is not None:
        raise InputError(source.path, stream_error)
    return result, report


def _examine_file(
    source: Source, quantities: list[str], record_size: int, options: ReadOptions, report: FileReport
) -> int | None:
    """Look at a regular file before reading it; the offset to stop at, if any.

    The header and the first particles are looked at here; where the walk over the blocks
    stops is judged from the read itself, which knows it at no extra cost. Only a file to be
    read up to its last complete event is walked first (seeking over its records).
    """
    _examine_header(source)
    if options.check and quantities:
        _examine_values(source, quantities, record_size)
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
        raise InputError(source.path, _cut_message(kind, end.offset, end.missing, end.stop, 0, source))
    report.partial = True
    report.warnings.append(
        f"{source.path}: partial file: kept its {_events(complete)}; it is cut at "
        f"offset {end.offset} inside a {kind} block"
    )
    stop_at: int = scan.tally.complete_events_end
    return stop_at


def _examine_header(source: Source) -> None:
    """Refuse a regular file too short for its own header."""
    size = source.size or 0
    if size == 0:
        raise InputError(source.path, "empty file (0 bytes), not a particle file")
    fixed = _pread(source, 12, 0)
    if len(fixed) < 12:
        raise InputError(source.path, not_particle_file(size, None))
    text_length = int.from_bytes(fixed[8:12], "little")
    if 12 + text_length > size:
        raise InputError(source.path, not_particle_file(size, text_length))


def _examine_values(source: Source, quantities: list[str], record_size: int) -> None:
    """Refuse a regular file whose first particles' values do not fit the list."""
    text_length = int.from_bytes(_pread(source, 12, 0)[8:12], "little")
    blocks = _pread(source, SAMPLE_PARTICLES * record_size + WINDOW_SLACK, 12 + text_length)
    failed = check_values(first_particle_records(blocks, quantities), quantities)
    if failed is not None:
        # Values that make no sense may come from a list of the wrong size.
        _refuse_another_record_size(source, record_size)
        raise InputError(source.path, f"{failed}; --no-check skips this check")


def _pread(source: Source, size: int, offset: int) -> bytes:
    if source.fd is not None:
        return os.pread(source.fd, size, offset)
    with open(source.native_path, "rb", buffering=0) as f:
        f.seek(offset)
        return f.read(size)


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
