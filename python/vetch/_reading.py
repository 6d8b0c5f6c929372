"""Reading one file whole, or failing with a reason: never a plausible wrong answer.

The native read reports where its walk over the blocks stopped and why: a walk that does
not end exactly at the end of the file means a wrong quantity list, trailing bytes or a file
cut short, and each is refused with what was found (for a wrong list, the record sizes that
the file's blocks do fit, found by walks that seek over the records), unless the caller
accepts it (`ReadOptions`). Before the read, the first particles' values are checked against
the list (mass shell, charges, PDG codes).

Both readers go through these checks: the block reader (`read_into`, which feeds analyses)
and the column reader (`column_reader`, behind `vetch.arrays`, `vetch.iterate`, `vetch.dask`
and columnar analyses). The same file gets the same verdict, a `vetch.errors.FileError` with
the same reason, whichever of them reads it.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any, Literal, NoReturn

from . import _native
from ._checks import (
    CANDIDATE_RECORD_SIZES,
    SAMPLE_PARTICLES,
    WINDOW_SLACK,
    Places,
    ValueFailure,
    first_particle_sample,
    judge_values,
    record_size_message,
    value_check,
)
from ._inputs import (
    COMPRESSION_MAGIC,
    DEFAULT_INPUT_TIMEOUT,
    STDIN,
    InputError,
    InputPath,
    Source,
    display,
    open_input,
)
from .errors import FileError, UsageError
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
    feeds every block. `input_timeout`: the seconds to wait for a writer to open a named pipe
    that is read (then the file fails, saying so).
    """

    allow_trailing: bool = False
    keep_complete_events: bool = False
    check: bool = True
    blocks: Blocks = "last"
    input_timeout: float = DEFAULT_INPUT_TIMEOUT

    def __post_init__(self) -> None:
        if self.blocks not in ("last", "all"):
            raise UsageError(f"Unknown blocks choice {self.blocks!r}: use 'last' or 'all'")
        check_timeout("input_timeout", self.input_timeout)

    def opened(self, path: InputPath, cancel: Any = None) -> Any:
        """`open_input` of `path` with these options, stopping soon after `cancel` is set."""
        cancelled = None if cancel is None else cancel.is_set
        return open_input(os.fsdecode(path), timeout=self.input_timeout, cancelled=cancelled)


def check_timeout(keyword: str, value: Any) -> None:
    """Refuse a number of seconds that is none, or not above 0 (infinity is no wait time)."""
    if type(value) is bool or not isinstance(value, int | float) or not 0 < value < float("inf"):
        raise UsageError(f"Bad {keyword} {value!r}: give a number of seconds above 0")


