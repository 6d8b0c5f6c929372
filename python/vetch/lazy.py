"""Lazy arrays on a cluster: `dask` gives a dask-awkward array of the files' particles."""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

from . import _native
from .arrays import (
    Blocks,
    Source,
    _columns,
    _paths,
    check_blocks,
    check_whole,
    convert,
    parse_step_size,
    read_columns,
)
from .quantities import STANDARD_QUANTITIES

Piece = tuple[str, int | None, int | None]  # path, first block, end block (None: whole file)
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
) -> Any:
    """A lazy dask-awkward array of `sources`, as `vetch.arrays(..., library="ak")` gives.

    A partition holds whole files up to PARTITION_BYTES (one task reads several small files),
    or, with `step_size` (as for `vetch.iterate`), chunks up to the step: the chunk bounds
    then come from a walk over each file's block headers, which skips the records, and
    consecutive small chunks share a partition. Each partition is read when it is computed,
    wherever the scheduler runs it; the files must be readable there under the same absolute
    paths (relative ones are made absolute here).
    """
    import awkward as ak
    import dask_awkward as dak

    # Workers may start in another folder: they get the paths as this process means them.
    paths = [os.path.abspath(path) for path in _paths(sources)]
    if not paths:
        raise ValueError("No files to read")
    names, wanted = _columns(quantities, fields)
    check_blocks(blocks)
    if step_size is None:
        parts = _grouped([((path, None, None), os.path.getsize(path)) for path in paths], PARTITION_BYTES)
    else:
        step_bytes, step_blocks = parse_step_size(step_size)
        pieces = [piece for path in paths for piece in _pieces(path, names, blocks, step_bytes, step_blocks)]
        parts = _grouped(pieces, step_bytes, step_blocks)
    empty, *_ = _native.ColumnReader(paths[0], names, wanted, blocks).read(0, 0)
    meta = ak.Array(convert(empty, wanted, "ak", blocks).layout.to_typetracer(forget_length=True))
    return dak.from_map(  # type: ignore[attr-defined]
        ReadPartition(names, wanted, blocks), parts, label="vetch-arrays", meta=meta
    )


class ReadPartition:
    """Reads one partition (path, first block, end block) as an Awkward Array; picklable."""

    def __init__(self, quantities: list[str], fields: list[str], blocks: Blocks) -> None:
        self.quantities = quantities
        self.fields = fields
        self.blocks: Blocks = blocks

    def __call__(self, part: Partition) -> Any:
        import awkward as ak

        arrays = []
        for path, start, stop in part:
            events = None if start is None else slice(start, stop)
            columns, first = read_columns(path, self.quantities, self.fields, self.blocks, events)
            arrays.append(convert(columns, self.fields, "ak", self.blocks, first))
        return arrays[0] if len(arrays) == 1 else ak.concatenate(arrays)


def _pieces(
    path: str, quantities: list[str], blocks: Blocks, step_bytes: int, step_blocks: int
) -> Iterator[tuple[Piece, int]]:
    """The chunks of one file as (path, first block, end block), each with its record bytes."""
    reader = _native.ColumnReader(os.fspath(path), quantities, [], blocks)
    while not reader.finished:
        _, first, count, start, stop = reader.read(step_bytes, step_blocks)
        if count:
            yield (path, first, first + count), stop - start
    check_whole(reader, os.fspath(path))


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
