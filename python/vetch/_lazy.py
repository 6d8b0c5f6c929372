"""Lazy arrays on a cluster: `dask` gives a dask-awkward array of the files' particles."""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

from . import _native
from ._arrays import (
    Blocks,
    Source,
    _columns,
    _paths,
    check_blocks,
    convert,
    issue_warnings,
    parse_step_size,
    read_columns,
)
from ._reading import WHOLE_FILE, ReadOptions, column_reader
from .errors import UsageError
from .quantities import STANDARD_QUANTITIES

# A piece of a file: path, first event, end event (interaction blocks: blocks); None, None for
# the whole file.
Piece = tuple[str, int | None, int | None]
Partition = tuple[Piece, ...]  # consecutive pieces read by one task

#: Whole files are put together into one partition up to this many bytes.
PARTITION_BYTES = 100 * 10**6


def dask(
    sources: Source | Iterable[Source],
    quantities: Sequence[str] = STANDARD_QUANTITIES,
    fields: Sequence[str] | None = None,
    *,
    step_size: int | str | None = None,
    blocks: Blocks = "particles",
    check: bool = True,
    allow_trailing: bool = False,
    keep_complete_events: bool = False,
) -> Any:
    """A lazy dask-awkward array of `sources`, as `vetch.arrays(..., library="ak")` gives.

    A partition holds whole files up to PARTITION_BYTES (one task reads several small files),
    or, with `step_size` (as for `vetch.iterate`), chunks up to the step: the chunk bounds
    then come from a walk over each file's block headers, which skips the records, and
    consecutive small chunks share a partition. Each partition is read when it is computed,
    wherever the scheduler runs it; the files must be readable there under the same absolute
    paths (relative ones are made absolute here).

    Files are checked as by `vetch.arrays`, with the same options. A file read whole is
    checked when it is computed; with `step_size`, the walk that finds the chunk bounds
    checks the file, here, and raises `vetch.FileError` before any partition is made.
    """
    import awkward as ak
    import dask_awkward as dak

    # Workers may start in another folder: they get the paths as this process means them.
    paths = [os.path.abspath(path) for path in _paths(sources)]
    if not paths:
        raise UsageError("No files to read")
    names, wanted = _columns(quantities, fields)
    check_blocks(blocks)
    options = ReadOptions(allow_trailing, keep_complete_events, check)
    if step_size is None:
        parts = _grouped([((path, None, None), os.path.getsize(path)) for path in paths], PARTITION_BYTES)
    else:
        step_bytes, step_blocks = parse_step_size(step_size)
        pieces = [
            piece
            for path in paths
            for piece in _pieces(path, names, blocks, step_bytes, step_blocks, options)
        ]
        parts = _grouped(pieces, step_bytes, step_blocks)
    # The columns' types, from a read of nothing (no file is looked at: each is judged
    # where it is read).
    empty, *_ = _native.ColumnReader(os.devnull, names, wanted, blocks).read(0, 0)
    meta = ak.Array(convert(empty, wanted, "ak", blocks).layout.to_typetracer(forget_length=True))
    return dak.from_map(  # type: ignore[attr-defined]
        ReadPartition(names, wanted, blocks, options), parts, label="vetch-arrays", meta=meta
    )


class ReadPartition:
    """Reads one partition (its pieces: path, first event, end event) as an Awkward Array;
    picklable.

    A whole file is checked as `vetch.arrays` checks it; a chunk of a file was checked with
    the file when the partitions were made, and is read as it is.
    """

    def __init__(
        self, quantities: list[str], fields: list[str], blocks: Blocks, options: ReadOptions = WHOLE_FILE
    ) -> None:
        self.quantities = quantities
        self.fields = fields
        self.blocks: Blocks = blocks
        self.options = options

    def __call__(self, part: Partition) -> Any:
        import awkward as ak

        arrays = []
        for path, start, stop in part:
            if start is None:
                columns, first = read_columns(
                    path, self.quantities, self.fields, self.blocks, None, self.options
                )
            else:
                options = dataclasses.replace(self.options, check=False)
                columns, first = read_columns(
                    path, self.quantities, self.fields, self.blocks, slice(start, stop), options, whole=False
                )
            arrays.append(convert(columns, self.fields, "ak", self.blocks, first))
        return arrays[0] if len(arrays) == 1 else ak.concatenate(arrays)


def _pieces(
    path: str, quantities: list[str], blocks: Blocks, step_bytes: int, step_blocks: int, options: ReadOptions
) -> Iterator[tuple[Piece, int]]:
    """The chunks of one file as (path, first event, end event), each with its record bytes;
    the walk checks the file."""
    with column_reader(os.fspath(path), quantities, [], blocks, options) as reader:
        while not reader.finished:
            _, first, count, start, stop = reader.read(step_bytes, step_blocks)
            if count:
                yield (path, first, first + count), stop - start
    issue_warnings(reader.report)


def _grouped(
    pieces: Iterable[tuple[Piece, int]], max_bytes: int, max_blocks: int | None = None
) -> list[Partition]:
    """Consecutive pieces in partitions of at most `max_bytes` (and `max_blocks` blocks)."""
    parts: list[Partition] = []
    part: list[Piece] = []
    filled = blocks = 0
    for piece, size in pieces:
        count = 0 if piece[1] is None or piece[2] is None else piece[2] - piece[1]
        over_blocks = max_blocks is not None and blocks + count > max_blocks
        if part and (filled + size > max_bytes or over_blocks):
            parts.append(tuple(part))
            part, filled, blocks = [], 0, 0
        part.append(piece)
        filled += size
        blocks += count
    if part:
        parts.append(tuple(part))
    return parts
