"""Particles as arrays: a file, or chunks of many files, decoded into columns.

The decoding is native (`vetch._native.ColumnReader`): every requested field goes from the
file into its own column in one pass, without the interpreter lock, and NumPy takes the
column's memory over without a copy. Awkward Arrays and pandas frames are built on top.
Every file is checked as `vetch.read_file` checks it (`vetch._reading.column_reader`): the
same file gets the same verdict, a `vetch.FileError`, whichever of them reads it.

Column names of ``library="np"`` for particle blocks (`arrays`, `iterate`):

* one flat array per requested field, over the particles of all particle blocks in file
  order (float64 for Double quantities, int32 for Int ones);
* ``block_event_number`` (int32), ``block_n_particles`` (uint32): one entry per block;
* ``block_offsets`` (int64, blocks + 1 entries): block k's particles are
  ``[block_offsets[k], block_offsets[k + 1])`` of the flat arrays;
* ``block_end_index`` (int64): the index, in the ``end_`` arrays, of the end block that closes
  block k (the first end block after it with the same event number), or -1 if none does;
* ``end_event_number`` (uint32), ``end_impact_parameter`` (float64), ``end_empty`` (bool):
  one entry per end block.

For interaction blocks (`interactions`): ``n_in``, ``n_out``, ``process`` (int32), ``rho``,
``sigma``, ``sigma_p`` (float64) per interaction; ``incoming_offsets`` and
``outgoing_offsets`` (int64, interactions + 1 entries); ``incoming_<field>`` and
``outgoing_<field>`` flat over the incoming and outgoing particles. A negative count stands
for no particles of that direction (the count itself is kept as read).
"""

from __future__ import annotations

import os
import re
import warnings
from collections.abc import Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np

from ._known_names import unknown
from ._reading import WHOLE_FILE, FileReport, ReadOptions, column_reader
from .errors import ReadWarning, UsageError
from .quantities import QUANTITY_TYPES, STANDARD_QUANTITIES, check_quantities

Library = Literal["np", "ak", "pd", "arrow"]
Blocks = Literal["particles", "interactions"]
Source = str | os.PathLike[str]

LIBRARIES = ("np", "ak", "pd", "arrow")
_ALL = 2**64 - 1  # no bound
_SIZE = re.compile(r"^\s*(\d+(?:\.\d*)?|\.\d+)\s*([kMG]i?B|[KMG]B|B)\s*$")
_UNITS = {"B": 1, "kB": 10**3, "KB": 10**3, "MB": 10**6, "GB": 10**9}
_UNITS |= {"kiB": 2**10, "KiB": 2**10, "MiB": 2**20, "GiB": 2**30}


@dataclass(frozen=True)
class Chunk:
    """Whole blocks of one file as columns.

    `path` is the file; `events` the indices in the file of the events held, each with every
    one of its particle blocks (of the interaction blocks held, when iterating over those);
    `start` and `stop` their byte range; `data` the columns in the chosen library.
    ``chunk[name]`` is ``chunk.data[name]``.
    """

    path: str
    events: range
    start: int
    stop: int
    data: Any

    def __getitem__(self, key: str) -> Any:
        return self.data[key]


def arrays(
    source: Source,
    quantities: Sequence[str] = STANDARD_QUANTITIES,
    fields: Sequence[str] | None = None,
    *,
    library: Library = "np",
    events: slice | None = None,
    check: bool = True,
    allow_trailing: bool = False,
    keep_complete_events: bool = False,
) -> Any:
    """The particles of the particle blocks of one file, as columns.

    `fields` (default: every quantity of the list, each once) picks the columns. `library`
    "np" gives a dict of NumPy arrays (names in this module's docstring), "ak" an Awkward
    Array with one entry per particle block (``event_number``, ``impact_parameter`` of its
    end block or None, ``particles``, and where their quantities are read ``momentum`` as
    `vector` Momentum4D records and ``position`` as Vector4D records), "pd" a pandas
    DataFrame of particles indexed by (block, particle) with the ``event_number`` and
    ``impact_parameter`` (NaN without end block) of each particle's block, "arrow" a
    pyarrow Table of the same rows (`arrow_table`). `events` reads a slice of
    the events only, every particle block of them (an event written at several times has
    several: consecutive particle blocks of one event number that no end block separates);
    the records of the events before it are skipped unread. The "pd" index counts blocks
    from the first block of the file.

    The file is checked as `vetch.read_file` checks it, with the same options (`check`,
    `allow_trailing`, `keep_complete_events`; see `vetch._reading.ReadOptions`), a slice
    too: `vetch.FileError` for a file that cannot be read whole, a `vetch.ReadWarning` for
    what the options accepted. A URL is streamed through fsspec (`vetch._remote`).
    """
    options = ReadOptions(allow_trailing, keep_complete_events, check)
    return _read_one(source, quantities, fields, library, events, "particles", options)


