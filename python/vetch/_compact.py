"""States in a compact form while a run merges them: a table of entries and two flat buffers.

A state of "flow" or "spectra" per class holds thousands of small arrays (per class, species
and harmonic). As dicts of arrays they cost a Python object each to pickle between processes
and to merge (the generic rule walks them key by key). A `Packed` state keeps every float64
array and float of the state, in walk order, in one float64 buffer, every int in one int64
buffer, and a table of its entries: (path of keys, kind, shape or value), pickled once.

The generic rule of `vetch.merge` merges packed states by their buffers: states with equal
tables by adding the buffers in order; others over the union of their entries, in the order
in which the generic rule meets the keys, each entry taking the value of the first state
that has it and adding those of the next ones. Those are the additions, in the same order,
that it makes key by key, hence the same bits. Entries that do not agree (one kind here,
another there; arrays of other shapes; binning or text that differs) are merged key by key,
as before, which says what differs. `unpacked` turns a packed state back into the very
state it holds: the results of a run and the files keep the dicts of today.

Only states that hold nothing else are packed (`pack` returns None otherwise): dicts with
str or int keys, float64 arrays, floats and ints; under binning keys, and as text, bools or
None, anything. Lists of numbers outside binning (which the generic rule adds as NumPy rows)
keep a state as it is.
"""

from __future__ import annotations

import io
import math
import pickle
from typing import Any

import numpy as np

from .results.common import is_binning_key, same

_DICT, _ARRAY, _FLOAT, _INT, _VALUE = range(5)

#: (path of keys, kind, shape of an array or the value itself, else None)
Entry = tuple[tuple[Any, ...], int, Any]


#: Tables met in this process, by their bytes: states of one run share a few (per class and
#: batch the species seen are mostly the same), each decoded once. Emptied at `_KEPT` tables
#: (a long-lived client meets new ones run after run).
_TABLES: dict[bytes, tuple[Entry, ...]] = {}
_KEPT = 256


class Packed:
    """A state as the table of its entries and its float64 and int64 buffers."""

    __slots__ = ("_layout", "entries", "floats", "ints")

    def __init__(
        self, entries: tuple[Entry, ...], floats: np.ndarray, ints: np.ndarray, layout: bytes | None = None
    ) -> None:
        self.entries = entries
        self.floats = floats
        self.ints = ints
        self._layout = layout

    def __reduce__(self) -> tuple[Any, ...]:
        # The table travels as its bytes: a receiver that has met it decodes it once.
        layout = self.layout()
        # Most bins of a state per class stay empty: where that pays, only the touched ones
        # travel, with a bit per bin (-0.0 counts as touched: the bits come back as they were).
        touched = self.floats.view(np.uint64) != 0
        count = int(touched.sum())
        if count * 8 + self.floats.size // 8 >= self.floats.nbytes:
            return (_from_table, (layout, self.floats, self.ints))
        return (
            _with_touched,
            (layout, self.floats.size, np.packbits(touched), self.floats[touched], self.ints),
        )

    def layout(self) -> bytes:
        """The table pickled without memo: equal tables give equal bytes."""
        if self._layout is None:
            buffer = io.BytesIO()
            pickler = pickle.Pickler(buffer, protocol=pickle.HIGHEST_PROTOCOL)
            pickler.fast = True
            pickler.dump(self.entries)
            self._layout = buffer.getvalue()
        return self._layout


def _table(layout: bytes) -> tuple[Entry, ...]:
    entries = _TABLES.get(layout)
    if entries is None:
        if len(_TABLES) >= _KEPT:
            _TABLES.clear()
        entries = _TABLES[layout] = pickle.loads(layout)
    return entries


def _from_table(layout: bytes, floats: np.ndarray, ints: np.ndarray) -> Packed:
    return Packed(_table(layout), floats, ints, layout)


def _with_touched(layout: bytes, size: int, bits: np.ndarray, values: np.ndarray, ints: np.ndarray) -> Packed:
    """A packed state from its touched bins: where `bits` is set, the next of `values`."""
    floats = np.zeros(size)
    floats[np.unpackbits(bits, count=size).view(bool)] = values
    return Packed(_table(layout), floats, ints, layout)


class _NotPacked(Exception):
    """A value that is not packed: the state stays as it is."""


#: Whether a key is a binning key, by key: states repeat a few hundred keys many times.
_BINNING: dict[str, bool] = {}
_F64 = np.dtype(np.float64)


