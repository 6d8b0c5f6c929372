"""Combining the state dicts of partial runs of one analysis.

`merge_states(name, states)` picks the merge function of the analysis `name`:

1. the function given as ``merge=``;
2. else a function registered for the name with `register_merge` ("bulk" and "centrality"
   come registered; `vetch.run` registers the ``merge_states`` attribute of a Python
   analysis factory);
3. else the generic rule, `merge_generic`.

The generic rule walks the states side by side:

* a key that describes binning must hold equal values in every state that has it, and is
  copied; binning keys are "meta", "edges", "bins", "nbins", "binning" and any key ending
  in "_edges", "_bins" or "_binning";
* dicts merge key by key; a key found in only some states is merged over those states
  (so a species seen in one file only is kept as it is);
* numbers add (booleans, strings, None and other values must be equal instead);
* NumPy arrays add element-wise and must have equal shapes;
* lists and tuples add element-wise and must have equal lengths.

Every merge function takes a sequence of states and returns a new state; it must leave its
inputs unchanged, and merging is done in groups (a tree), so it must be associative.
"""

from __future__ import annotations

import copy
import numbers
import operator
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np

State = Mapping[str, Any]
MergeFunction = Callable[[Sequence[State]], dict[str, Any]]

BINNING_KEYS = frozenset({"meta", "edges", "bins", "nbins", "binning"})
BINNING_SUFFIXES = ("_edges", "_bins", "_binning")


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


def is_binning_key(key: object) -> bool:
    return isinstance(key, str) and (key in BINNING_KEYS or key.endswith(BINNING_SUFFIXES))


# --- the generic rule -------------------------------------------------------------------


def merge_generic(states: Sequence[State]) -> dict[str, Any]:
    """Merge states by the generic rule of this module's docstring."""
    states = list(states)
    if not states:
        raise ValueError("no states to merge")
    for i, state in enumerate(states):
        if not isinstance(state, Mapping):
            raise ValueError(f"state {i} is a {type(state).__name__}, not a dict")
    merged = _merge(states, ())
    assert isinstance(merged, dict)
    return merged


def _merge(values: list[Any], path: tuple[Any, ...]) -> Any:
    first = values[0]
    if path and is_binning_key(path[-1]):
        _require_equal(values, path, "binning")
        return copy.deepcopy(first)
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
    if all(all(_is_number(x) for x in v) for v in values):
        # Counts lists are long; one NumPy sum instead of a Python call per element.
        merged: list[Any] = np.sum([np.asarray(v) for v in values], axis=0).tolist() if values[0] else []
    else:
        merged = [_merge([v[i] for v in values], (*path, i)) for i in range(len(values[0]))]
    return tuple(merged) if isinstance(values[0], tuple) else merged


def _require_equal(values: list[Any], path: tuple[Any, ...], what: str) -> None:
    for i, v in enumerate(values[1:], start=1):
        if not _equal(values[0], v):
            raise ValueError(f"cannot merge {_where(path)}: the {what} differs between states (0 and {i})")


def _equal(a: Any, b: Any) -> bool:
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return bool(np.shape(a) == np.shape(b) and np.array_equal(a, b))
    if isinstance(a, Mapping) and isinstance(b, Mapping):
        return a.keys() == b.keys() and all(_equal(a[k], b[k]) for k in a)
    if isinstance(a, list | tuple) and isinstance(b, list | tuple):
        return len(a) == len(b) and all(_equal(x, y) for x, y in zip(a, b, strict=True))
    return bool(a == b)


def _where(path: tuple[Any, ...]) -> str:
    return "state" + "".join(f"[{k!r}]" for k in path) if path else "the states"


# --- the built-in analyses --------------------------------------------------------------