def interactions(
    source: Source,
    quantities: Sequence[str] = STANDARD_QUANTITIES,
    fields: Sequence[str] | None = None,
    *,
    library: Library = "np",
    events: slice | None = None,
    check: bool = True,
    allow_trailing: bool = False,
    keep_complete_events: bool = False,
) -> Any:
    """The interaction blocks of one file, as columns.

    Per interaction ``n_in``, ``n_out``, ``rho``, ``sigma``, ``sigma_p``, ``process`` and its
    incoming and outgoing particles: in "np" flat arrays with offsets (see this module's
    docstring), in "ak" two variable-length record lists ``incoming`` and ``outgoing``, in
    "pd" a DataFrame of particles indexed by (interaction, direction, particle), direction
    "in" or "out", with the interaction's values repeated on its rows. `events` is a slice
    of the interaction blocks. The file is checked as by `arrays`.
    """
    options = ReadOptions(allow_trailing, keep_complete_events, check)
    return _read_one(source, quantities, fields, library, events, "interactions", options)


def iterate(
    sources: Source | Iterable[Source],
    quantities: Sequence[str] = STANDARD_QUANTITIES,
    fields: Sequence[str] | None = None,
    *,
    step_size: int | str = "100 MB",
    library: Library = "np",
    blocks: Blocks = "particles",
    check: bool = True,
    allow_trailing: bool = False,
    keep_complete_events: bool = False,
) -> Iterator[Chunk]:
    """Chunks of whole blocks over `sources`, in order, as `Chunk` objects.

    A chunk holds whole events (of particle blocks; interaction blocks count one by one):
    at most `step_size` of record bytes (a size such as "100 MB" or "64 MiB", counted at the
    first block of each event) or, for an int, that many events, and at least one event;
    only one chunk is decoded at
    a time, so memory follows the step size, not the files. A file without blocks of the
    kind gives no chunk. `blocks` chooses particle blocks (the columns of `arrays`) or
    interaction blocks (those of `interactions`). Each file is checked as by `arrays`; a file
    that fails raises `vetch.FileError` after the chunks of it that were read whole.
    """
    paths = _paths(sources)
    names, wanted = _columns(quantities, fields)
    _check_library(library)
    check_blocks(blocks)
    step_bytes, step_blocks = parse_step_size(step_size)
    options = ReadOptions(allow_trailing, keep_complete_events, check)
    return _chunks(paths, names, wanted, step_bytes, step_blocks, library, blocks, options)


def _chunks(
    paths: list[str], names: list[str], wanted: list[str], step_bytes: int, step_blocks: int,
    library: str, blocks: Blocks, options: ReadOptions,
) -> Iterator[Chunk]:  # fmt: skip
    for path in paths:
        with column_reader(path, names, wanted, blocks, options) as reader:
            while not reader.finished:
                columns, first, count, start, stop = reader.read(step_bytes, step_blocks)
                if count:
                    data = convert(columns, wanted, library, blocks, reader.first_block)
                    yield Chunk(reader.path, range(first, first + count), start, stop, data)
        issue_warnings(reader.report)


def parse_step_size(step_size: int | str) -> tuple[int, int]:
    """(record bytes, blocks) bounds of a chunk from a step size: a size text or a block count."""
    if isinstance(step_size, int | np.integer) and not isinstance(step_size, bool) and step_size > 0:
        return _ALL, int(step_size)
    if isinstance(step_size, str) and (match := _SIZE.match(step_size)):
        size = int(float(match[1]) * _UNITS[match[2]])
        if size > 0:
            return size, _ALL
    raise UsageError(
        f"Bad step_size {step_size!r}: give a number of events (a positive int) or a size such as '100 MB'"
    )


def read_columns(
    path: str,
    quantities: list[str],
    fields: list[str],
    blocks: Blocks,
    events: slice | None = None,
    options: ReadOptions = WHOLE_FILE,
    *,
    whole: bool = True,
) -> tuple[dict[str, np.ndarray], int]:
    """The raw columns of a slice of events (or interaction blocks) of one file, and the
    index of the first block read.

    The file is checked as `vetch._reading.column_reader` says (with `whole`, to its end
    whatever the slice); what the options accepted is issued as a `ReadWarning`.
    """
    start, stop = _event_range(events)
    with column_reader(path, quantities, fields, blocks, options, whole=whole) as reader:
        if start and reader.skip_blocks(start) < start:
            stop = start  # the file holds fewer events: an empty result
        limit = _ALL if stop is None else max(stop - start, 0)
        columns, *_ = reader.read(_ALL, limit)
        first = reader.first_block
    if whole:  # a part of a file whose whole was judged: told then
        issue_warnings(reader.report)
    return columns, first