def _walk(
    value: dict[Any, Any], path: tuple[Any, ...], entries: list[Entry], floats: list[Any], ints: list[int]
) -> None:
    """Put `value` and what it holds in the table, in walk order; floats collects arrays and
    single floats (joined at the end)."""
    entries.append((path, _DICT, None))
    for key, item in value.items():
        if type(key) is str:
            binning = _BINNING.get(key)
            if binning is None:
                binning = _BINNING[key] = is_binning_key(key)
        elif type(key) is int:
            binning = False
        else:
            raise _NotPacked
        at = (*path, key)
        kind = type(item)
        if binning or kind is str or kind is bool or item is None:
            entries.append((at, _VALUE, item))
        elif kind is np.ndarray:
            if item.dtype != _F64:
                raise _NotPacked
            floats.append(item if item.ndim == 1 else item.reshape(-1))
            entries.append((at, _ARRAY, item.shape))
        elif kind is dict:
            _walk(item, at, entries, floats, ints)
        elif kind is float:
            floats.append(item)
            entries.append((at, _FLOAT, None))
        elif kind is int and -(2**62) < item < 2**62:  # sums of larger ones could leave int64
            ints.append(item)
            entries.append((at, _INT, None))
        else:
            raise _NotPacked


def pack(state: Any) -> Packed | None:
    """`state` packed, or None when it holds something that is not packed (see above)."""
    if type(state) is not dict:
        return None
    entries: list[Entry] = []
    floats: list[Any] = []
    ints: list[int] = []
    try:
        _walk(state, (), entries, floats, ints)
    except _NotPacked:
        return None
    if len(_BINNING) > 4096:  # keys of Python analyses may be many
        _BINNING.clear()
    return Packed(tuple(entries), _joined(floats), np.array(ints, dtype=np.int64))


def _joined(pieces: list[Any]) -> np.ndarray:
    """Arrays and single floats, in order, as one float64 buffer."""
    parts: list[np.ndarray] = []
    run: list[float] = []
    for piece in pieces:
        if type(piece) is float:
            run.append(piece)
            continue
        if run:
            parts.append(np.array(run))
            run = []
        parts.append(piece)
    if run:
        parts.append(np.array(run))
    return np.concatenate(parts) if parts else np.zeros(0)


def _size(kind: int, shape: Any) -> int:
    if kind == _ARRAY:
        return math.prod(shape)
    return 1 if kind == _FLOAT else 0


def unpack(packed: Packed) -> dict[str, Any]:
    """The state that `packed` holds, made anew."""
    root: dict[Any, Any] = {}
    nodes: dict[tuple[Any, ...], dict[Any, Any]] = {(): root}
    at_float = at_int = 0
    value: Any
    for path, kind, detail in packed.entries:
        if not path:
            continue  # the root
        if kind == _DICT:
            value = nodes[path] = {}
        elif kind == _ARRAY:
            size = _size(kind, detail)
            value = packed.floats[at_float : at_float + size].reshape(detail).copy()
            at_float += size
        elif kind == _FLOAT:
            value = float(packed.floats[at_float])
            at_float += 1
        elif kind == _INT:
            value = int(packed.ints[at_int])
            at_int += 1
        else:
            value = pickle.loads(pickle.dumps(detail, protocol=pickle.HIGHEST_PROTOCOL))  # a copy
        nodes[path[:-1]][path[-1]] = value
    return root


def merge_packed(states: list[Packed]) -> Packed | None:
    """Packed states merged by their buffers; None when their entries do not agree."""
    first = states[0]
    if all(s.layout() == first.layout() for s in states[1:]):
        floats = first.floats.copy()
        ints = first.ints.copy()
        for state in states[1:]:
            floats += state.floats
            ints += state.ints
        return Packed(first.entries, floats, ints, first.layout())
    return _merge_union(states)


