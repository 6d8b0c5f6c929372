"""Lazy arrays on a cluster: `dask` gives a dask-awkward array of the files' particles."""

from __future__ import annotations

import dataclasses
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
    convert,
    issue_warnings,
    parse_step_size,
    read_columns,
)
from .errors import UsageError
from .quantities import STANDARD_QUANTITIES
from .reading import WHOLE_FILE, ReadOptions, column_reader

# path, first event, end event (interaction blocks: blocks); None, None: the whole file
Partition = tuple[str, int | None, int | None]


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

    One partition per file, or, with `step_size` (as for `vetch.iterate`), one per chunk:
    the chunk bounds then come from a walk over each file's block headers, which skips the
    records. Each partition is read when it is computed, wherever the scheduler runs it;
    the files must be readable there under the same paths.

    Files are checked as by `vetch.arrays`, with the same options. A file read as one
    partition is checked when it is computed; with `step_size`, the walk that finds the
    chunk bounds checks the file, here, and raises `vetch.FileError` before any partition
    is made.
    """
    import awkward as ak
    import dask_awkward as dak

    paths = _paths(sources)
    if not paths:
        raise UsageError("No files to read")
    names, wanted = _columns(quantities, fields)
    check_blocks(blocks)
    options = ReadOptions(allow_trailing, keep_complete_events, check)
    parts: list[Partition] = []
    for path in paths:
        if step_size is None:
            parts.append((path, None, None))
        else:
            parts += _partitions(path, names, blocks, step_size, options)
    # The columns' types, from a read of nothing (no file is looked at: each is judged
    # where it is read).
    empty, *_ = _native.ColumnReader(os.devnull, names, wanted, blocks).read(0, 0)
    meta = ak.Array(convert(empty, wanted, "ak", blocks).layout.to_typetracer(forget_length=True))
    return dak.from_map(  # type: ignore[attr-defined]
        ReadPartition(names, wanted, blocks, options), parts, label="vetch-arrays", meta=meta
    )


class ReadPartition:
    """Reads one partition (path, first event, end event) as an Awkward Array; picklable.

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
        path, start, stop = part
        if start is None:
            columns, first = read_columns(path, self.quantities, self.fields, self.blocks, None, self.options)
        else:
            options = dataclasses.replace(self.options, check=False)
            columns, first = read_columns(
                path, self.quantities, self.fields, self.blocks, slice(start, stop), options, whole=False
            )
        return convert(columns, self.fields, "ak", self.blocks, first)


def _partitions(
    path: str, quantities: list[str], blocks: Blocks, step_size: int | str, options: ReadOptions
) -> Iterator[Partition]:
    step_bytes, step_blocks = parse_step_size(step_size)
    with column_reader(os.fspath(path), quantities, [], blocks, options) as reader:
        while not reader.finished:
            _, first, count, *_ = reader.read(step_bytes, step_blocks)
            if count:
                yield path, first, first + count
    issue_warnings(reader.report)