def issue_warnings(report: FileReport) -> None:
    """Tell the caller what a read accepted, as `vetch.read_file` does."""
    for message in report.warnings:
        warnings.warn(message, ReadWarning, stacklevel=4)


def convert(
    columns: dict[str, np.ndarray], fields: Sequence[str], library: str, blocks: str, first: int = 0
) -> Any:
    """Raw columns of `read_columns` in the given library."""
    if library == "np":
        if blocks == "interactions":
            return {name.replace(":", "_", 1): column for name, column in columns.items()}
        return columns
    if library == "ak":
        return _particles_ak(columns, fields) if blocks == "particles" else _interactions_ak(columns, fields)
    if library == "arrow":
        if blocks != "particles":
            raise UsageError(_ARROW_BLOCKS)
        return arrow_table(columns, fields, first)
    return (
        _particles_pd(columns, fields, first)
        if blocks == "particles"
        else _interactions_pd(columns, fields, first)
    )


# --- checking the arguments -----------------------------------------------------------


_ARROW_BLOCKS = "library 'arrow' gives particle blocks; read interactions with 'np', 'ak' or 'pd'"


def _read_one(
    source: Source,
    quantities: Sequence[str],
    fields: Sequence[str] | None,
    library: str,
    events: slice | None,
    blocks: Blocks,
    options: ReadOptions,
) -> Any:
    names, wanted = _columns(quantities, fields)
    _check_library(library)
    if library == "arrow" and blocks != "particles":
        raise UsageError(_ARROW_BLOCKS)
    _event_range(events)
    columns, first = read_columns(os.fspath(source), names, wanted, blocks, events, options)
    return convert(columns, wanted, library, blocks, first)


def _columns(quantities: Sequence[str], fields: Sequence[str] | None) -> tuple[list[str], list[str]]:
    """The checked quantity list and the requested fields, each named once, in order."""
    names = check_quantities(quantities)
    if fields is None:
        return names, list(dict.fromkeys(names))
    if isinstance(fields, str):
        raise UsageError(f"fields must be a sequence of names, not the string {fields!r}")
    wanted = list(dict.fromkeys(fields))
    for name in wanted:
        if name not in QUANTITY_TYPES:
            raise UsageError(unknown(f"Unknown field {name!r}: not a known quantity", name, QUANTITY_TYPES))
        if name not in names:
            raise UsageError(f"Field {name!r} is not in the quantity list")
    return names, wanted


def _check_library(library: object) -> None:
    if library not in LIBRARIES:
        raise UsageError(f"Unknown library {library!r}: use 'np', 'ak', 'pd' or 'arrow'")


def check_blocks(blocks: object) -> None:
    if blocks not in ("particles", "interactions"):
        raise UsageError(f"Unknown blocks {blocks!r}: use 'particles' or 'interactions'")


def _event_range(events: object) -> tuple[int, int | None]:
    if events is None:
        return 0, None
    if isinstance(events, slice) and events.step in (None, 1):
        start, stop = events.start, events.stop
        if all(
            v is None or (isinstance(v, int) and not isinstance(v, bool) and v >= 0) for v in (start, stop)
        ):
            return start or 0, stop
    raise UsageError(f"Bad events {events!r}: give a slice with non-negative start and stop and no step")


def _paths(sources: Source | Iterable[Source]) -> list[str]:
    if isinstance(sources, str | os.PathLike):
        return [os.fspath(sources)]
    return [os.fspath(s) for s in sources]


# --- building the libraries' objects --------------------------------------------------


def _record_list(ak: Any, columns: Mapping[str, np.ndarray], fields: Sequence[str], prefix: str,
                 offsets: np.ndarray) -> Any:  # fmt: skip
    """A variable-length list of records over flat columns, sharing their memory."""
    contents = [ak.contents.NumpyArray(columns[prefix + name]) for name in fields]
    records = ak.contents.RecordArray(contents, list(fields), length=int(offsets[-1]))
    return ak.contents.ListOffsetArray(ak.index.Index64(offsets), records)


#: Named records over the same columns as "particles": (record name, field -> quantity).
#: "Momentum4D" is the name the `vector` package gives its behaviours (``vector.register_awkward()``),
#: so that ``events.momentum.pt`` and ``.rapidity`` work; the position keeps x, y, z apart
#: from the momentum, where a plain ``y`` would be read as rapidity.
VECTOR_RECORDS: dict[str, tuple[str, dict[str, str]]] = {
    "momentum": ("Momentum4D", {"px": "px", "py": "py", "pz": "pz", "E": "p0"}),
    "position": ("Vector4D", {"t": "t", "x": "x", "y": "y", "z": "z"}),
}


