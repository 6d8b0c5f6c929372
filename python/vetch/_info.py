"""What a particle file holds: its header, its blocks by kind, its events, and the record
size its blocks fit, from one native walk (seeking over the records of a regular file;
reading a stream through)."""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass

import _vetch

from . import _native
from ._checks import (
    CANDIDATE_RECORD_SIZES,
    SAMPLE_PARTICLES,
    check_values,
    first_particle_sample,
    fit_description,
    records_at,
    span_places,
)
from ._inputs import InputError, open_input
from ._reading import not_particle_file, too_large_message
from .quantities import STANDARD_QUANTITIES, check_quantities, record_dtype


@dataclass
class FileInfo:
    path: str
    #: Bytes of a regular file; None for a stream (standard input, a compressed file).
    size: int | None
    record_size: int
    tally: _native.BlockTally
    end: _native.WalkEnd
    #: Bytes the walk went through (a stream's size once decompressed, when it was read to
    #: its end); the file's size for a regular file.
    content_size: int | None
    compression: str | None = None
    #: Record sizes for which the blocks land exactly on the end (regular files only).
    fits: tuple[int, ...] | None = None
    #: Why reading stopped early, if it did; the counts then cover the blocks before.
    error: str | None = None
    #: The quantity list the file was walked with.
    quantities: tuple[str, ...] = ()
    #: What the value checks of the first particles found, when the record size fits.
    values: str | None = None
    #: A stream without a single byte.
    empty_stream: bool = False

    @property
    def events(self) -> int:
        return int(self.tally.events)


def inspect(path: str | bytes | os.PathLike[str], quantities: Sequence[str]) -> FileInfo:
    """Walk a file written with `quantities`; raises InputError if it cannot be opened."""
    names = check_quantities(quantities)
    record_size = record_dtype(names).itemsize
    with open_input(os.fsdecode(path)) as source:
        if source.size is not None:
            scan = _native.scan(source.native_path, record_size, SAMPLE_PARTICLES)
            sample = records_at(source.native_path, scan.sample, names)
            places = span_places(scan.sample, names)
            fits = None
            if source.size > 0:
                fits = tuple(_native.fitting_record_sizes(source.native_path, list(CANDIDATE_RECORD_SIZES)))
            info = FileInfo(
                source.path, source.size, record_size, scan.tally, scan.end, source.size, fits=fits
            )
        else:
            outcome = _native.read(
                source.native_path, names, _vetch.Accessor(), last_particle_block_per_event=False
            )
            end = outcome.end
            head = source.head
            first = 12 + int.from_bytes(head[8:12], "little")
            sample, places = first_particle_sample(head[first:], names, first)
            info = FileInfo(
                source.path,
                None,
                record_size,
                outcome.tally,
                end,
                end.offset if outcome.error is None else None,
                compression=source.compression,
                empty_stream=not head,
            )
    info.quantities = tuple(names)
    # Values are looked at unless the blocks are known to fit another record size.
    if names and len(sample) and (not info.fits or record_size in info.fits):
        info.values = check_values(sample, names, places) or VALUES_FIT
    stream_error = source.stream_error()
    info.error = stream_error or _stop_reason(info)
    return info


def _stop_reason(info: FileInfo) -> str | None:
    end = info.end
    if info.size == 0:
        return "empty file (0 bytes), not a particle file"
    if info.size is None and not info.tally.has_header and info.empty_stream:
        return "empty input (0 bytes), not a particle file"
    if end.stop == "complete":
        return None
    if end.stop == "too large":
        return too_large_message(end.block, end.offset, end.claimed, info.record_size)
    if end.block == "h":
        return not_particle_file(info.size, info.tally.text_length if info.size else None)
    if info.fits is not None and info.fits and info.record_size not in info.fits:
        return (
            f"the quantity list gives {info.record_size}-byte records; this file's blocks fit "
            f"{fit_description(info.fits)}"
        )
    if end.stop == "unknown tag":
        left = f", {info.size - end.offset} bytes left" if info.size is not None else ""
        return f"stopped at offset {end.offset}: byte 0x{end.tag:02x} is no block tag{left}"
    kind = {"p": "particle", "i": "interaction", "f": "end"}.get(end.block, "")
    if end.stop == "overflow":
        return f"the {kind} block at offset {end.offset} gives a size beyond any file"
    short = f", {end.missing} bytes short" if end.missing else ""
    return f"the file ends inside the {kind} block at offset {end.offset}{short}"