def merge_bulk(states: Sequence[State]) -> dict[str, Any]:
    """Merge "bulk" states: events add, species are united, counts of a species add.

    The binning ("meta", and every species' edges and bin counts) must be the same.
    """
    states = _checked("bulk", states, ("n_events", "meta", "spectra"))
    meta = _same_binning("bulk", states, "meta", operator.itemgetter("meta"))
    spectra: dict[int, list[State]] = {}
    for state in states:
        for code, entry in state["spectra"].items():
            spectra.setdefault(code, []).append(entry)
    merged: dict[Any, Any] = {}
    for code in sorted(spectra):
        entries = spectra[code]
        for key in ("x_edges", "y_edges", "x_bins", "y_bins", "counts"):
            if any(key not in e for e in entries):
                raise ValueError(f"bulk: species {code} lacks {key!r} in a state")
        for key in ("x_edges", "y_edges", "x_bins", "y_bins"):
            _same_binning("bulk", entries, f"spectra[{code}][{key!r}]", operator.itemgetter(key))
        size = entries[0]["x_bins"] * entries[0]["y_bins"]
        if any(len(e["counts"]) != size for e in entries):
            raise ValueError(f"bulk: species {code} has counts of a size other than x_bins * y_bins = {size}")
        merged[code] = {
            "x_edges": list(entries[0]["x_edges"]),
            "y_edges": list(entries[0]["y_edges"]),
            # finalize normalises "counts" in place, which it does only for a list.
            "counts": np.sum([np.asarray(e["counts"], dtype=float) for e in entries], axis=0).tolist(),
            "x_bins": entries[0]["x_bins"],
            "y_bins": entries[0]["y_bins"],
        }
    return {"n_events": sum(int(s["n_events"]) for s in states), "meta": meta, "spectra": merged}


def merge_centrality(states: Sequence[State]) -> dict[str, Any]:
    """Merge "centrality" states: events, spectators, charged particles and dNch/deta add.

    The binning ("meta" and the size of the dNch/deta counts) must be the same.
    """
    states = _checked(
        "centrality", states, ("n_events", "n_spectators", "n_charged_total", "dNch_deta", "meta")
    )
    for i, state in enumerate(states):
        if "mean_n_charged" in state:
            raise ValueError(f"centrality: state {i} is already finalized (it has 'mean_n_charged')")
    meta = _same_binning("centrality", states, "meta", operator.itemgetter("meta"))
    counts = [np.asarray(s["dNch_deta"]["counts"], dtype=np.float64) for s in states]
    if len({c.shape for c in counts}) > 1:
        raise ValueError(
            f"centrality: cannot merge states with different binning: 'dNch_deta' counts of shapes "
            f"{sorted({c.shape for c in counts})}"
        )
    total = np.zeros_like(counts[0])
    for c in counts:
        total += c
    return {
        "n_events": sum(int(s["n_events"]) for s in states),
        "n_spectators": sum(int(s["n_spectators"]) for s in states),
        "n_charged_total": sum(int(s["n_charged_total"]) for s in states),
        "dNch_deta": {"counts": total},
        "meta": meta,
    }


def _checked(name: str, states: Sequence[State], keys: tuple[str, ...]) -> list[State]:
    states = list(states)
    if not states:
        raise ValueError(f"{name}: no states to merge")
    for i, state in enumerate(states):
        if not isinstance(state, Mapping):
            raise ValueError(f"{name}: state {i} is a {type(state).__name__}, not a dict")
        missing = [k for k in keys if k not in state]
        if missing:
            raise ValueError(f"{name}: state {i} lacks {', '.join(map(repr, missing))}")
    return states


def _same_binning(name: str, items: Sequence[Any], what: str, get: Callable[[Any], Any]) -> Any:
    reference = get(items[0])
    for i, item in enumerate(items[1:], start=1):
        if not _equal(reference, get(item)):
            detail = ""
            if isinstance(reference, Mapping) and isinstance(get(item), Mapping):
                other = get(item)
                differing = [k for k in {**reference, **other} if not _equal(reference.get(k), other.get(k))]
                detail = f" ({', '.join(map(repr, differing))})"
            raise ValueError(
                f"{name}: cannot merge states with different binning: {what}{detail} differs "
                f"between states 0 and {i}"
            )
    return copy.deepcopy(reference)


_MERGERS: dict[str, MergeFunction] = {"bulk": merge_bulk, "centrality": merge_centrality}