def _vector_list(ak: Any, columns: Mapping[str, np.ndarray], record: str, fields: dict[str, str],
                 offsets: np.ndarray) -> Any:  # fmt: skip
    contents = [ak.contents.NumpyArray(columns[quantity]) for quantity in fields.values()]
    records = ak.contents.RecordArray(
        contents, list(fields), length=int(offsets[-1]), parameters={"__record__": record}
    )
    return ak.contents.ListOffsetArray(ak.index.Index64(offsets), records)


def _particles_ak(columns: Mapping[str, np.ndarray], fields: Sequence[str]) -> Any:
    import awkward as ak

    n = len(columns["block_event_number"])
    offsets = columns["block_offsets"]
    impact = ak.contents.IndexedOptionArray(
        ak.index.Index64(columns["block_end_index"]), ak.contents.NumpyArray(columns["end_impact_parameter"])
    )
    contents = [
        ak.contents.NumpyArray(columns["block_event_number"]),
        impact,
        _record_list(ak, columns, fields, "", offsets),
    ]
    names = ["event_number", "impact_parameter", "particles"]
    for name, (record, parts) in VECTOR_RECORDS.items():
        if set(parts.values()) <= set(fields):  # only where every component was read
            contents.append(_vector_list(ak, columns, record, parts, offsets))
            names.append(name)
    return ak.Array(ak.contents.RecordArray(contents, names, length=n))


def _interactions_ak(columns: Mapping[str, np.ndarray], fields: Sequence[str]) -> Any:
    import awkward as ak

    scalars = ["n_in", "n_out", "rho", "sigma", "sigma_p", "process"]
    layout = ak.contents.RecordArray(
        [ak.contents.NumpyArray(columns[name]) for name in scalars]
        + [
            _record_list(ak, columns, fields, "incoming:", columns["incoming_offsets"]),
            _record_list(ak, columns, fields, "outgoing:", columns["outgoing_offsets"]),
        ],
        [*scalars, "incoming", "outgoing"],
        length=len(columns["n_in"]),
    )
    return ak.Array(layout)


def _within(offsets: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(list index, position within the list) of every item of lists with these offsets."""
    counts = np.diff(offsets)
    owner = np.repeat(np.arange(len(counts)), counts)
    return owner, np.arange(int(offsets[-1])) - np.repeat(offsets[:-1], counts)


def _particles_pd(columns: Mapping[str, np.ndarray], fields: Sequence[str], first: int) -> Any:
    import pandas as pd

    block, particle = _within(columns["block_offsets"])
    index = pd.MultiIndex.from_arrays([block + first, particle], names=["block", "particle"])
    return pd.DataFrame(event_columns(columns, block) | {name: columns[name] for name in fields}, index=index)


def event_columns(columns: Mapping[str, np.ndarray], block: np.ndarray) -> dict[str, np.ndarray]:
    """The event number and impact parameter (NaN without an end block) of each particle's block."""
    end = columns["block_end_index"]
    # Index -1 (no end block) picks the NaN appended at the end.
    impact = np.append(columns["end_impact_parameter"], np.nan)[end]
    return {"event_number": columns["block_event_number"][block], "impact_parameter": impact[block]}


def _interactions_pd(columns: Mapping[str, np.ndarray], fields: Sequence[str], first: int) -> Any:
    import pandas as pd

    frames = []
    for direction, prefix in (("in", "incoming"), ("out", "outgoing")):
        owner, position = _within(columns[f"{prefix}_offsets"])
        index = pd.MultiIndex.from_arrays(
            [owner + first, np.full(len(owner), direction), position],
            names=["interaction", "direction", "particle"],
        )
        data = {
            name: columns[name][owner] for name in ("n_in", "n_out", "rho", "sigma", "sigma_p", "process")
        }
        data |= {name: columns[f"{prefix}:{name}"] for name in fields}
        frames.append(pd.DataFrame(data, index=index))
    return pd.concat(frames).sort_index()


def _pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError:
        raise ImportError(MISSING) from None
    return pyarrow


def arrow_table(columns: Mapping[str, np.ndarray], fields: Sequence[str], first: int = 0) -> Any:
    """The particles of raw particle-block columns as a pyarrow Table (columns share memory)."""
    pa = _pyarrow()
    block, particle = _within(columns["block_offsets"])
    end = columns["block_end_index"][block]
    impact = np.append(columns["end_impact_parameter"], np.nan)[end]
    data = {
        "block": pa.array(block + first),
        "particle": pa.array(particle),
        "event_number": pa.array(columns["block_event_number"][block]),
        "impact_parameter": pa.array(impact, mask=end < 0),
    }
    data |= {name: pa.array(columns[name]) for name in fields}
    return pa.table(data)


#: What `to_parquet` asks for when pyarrow is missing.
MISSING = "Parquet and Arrow need pyarrow: pip install 'vetch[parquet]'"
