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

Partition = tuple[str, int | None, int | None]  # path, first block, end block


def dask(
    sources: Source | Iterable[Source],
    quantities: Sequence[str] = STANDARD_QUANTITIES,
    fields: Sequence[str] | None = None,
    *,
    step_size: int | str | None = None,
    blocks: Blocks = "particles",
) -> Any:
    """A lazy dask-awkward array of `sources`, as `vetch.arrays(..., library="ak")` gives.

    One partition per file, or, with `step_size` (as for `vetch.iterate`), one per chunk:
    the chunk bounds then come from a walk over each file's block headers, which skips the
    records. Each partition is read when it is computed, wherever the scheduler runs it;
    the files must be readable there under the same paths.
    """
    import awkward as ak
    import dask_awkward as dak

    paths = _paths(sources)
    if not paths:
        raise ValueError("No files to read")
    names, wanted = _columns(quantities, fields)
    check_blocks(blocks)
    parts: list[Partition] = []
    for path in paths:
        if step_size is None:
            parts.append((path, None, None))
        else:
            parts += _partitions(path, names, blocks, step_size)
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
        path, start, stop = part
        events = None if start is None else slice(start, stop)
        columns, first = read_columns(path, self.quantities, self.fields, self.blocks, events)
        return convert(columns, self.fields, "ak", self.blocks, first)


def _partitions(
    path: str, quantities: list[str], blocks: Blocks, step_size: int | str
) -> Iterator[Partition]:
    step_bytes, step_blocks = parse_step_size(step_size)
    reader = _native.ColumnReader(os.fspath(path), quantities, [], blocks)
    while not reader.finished:
        _, first, count, *_ = reader.read(step_bytes, step_blocks)
        if count:
            yield path, first, first + count
    check_whole(reader, os.fspath(path))