#: The options of a read that accepts nothing but a whole file (the default everywhere).
WHOLE_FILE = ReadOptions()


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
    """Read one file into `accessor` (a `_vetch.Accessor`); raises FileError when the file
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
            with options.opened(path, cancel) as source:
                return _judged(source, outcome, quantities, record_size, options, FileReport(source.path))
    with options.opened(path, cancel) as source:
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
        raise FileError(source.path, stream_error)
    return _judged(source, outcome, quantities, record_size, options, report)


def _judged(
    source: Source,
    outcome: Any,
    quantities: list[str],
    record_size: int,
    options: ReadOptions,
    report: FileReport,
) -> FileReport:
    """The report of a finished read, or FileError for a read that did not end as it should."""
    if source.size is not None and options.check and quantities and not outcome.clean:
        # The first particles were judged during the read; values that do not fit are the
        # first thing to report, as they would be before any read.
        _examine_values(source, quantities, record_size)
        if outcome.values_refused:
            raise FileError(source.path, f"{_native_refusal}; {_NO_CHECK}", _first_block(source))
    _judge(
        source, outcome.end, outcome.error is not None, outcome.tally.end_blocks, options, report, record_size
    )
    report.events = outcome.tally.events
    report.particle_blocks_skipped = outcome.particle_blocks_skipped
    return report


#: Said when the native judgement of the first particles refuses them and the checks here
#: find nothing to name (they judge the same particles by the same rules).
_native_refusal = "the values of the first particles do not fit the quantity list"


#: How messages name the option that skips the value check.
_NO_CHECK = "check=False skips this check"


class ColumnRead:
    """A column reader (`vetch._native.ColumnReader`) over one input that `column_reader`
    opened and checked: its reads raise `FileError` for a fault of the file, with the reason
    the block reader gives for it."""

    def __init__(
        self, source: Source, reader: Any, options: ReadOptions, record_size: int, report: FileReport
    ) -> None:
        self.source = source
        self.path = source.path
        self._reader = reader
        self._options = options
        self._record_size = record_size
        self.report = report
        #: The index in the file of the first block of the last chunk read.
        self.first_block = 0

    @property
    def finished(self) -> bool:
        return bool(self._reader.finished)

    @property
    def particle_blocks_held_back(self) -> int:
        return int(self._reader.particle_blocks_held_back)

    def read(self, record_bytes: int, units: int, accessor: Any = None) -> Any:
        """The next chunk, as `ColumnReader.read` gives it: (columns, first, count, start,
        stop), where `first` and `count` are events for particle blocks (blocks for
        interaction blocks). `first_block` is then the index of its first block."""
        try:
            chunk = self._reader.read(record_bytes, units, accessor)
        except RuntimeError as exc:
            self._refuse(exc)
        columns = chunk[0]
        held = columns["block_n_particles"] if "block_n_particles" in columns else columns["n_in"]
        self.first_block = int(self._reader.blocks_passed) - len(held)
        return chunk

    def skip_blocks(self, n: int) -> int:
        try:
            return int(self._reader.skip_blocks(n))
        except RuntimeError as exc:
            self._refuse(exc)

    def judge(self) -> None:
        """Raise for a read that did not end where it should have (the reader is finished)."""
        self._refuse_stream()
        end = self._reader.end
        _judge(
            self.source, end, False, self._reader.end_blocks, self._options, self.report, self._record_size
        )

    def _refuse(self, exc: RuntimeError) -> NoReturn:
        end = self._reader.end
        if end.stop not in ("truncated", "overflow", "too large") and not end.shrank:
            # Not the file's bytes: said as it is, of the file as the caller named it (the
            # native reader names the descriptor it opened).
            message = str(exc)
            opened = f"{self.source.native_path}: "
            if type(exc) is RuntimeError and message.startswith(opened):
                raise RuntimeError(f"{self.path}: {message[len(opened) :]}") from None
            raise exc
        self._refuse_stream()
        _judge(self.source, end, True, self._reader.end_blocks, self._options, self.report, self._record_size)
        raise exc  # not reached: a failed walk is always refused

    def _refuse_stream(self) -> None:
        # A stream that ended early because its decompression failed: that is the reason.
        if self.source.size is None and (error := self.source.stream_error()) is not None:
            raise FileError(self.path, error)


@contextlib.contextmanager
def column_reader(
    path: InputPath,
    quantities: list[str],
    fields: list[str],
    kind: str,
    options: ReadOptions = ReadOptions(),
    *,
    whole: bool = True,
    forward_final_states: bool = False,
) -> Iterator[ColumnRead]:
    """Open one input for the column reader, checked as `read_into` checks it.

    The reader counts events for particle blocks (`kind` "particles"): its slices and
    chunks hold whole events, every particle block of them; interaction blocks are counted
    as blocks.

    Before the first read: the header, the first particles' values (unless
    ``options.check`` is off) and, for a file to be read up to its last complete event, the
    offset to stop at. Reads raise `FileError` for a cut or corrupt file. On leaving without
    an error, the walk is taken to the end of the file (over block headers, records
    unread) when the caller stopped before it, and judged: a byte that is no tag, or a
    stream that failed, is refused unless the options accept it. `whole=False` leaves the
    end unjudged, for a part of a file whose whole was judged already.
    """
    record_size = record_dtype(quantities).itemsize
    try:
        with options.opened(path) as source:
            report = FileReport(source.path)
            stop_at = None
            if source.size is not None:
                stop_at = _examine_file(source, quantities, record_size, options, report)
            else:
                _examine_head(source, quantities, options)
            # Particle blocks are counted by event: a slice or a chunk holds whole events.
            native = _native.ColumnReader(
                source.native_path, quantities, fields, kind,
                forward_final_states=forward_final_states, stop_at=stop_at, events=kind == "particles",
            )  # fmt: skip
            read = ColumnRead(source, native, options, record_size, report)
            yield read
            if whole:
                if not read.finished:
                    read.skip_blocks(_ALL_BLOCKS)
                read.judge()
    except InputError as exc:  # an input that cannot be opened fails as any file does
        raise FileError.wrap(exc.path, exc) from None


_ALL_BLOCKS = 2**64 - 1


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
        raise FileError(
            source.path, _cut_message(kind, end.offset, end.missing, end.stop, 0, source), end.offset
        )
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
        raise FileError(source.path, "empty file (0 bytes), not a particle file", 0)
    fixed = _pread(source, 12, 0)
    if len(fixed) < 12:
        raise FileError(source.path, not_particle_file(size, None), 0)
    text_length = int.from_bytes(fixed[8:12], "little")
    if 12 + text_length > size:
        raise FileError(source.path, not_particle_file(size, text_length), 0)


def _examine_values(source: Source, quantities: list[str], record_size: int) -> None:
    """Refuse a regular file whose first particles' values do not fit the list."""
    text_length = int.from_bytes(_pread(source, 12, 0)[8:12], "little")
    blocks = _pread(source, SAMPLE_PARTICLES * record_size + WINDOW_SLACK, 12 + text_length)
    failed = _values_failure(*first_particle_sample(blocks, quantities, 12 + text_length), quantities)
    if failed is not None:
        # Values that make no sense may come from a list of the wrong size.
        _refuse_another_record_size(source, record_size)
        raise FileError(source.path, f"{failed.message}; {_NO_CHECK}", failed.offset)


