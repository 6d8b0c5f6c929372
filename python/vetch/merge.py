"""Combining the state dicts of partial runs of one analysis.

`merge_states(name, states)` picks the merge function of the analysis `name`:

1. the function given as ``merge=``;
2. else a function registered for the name with `register_merge` ("bulk" and "centrality"
   come registered with the rules of their result kinds, `vetch.results`; `vetch.run`
   registers the ``merge_states`` attribute of a Python analysis factory);
3. else the generic rule, `merge_generic`.

The generic rule refuses finalized states (marked ``"finalized": True`` by `vetch.finalize`)
and walks the states side by side:

* a key that describes binning must hold equal values in every state that has it, and is
  copied; binning keys are "meta", "edges", "bins", "nbins", "binning" and any key ending
  in "_edges", "_bins" or "_binning";
* dicts merge key by key; a key found in only some states is merged over those states
  (so a species seen in one file only is kept as it is);
* numbers add (booleans, strings, None and other values must be equal instead);
* NumPy arrays add element-wise and must have equal shapes;
* lists and tuples add element-wise and must have equal lengths;
* histograms (`hist.Hist`, any boost-histogram) add with ``+``, which needs equal axes and
  storage (growing category axes are united).

Every merge function takes a sequence of states and returns a new state; it must leave its
inputs unchanged, and merging is done in groups (a tree), so it must be associative.
"""

from __future__ import annotations

import copy
import numbers
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np

from ._compact import Packed, merge_packed, pack, unpack
from ._hist_states import is_hist, merge_hists
from .results import KINDS
from .results.common import is_binning_key, is_finalized, same

State = Mapping[str, Any]
MergeFunction = Callable[[Sequence[State]], dict[str, Any]]


def merge_states(name: str, states: Sequence[State], merge: MergeFunction | None = None) -> dict[str, Any]:
    """Merge the states of partial runs of the analysis `name` into a new state."""
    states = list(states)
    if not states:
        raise ValueError(f"{name}: no states to merge")
    function = merge or _MERGERS.get(name, merge_generic)
    return function(states)


def register_merge(name: str, merge: MergeFunction | None) -> None:
    """Use `merge` for the states of the analysis `name` (None restores the generic rule)."""
    if merge is None:
        _MERGERS.pop(name, None)
    else:
        _MERGERS[name] = merge


def merge_function(name: str) -> MergeFunction:
    """The function that `merge_states` uses for `name` when none is given."""
    return _MERGERS.get(name, merge_generic)


# --- the generic rule -------------------------------------------------------------------


def merge_generic(states: Sequence[State]) -> dict[str, Any]:
    """Merge states by the generic rule of this module's docstring."""
    states = list(states)
    if not states:
        raise ValueError("no states to merge")
    if any(isinstance(state, Packed) for state in states):  # while a run merges (`vetch._compact`)
        merged: dict[str, Any] = _merge_packed(list(states))
        return merged
    for i, state in enumerate(states):
        if not isinstance(state, Mapping):
            raise ValueError(f"state {i} is a {type(state).__name__}, not a dict")
        if is_finalized(state):
            raise ValueError(f"state {i} is already finalized (normalised); merge raw states")
    result = _merge(states, ())
    assert isinstance(result, dict)
    return result


def _merge_packed(states: list[Any]) -> Any:
    """States of which some are packed while a run merges them (`vetch._compact`): by their
    buffers when they share a layout, else key by key and packed again."""
    if all(type(s) is Packed for s in states):
        merged = merge_packed(states)
        if merged is not None:
            return merged
    result = merge_generic([unpack(s) if type(s) is Packed else s for s in states])
    return pack(result) or result


def _merge(values: list[Any], path: tuple[Any, ...]) -> Any:
    first = values[0]
    if path and is_binning_key(path[-1]):
        _require_equal(values, path, "binning")
        return copy.deepcopy(first)
    if any(is_hist(v) for v in values):
        return merge_hists(values, _where(path))
    if all(isinstance(v, Mapping) for v in values):
        keys: dict[Any, None] = {}
        for v in values:
            keys.update(dict.fromkeys(v))
        return {k: _merge([v[k] for v in values if k in v], (*path, k)) for k in keys}
    if any(isinstance(v, np.ndarray) for v in values):
        return _add_arrays(values, path)
    if all(_is_number(v) for v in values):
        total = first
        for v in values[1:]:
            total = total + v
        return total
    if all(isinstance(v, list | tuple) for v in values):
        return _add_sequences(values, path)
    _require_equal(values, path, "value")
    return copy.deepcopy(first)


def _is_number(value: object) -> bool:
    return isinstance(value, numbers.Number) and not isinstance(value, bool | np.bool_)


def _add_arrays(values: list[Any], path: tuple[Any, ...]) -> np.ndarray:
    arrays = [np.asarray(v) for v in values]
    shapes = {a.shape for a in arrays}
    if len(shapes) > 1:
        raise ValueError(f"cannot merge {_where(path)}: arrays of different shapes {sorted(shapes)}")
    if any(a.dtype.kind not in "biufc" for a in arrays):
        raise ValueError(f"cannot merge {_where(path)}: arrays that are not numeric")
    total = arrays[0].copy()
    for a in arrays[1:]:
        total = total + a
    return total


def _add_sequences(values: list[Any], path: tuple[Any, ...]) -> list[Any] | tuple[Any, ...]:
    lengths = {len(v) for v in values}
    if len(lengths) > 1:
        raise ValueError(f"cannot merge {_where(path)}: sequences of different lengths {sorted(lengths)}")
    stacked = _numbers(values)
    if stacked is not None:
        # Counts lists are long; one NumPy sum instead of a Python call per element.
        merged: list[Any] = stacked.sum(axis=0).tolist()
    else:
        merged = [_merge([v[i] for v in values], (*path, i)) for i in range(len(values[0]))]
    return tuple(merged) if isinstance(values[0], tuple) else merged


def _numbers(values: list[Any]) -> np.ndarray | None:
    """The sequences as one 2-D numeric array, or None if they hold anything but numbers."""
    if not values[0]:
        return None
    try:
        stacked = np.array(values)
    except (ValueError, TypeError):
        return None
    if stacked.ndim != 2 or stacked.dtype.kind not in "iuf":
        return None
    # Booleans would pass as numbers once stacked with ints; they must be equal instead.
    if stacked.dtype.kind in "iu" and any(bool in set(map(type, v)) for v in values):
        return None
    return stacked


def _require_equal(values: list[Any], path: tuple[Any, ...], what: str) -> None:
    for i, v in enumerate(values[1:], start=1):
        if not _equal(values[0], v):
            raise ValueError(f"cannot merge {_where(path)}: the {what} differs between states (0 and {i})")


def _equal(a: Any, b: Any) -> bool:
    if isinstance(a, list | tuple) and isinstance(b, list | tuple) and type(a) is not type(b):
        return len(a) == len(b) and all(_equal(x, y) for x, y in zip(a, b, strict=True))
    return same(a, b)


def _where(path: tuple[Any, ...]) -> str:
    return "state" + "".join(f"[{k!r}]" for k in path) if path else "the states"


# --- the built-in analyses --------------------------------------------------------------

# Their rules live with everything else about their states, in `vetch.results`.
_MERGERS: dict[str, MergeFunction] = {name: kind.merge for name, kind in KINDS.items()}