#: What `inspect` says of values that pass the check.
VALUES_FIT = "fit the quantity list"


def verdict(
    info: FileInfo, *, allow_trailing: bool = False, keep_complete_events: bool = False, check: bool = True
) -> str | None:
    """Why ``vetch analyze`` with these reading options refuses the file; None when it reads it.

    The options are those of `vetch._reading.ReadOptions`: trailing bytes after the last block
    and a file cut after complete events are read when asked for, where the blocks fit the
    quantity list's record size.
    """
    if info.error is not None:
        end = info.end
        fits = not info.fits or info.record_size in info.fits
        trailing = allow_trailing and end.stop == "unknown tag"
        cut = keep_complete_events and end.stop == "truncated" and info.tally.end_blocks > 0
        if not (fits and (trailing or cut)) or info.size == 0:
            return info.error
    if check and info.values not in (None, VALUES_FIT):
        return f"{info.values}; --no-check skips this check"  # as `analyze` says it
    return None


def brief(info: FileInfo, refused: str | None) -> str:
    """One line about the file: its size, events, and whether ``vetch analyze`` reads it."""
    size = _human(info.size) if info.size is not None else info.compression or "stream"
    return f"{info.path}  {size}  {info.events} events  {'refused: ' + refused if refused else 'ok'}"


def summary(infos: list[tuple[FileInfo, str | None]], failed: int) -> str:
    """One line over many files: how many, their bytes and events, how many would be refused."""
    count = len(infos) + failed
    size = _human(sum(info.size or 0 for info, _ in infos))
    events = sum(info.events for info, _ in infos)
    refused = sum(1 for _, reason in infos if reason) + failed
    return f"{count} files, {size}, {events} events: {count - refused} read by analyze, {refused} refused"


def describe(info: FileInfo) -> str:
    """A few human-readable lines about the file."""
    t = info.tally
    text = bytes(t.text_preview).decode("utf-8", errors="backslashreplace")
    if len(text) > 200:
        text = text[:200] + "..."
    if info.size is not None:
        size = _human(info.size)
    else:
        read = f", {_human(info.content_size)} read" if info.content_size is not None else ""
        size = f"{info.compression or 'stream'}{read}"
    lines = [f"{info.path}  ({size})"]
    if t.has_header:
        lines.append(
            f"  header     magic {bytes(t.magic).decode('latin-1')!r}  word1 {t.word1}  word2 {t.word2}"
            f"  text ({t.text_length} bytes) {text!r}"
        )
    lines += [
        f"  blocks     {t.particle_blocks} particle, {t.interaction_blocks} interaction, {t.end_blocks} end",
        f"  events     {_events(t)}",
        f"  particles  {t.particles} in particle blocks; {t.incoming} incoming and "
        f"{t.outgoing} outgoing in interactions",
    ]
    if info.fits is not None:
        lines.append(f"  records    {_records(info)}")
    if info.values:
        lines.append(f"  values     {info.values}")
    if info.error:
        lines.append(f"  stopped    {info.error}")
    return "\n".join(lines)


def _events(t: _native.BlockTally) -> str:
    counted = "end blocks" if t.end_blocks else "event numbers"
    text = f"{t.events} (by {counted})"
    if t.distinct_event_numbers:
        text += f", numbers {t.min_event} to {t.max_event}"
    if t.max_particle_blocks_per_event > 1:
        text += (
            f"; {t.events_with_several_particle_blocks} with several particle blocks "
            f"(up to {t.max_particle_blocks_per_event})"
        )
    elif t.particle_blocks:
        text += "; 1 particle block each"
    return text


def _records(info: FileInfo) -> str:
    fits = info.fits or ()
    if not fits:
        return f"no record size makes the blocks end with the file; -q gives {info.record_size} bytes"
    if len(fits) > 8:
        return f"any record size fits (no particle records); -q gives {info.record_size} bytes"
    given = [] if info.quantities == STANDARD_QUANTITIES else [("the list given with -q", info.quantities)]
    return f"the blocks fit {fit_description(fits, given)}; -q gives {info.record_size} bytes"


def _human(size: int) -> str:
    value = float(size)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if value < 1024 or unit == "GiB":
            return f"{value:.0f} {unit}" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024
    raise AssertionError("unreachable")


__all__ = ["FileInfo", "InputError", "brief", "describe", "inspect", "summary", "verdict"]
