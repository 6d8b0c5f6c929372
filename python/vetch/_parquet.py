"""Particles as Arrow tables and Parquet files that any Arrow reader opens without vetch.

One row per particle: ``block`` (the particle block's index in its file), ``particle`` (the
position within the block), ``event_number`` and ``impact_parameter`` (null where the block
has no end block), then one column per quantity read. `to_parquet` also writes ``file``
(dictionary-encoded path) first, and keeps the quantity list, every file's header text and
the provenance as key-value metadata of the file (`METADATA_KEYS`), so that
``pyarrow.parquet.read_table(path).schema.metadata`` or ``pandas.read_parquet`` are all a
reader needs.

Writing goes chunk by chunk (`vetch.iterate`): each chunk becomes one row group and is
dropped before the next is decoded, so memory follows `step_size`, not the files.
"""

from __future__ import annotations

import json
import os
from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from ._arrays import Source, _columns, _paths, _pyarrow, arrow_table, iterate, parse_step_size
from ._provenance import remote_header
from ._remote import is_url
from .quantities import STANDARD_QUANTITIES

#: Schema metadata keys of the files that `to_parquet` writes.
METADATA_KEYS = {
    "quantities": b"vetch.quantities",  # JSON list: the quantity list the files were read with
    "header_text": b"vetch.header_text",  # JSON list: each file's header text, in file order
    "provenance": b"vetch.provenance",  # JSON: version, date, files with path, size, header text
}


def to_parquet(
    sources: Source | Iterable[Source],
    out: str | os.PathLike[str],
    quantities: Sequence[str] = STANDARD_QUANTITIES,
    fields: Sequence[str] | None = None,
    *,
    step_size: int | str = "100 MB",
    compression: str = "zstd",
    check: bool = True,
) -> Path:
    """Write the particles of `sources` to the Parquet file `out`, chunk by chunk; returns it.

    `quantities` is the files' quantity list (default: what ``vetch generate`` writes),
    `fields` the quantities to keep (default: all). The file appears only when complete: it
    is written beside `out` and renamed into place, so a failed read leaves no partial file.
    Every file is checked as `vetch.arrays` checks it (`check=False` skips the value check).
    """
    from ._provenance import make_provenance

    pa = _pyarrow()
    import pyarrow.parquet as pq

    names, wanted = _columns(quantities, fields)
    parse_step_size(step_size)
    paths = _paths(sources)
    provenance = make_provenance([p for p in paths if not is_url(p)], names, [])
    provenance.pop("analyses", None)
    local = iter(provenance["files"])
    provenance["files"] = [remote_header(p) if is_url(p) else next(local) for p in paths]
    metadata = {
        METADATA_KEYS["quantities"]: json.dumps(names).encode(),
        METADATA_KEYS["header_text"]: json.dumps([f["header_text"] for f in provenance["files"]]).encode(),
        METADATA_KEYS["provenance"]: json.dumps(provenance).encode(),
    }
    empty: dict[str, np.ndarray] = {
        "block_offsets": np.zeros(1, np.int64),
        "block_end_index": np.zeros(0, np.int64),
        "end_impact_parameter": np.zeros(0),
        "block_event_number": np.zeros(0, np.int32),
    }
    empty |= {name: np.zeros(0, _dtype(name)) for name in wanted}
    schema = _with_file(pa, arrow_table(empty, wanted), "", paths).schema.with_metadata(metadata)
    target = Path(out)
    partial = target.with_name(f".{target.name}.partial-{os.getpid()}")
    try:
        with pq.ParquetWriter(partial, schema, compression=compression) as writer:
            for chunk in iterate(paths, names, wanted, step_size=step_size, check=check):
                table = arrow_table(chunk.data, wanted, chunk.events.start)
                if table.num_rows:  # blocks without particles make no rows
                    writer.write_table(_with_file(pa, table, chunk.path, paths).cast(schema))
        partial.replace(target)
    except BaseException:
        partial.unlink(missing_ok=True)
        raise
    return target


def _dtype(name: str) -> Any:
    from .quantities import QUANTITY_TYPES

    return QUANTITY_TYPES[name]


def _with_file(pa: Any, table: Any, path: str, paths: Sequence[str]) -> Any:
    """`table` with a first column ``file``: the path, dictionary-encoded over all `paths`."""
    dictionary = pa.array(list(dict.fromkeys(paths)), pa.string())
    index = list(dict.fromkeys(paths)).index(path) if path else 0
    indices = pa.array(np.full(table.num_rows, index, dtype=np.int32))
    return table.add_column(0, "file", pa.DictionaryArray.from_arrays(indices, dictionary))
