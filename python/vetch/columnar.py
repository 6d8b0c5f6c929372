"""Columnar analyses: classes that process chunks of columns instead of single blocks.

A columnar analysis is a class (given to `vetch.run` or ``vetch analyze -a`` as
``NAME=package.module:Class``) with a method ``process(chunk) -> state``; the chunk is a
`vetch._arrays.Chunk` as `vetch.iterate` yields it. Optional class attributes choose what it
gets: ``library`` ("np", the default, "ak" or "pd"), ``fields`` (default: every quantity of
the list) and ``step_size`` (default "100 MB"). Optional methods:

* ``merge(states) -> state``, a static or class method (or a method of a fresh instance):
  combines the states of chunks and of files; without it the generic rule of `vetch.merge`
  applies;
* ``finalize(results)`` and ``save_results(path, results)``, as for the other Python analyses.

Each file is read once: the chunks feed the columnar analyses while every block of the file
also goes to the built-in and block-wise Python analyses of the same run.
"""

from __future__ import annotations

import inspect
from collections.abc import Callable, Sequence
from typing import Any

import _vetch

from . import _native
from ._arrays import Chunk, _columns, convert, parse_step_size
from ._inputs import InputPath
from ._reading import WHOLE_FILE, FileReport, ReadOptions, column_reader
from .errors import UsageError
from .merge import merge_function

DEFAULT_STEP_SIZE = "100 MB"


def is_columnar(factory: object) -> bool:
    """Whether an analysis factory is a columnar analysis (it has ``process``)."""
    return callable(getattr(factory, "process", None))


def merge_of(factory: Any) -> Callable[[Sequence[Any]], Any] | None:
    """The ``merge`` of a columnar analysis class as a function of the states, if it has one."""
    if not is_columnar(factory) or not callable(getattr(factory, "merge", None)):
        return None
    if isinstance(inspect.getattr_static(factory, "merge", None), staticmethod | classmethod):
        merge: Callable[[Sequence[Any]], Any] = factory.merge
        return merge
    return lambda states: factory().merge(list(states))


def check(name: str, factory: Any, quantities: Sequence[str]) -> None:
    """Refuse a columnar analysis whose fields, library or step size cannot work, before reading."""
    fields = getattr(factory, "fields", None)
    try:
        _columns(quantities, None if fields is None else list(fields))
    except ValueError as exc:
        raise UsageError(f"Analysis {name!r}: {exc}") from None
    library = getattr(factory, "library", "np")
    if library not in ("np", "ak", "pd"):
        raise UsageError(f"Analysis {name!r}: unknown library {library!r}: use 'np', 'ak' or 'pd'")
    try:
        parse_step_size(getattr(factory, "step_size", DEFAULT_STEP_SIZE))
    except ValueError as exc:
        raise UsageError(f"Analysis {name!r}: {exc}") from None


def read_file(
    path: InputPath,
    quantities: Sequence[str],
    analyses: Sequence[tuple[str, Any]],
    options: ReadOptions = WHOLE_FILE,
) -> tuple[dict[str, Any], FileReport]:
    """Read one file once for every analysis; returns ``{analysis name: state}`` and what the
    read found (`FileReport`, with the particle blocks held back from the block-wise analyses).

    `analyses` pairs each name with its columnar class, or with a new block-wise analysis
    (a ``_vetch.Analysis``: built-in, Python, or the analyses per event class), which gets
    every block, or with ``options.blocks == "last"`` only the last particle block of each
    event (as a run without columnar analyses feeds them); the columnar analyses get the
    columns of every block. The file is checked as every read checks it
    (`vetch._reading.column_reader`).
    """
    names = list(quantities)
    columnar = [(name, factory) for name, factory in analyses if is_columnar(factory)]
    accessor = None
    created = [(name, analysis) for name, analysis in analyses if not is_columnar(analysis)]
    if created:
        accessor = _vetch.DispatchingAccessor()
        for _, analysis in created:
            accessor.register_analysis(analysis)
    wanted: dict[str, None] = {}
    for _, factory in columnar:
        fields = getattr(factory, "fields", None)
        wanted.update(dict.fromkeys(_columns(names, None if fields is None else list(fields))[1]))
    step_bytes, step_blocks = min(
        parse_step_size(getattr(factory, "step_size", DEFAULT_STEP_SIZE)) for _, factory in columnar
    )
    fields = list(wanted)
    instances = [(name, factory(), getattr(factory, "library", "np")) for name, factory in columnar]
    # One running state per analysis: each chunk's state is merged into it as the chunk ends, so
    # that a file of many chunks holds one state and one chunk at a time, not every chunk's state
    # until its end.
    states: dict[str, Any] = {}
    final_states = options.blocks == "last"
    with column_reader(
        path, names, fields, "particles", options, forward_final_states=final_states
    ) as reader:
        while True:
            columns, first, count, start, stop = reader.read(step_bytes, step_blocks, accessor)
            # Every chunk with blocks is processed; a file without any gives one empty chunk.
            if count or not states:
                for name, instance, library in instances:
                    data = convert(columns, fields, library, "particles", reader.first_block)
                    state = instance.process(
                        Chunk(reader.path, range(first, first + count), start, stop, data)
                    )
                    states[name] = merge_function(name)([states[name], state]) if name in states else state
                    del data, state
            if reader.finished:
                break
    if accessor is not None:
        # The reader makes no call at the end of a file: an event held for its end block closes now.
        _native.end_of_input(accessor)
    result = dict(states)
    result.update({name: analysis.to_state_dict() for name, analysis in created})
    report = reader.report
    report.particle_blocks_skipped = reader.particle_blocks_held_back
    return {name: result[name] for name, _ in analyses}, report