def _values_failure(records: Any, places: Places, quantities: list[str]) -> ValueFailure | None:
    """What the first particles' values fail, or None: judged natively (the judgement a read
    of the block reader makes), then, for records that fail, told by `judge_values`."""
    check = value_check(quantities)
    if check is None or check.tally(records)["fits"]:
        return None
    return judge_values(records, quantities, places) or ValueFailure(_native_refusal, None)


def _first_block(source: Source) -> int:
    """The offset of a regular file's first block."""
    return 12 + int.from_bytes(_pread(source, 12, 0)[8:12], "little")


def _pread(source: Source, size: int, offset: int) -> bytes:
    if source.fd is not None:
        return os.pread(source.fd, size, offset)
    with open(source.native_path, "rb", buffering=0) as f:
        f.seek(offset)
        return f.read(size)


def _refuse_another_record_size(source: Source, record_size: int, offset: int | None = None) -> None:
    """Raise when the file's blocks fit other record sizes and not the list's; `offset` is
    where the walk with the list's size went wrong, if known."""
    fits = _native.fitting_record_sizes(source.native_path, list(CANDIDATE_RECORD_SIZES))
    if fits and record_size not in fits:
        raise FileError(source.path, record_size_message(record_size, fits), offset)


def _examine_head(source: Source, quantities: list[str], options: ReadOptions) -> None:
    """Check a stream's first bytes: something there, and values that fit the list."""
    head = source.head
    if not head:
        raise FileError(source.path, source.stream_error() or "empty input (0 bytes), not a particle file", 0)
    if options.check and quantities and len(head) >= 12:
        first = 12 + int.from_bytes(head[8:12], "little")
        failed = _values_failure(*first_particle_sample(head[first:], quantities, first), quantities)
        if failed is not None:
            raise FileError(source.path, f"{failed.message}; {_NO_CHECK}", failed.offset)


def _judge(
    source: Source,
    end: Any,
    failed: bool,
    complete: int,
    options: ReadOptions,
    report: FileReport,
    record_size: int,
) -> None:
    """Raise for a walk that did not end where it should have.

    `end` is where the walk stopped (a `WalkEnd`), `failed` whether it failed in the file's
    bytes (a cut, a count beyond any file) and `complete` the end blocks it met before.
    """
    if end.shrank:
        raise FileError(
            source.path, f"the file was cut while it was read: it ended at offset {end.offset}", end.offset
        )
    if (
        end.stop in ("unknown tag", "truncated", "overflow", "too large")
        and end.block != "h"
        and source.size is not None
    ):
        _refuse_another_record_size(source, record_size, end.offset)
    if end.stop == "too large":
        message = too_large_message(end.block, end.offset, end.claimed, record_size)
        raise FileError(source.path, message, end.offset)
    if failed:
        if end.block == "h":
            raise FileError(source.path, not_particle_file(None, None), 0)
        kind = _BLOCK_NAMES.get(end.block, "")
        raise FileError(
            source.path, _cut_message(kind, end.offset, end.missing, end.stop, complete, source), end.offset
        )
    if end.stop == "unknown tag":
        left = source.size - end.offset if source.size is not None else None
        if not options.allow_trailing:
            raise FileError(source.path, _trailing_message(end.tag, end.offset, left), end.offset)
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


def too_large_message(block: str, offset: int, claimed: int, record_size: int) -> str:
    """Why a header (`block` "h") or a block that claims `claimed` bytes of text or records
    (of `record_size` bytes) beyond the bounds of any real file is refused, before anything
    is reserved for it."""
    if block == "h":
        return (
            f"its header at offset {offset} claims {claimed} bytes of text, more than the "
            f"{_native.MAX_HEADER_TEXT} a header may have: this is no particle file, or a damaged one"
        )
    return (
        f"the {_BLOCK_NAMES.get(block, '')} block at offset {offset} claims {claimed} particles "
        f"({claimed * record_size} bytes), more than the {_native.MAX_BLOCK_BYTES} bytes a block "
        "may have: the file is damaged, or no particle file"
    )


def _trailing_message(tag: int, offset: int, left: int | None) -> str:
    rest = f", with {left} bytes left unread" if left is not None else ""
    return (
        f"reading stopped at offset {offset}: byte 0x{tag:02x} is no block tag{rest} "
        "(trailing data, or a quantity list that does not match the file); "
        "allow_trailing=True reads up to there"
    )


def _cut_message(kind: str, offset: int, missing: int, stop: str, complete: int, source: Source) -> str:
    if stop == "overflow":
        return f"the {kind} block at offset {offset} gives a size beyond any file (corrupt file)"
    short = f", {missing} bytes short" if missing else ""
    cut = f"the file ends inside the {kind} block at offset {offset}{short} (a writer stopped before the end)"
    if complete == 0:
        return f"{cut}; no event before it is complete"
    if source.size is None:
        return f"{cut}; keep_complete_events=True needs the file itself, not a stream or a compressed file"
    return f"{cut}; keep_complete_events=True keeps the {_events(complete)} before it"


def _events(n: int) -> str:
    return f"{n} complete event{'s' * (n != 1)}"