def _merge_union(states: list[Packed]) -> Packed | None:
    """The union of the entries of `states`, in the order the generic rule meets their keys."""
    # Tables recur (per class and batch the species seen are mostly the same): each distinct
    # one is walked once. A later state with a table already met brings no new key.
    tables: dict[bytes, tuple[Entry, ...]] = {}
    for state in states:
        tables.setdefault(state.layout(), state.entries)
    union: dict[tuple[Any, ...], Entry] = {}
    for entries in tables.values():
        for entry in entries:
            found = union.setdefault(entry[0], entry)
            if found is not entry and not _agree(found, entry):
                return None
    # A key first met in a later state comes after the keys of the earlier ones at its
    # level, as in the generic rule; each dict's keys follow it.
    merged = _in_tree_order(list(union.values()))
    float_at, n_floats, int_at, n_ints = _offsets(merged)
    places = {
        layout: (
            _own(_float_positions(entries, float_at), n_floats),
            _own(_int_positions(entries, int_at), n_ints),
        )
        for layout, entries in tables.items()
    }
    floats = np.zeros(n_floats)
    ints = np.zeros(n_ints, dtype=np.int64)
    seen_floats = np.zeros(n_floats, dtype=bool)
    seen_ints = np.zeros(n_ints, dtype=bool)
    for state in states:
        float_places, int_places = places[state.layout()]
        _fold(floats, seen_floats, float_places, state.floats)
        _fold(ints, seen_ints, int_places, state.ints)
    return Packed(tuple(merged), floats, ints)


def _own(index: np.ndarray, size: int) -> np.ndarray | None:
    """None for the places of a state whose entries are the union's, in its order."""
    return None if np.array_equal(index, np.arange(size)) else index


def _fold(total: np.ndarray, seen: np.ndarray, index: np.ndarray | None, values: np.ndarray) -> None:
    """Values at `index` of `total` (None: all of it, in order): the first that comes is taken
    as it is, the next added."""
    if index is None:
        if seen.all():  # the usual case once one state has come
            total += values
            return
        index = np.arange(len(total))
    first = ~seen[index]
    total[index[first]] = values[first]
    total[index[~first]] += values[~first]
    seen[index] = True


def _agree(a: Entry, b: Entry) -> bool:
    try:
        if a == b:
            return True
    except ValueError:  # arrays of binning compare element-wise
        pass
    if a[1] != b[1] or a[1] in (_ARRAY, _DICT):
        return a[1] == b[1] == _DICT
    return a[1] != _VALUE or same(a[2], b[2])


def _in_tree_order(entries: list[Entry]) -> list[Entry]:
    """Entries ordered as a walk of the tree they make, children in the order listed."""
    children: dict[tuple[Any, ...], list[Entry]] = {}
    for entry in entries:
        if entry[0]:
            children.setdefault(entry[0][:-1], []).append(entry)
    ordered: list[Entry] = []
    stack = [e for e in entries if not e[0]]
    while stack:
        entry = stack.pop()
        ordered.append(entry)
        if entry[1] == _DICT:
            stack.extend(reversed(children.get(entry[0], [])))
    return ordered


def _offsets(entries: list[Entry]) -> tuple[dict[tuple[Any, ...], int], int, dict[tuple[Any, ...], int], int]:
    """Where the values of each entry start in the float and int buffers, and their sizes."""
    float_at: dict[tuple[Any, ...], int] = {}
    int_at: dict[tuple[Any, ...], int] = {}
    n_floats = 0
    for path, kind, detail in entries:
        if kind == _INT:
            int_at[path] = len(int_at)
        elif kind in (_ARRAY, _FLOAT):
            float_at[path] = n_floats
            n_floats += _size(kind, detail)
    return float_at, n_floats, int_at, len(int_at)


def _float_positions(entries: tuple[Entry, ...], float_at: dict[tuple[Any, ...], int]) -> np.ndarray:
    """Where each value of the float buffer of a state with `entries` goes in the merged one."""
    paths = [(path, _size(kind, detail)) for path, kind, detail in entries if kind in (_ARRAY, _FLOAT)]
    if not paths:
        return np.zeros(0, dtype=np.intp)
    sizes = np.array([size for _, size in paths], dtype=np.intp)
    to = np.array([float_at[path] for path, _ in paths], dtype=np.intp)
    start = np.cumsum(sizes) - sizes  # of each entry in the state's own buffer
    return np.repeat(to - start, sizes) + np.arange(int(sizes.sum()), dtype=np.intp)


def _int_positions(entries: tuple[Entry, ...], int_at: dict[tuple[Any, ...], int]) -> np.ndarray:
    return np.array([int_at[path] for path, kind, _ in entries if kind == _INT], dtype=np.intp)


def unpacked(value: Any) -> Any:
    """`value` with every packed state in it (in dicts, at any depth) unpacked."""
    if type(value) is Packed:
        return unpack(value)
    if type(value) is dict:
        return {key: unpacked(item) for key, item in value.items()}
    return value


__all__ = ["Packed", "merge_packed", "pack", "unpack", "unpacked"]
