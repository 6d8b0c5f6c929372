"""What every result kind shares: the finalized mark and the checks of states to merge."""

from __future__ import annotations

import copy
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np

State = Mapping[str, Any]

#: The key that `vetch.finalize` sets in every state it finalizes (its value is True).
FINALIZED = "finalized"


def is_finalized(state: object) -> bool:
    """True for a state that `vetch.finalize` has normalised (or that the analysis completed)."""
    return isinstance(state, Mapping) and bool(state.get(FINALIZED))


def check_states(name: str, states: Sequence[State], keys: tuple[str, ...]) -> list[State]:
    """The states as a list, each a dict with `keys`, none finalized; else a ValueError."""
    states = list(states)
    if not states:
        raise ValueError(f"{name}: no states to merge")
    for i, state in enumerate(states):
        if not isinstance(state, Mapping):
            raise ValueError(f"{name}: state {i} is a {type(state).__name__}, not a dict")
        if is_finalized(state):
            raise ValueError(
                f"{name}: state {i} is already finalized (normalised per event); merge raw states"
            )
        missing = [k for k in keys if k not in state]
        if missing:
            raise ValueError(f"{name}: state {i} lacks {', '.join(map(repr, missing))}")
    return states


def same(a: Any, b: Any) -> bool:
    """Equal binning values: lists compare in C, arrays with np.array_equal."""
    if a is b:
        return True
    kinds = (type(a), type(b))
    if kinds == (list, list):
        return bool(a == b)  # one C-level pass; the usual case, so tested first
    if kinds == (dict, dict) or (isinstance(a, Mapping) and isinstance(b, Mapping)):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return bool(np.shape(a) == np.shape(b) and np.array_equal(a, b))
    return bool(a == b)


def copied(value: Any) -> Any:
    """A copy of a binning value that shares nothing mutable with it (numbers are shared)."""
    if type(value) is list and all(type(x) is float for x in value):
        return list(value)
    if type(value) is dict:
        return {k: copied(v) for k, v in value.items()}
    return copy.deepcopy(value)


def same_binning(name: str, items: Sequence[Any], what: str, get: Callable[[Any], Any]) -> Any:
    """A copy of the binning that every item has, or a ValueError naming what differs.

    Each item is compared with the first once; equal lists compare in one C-level pass.
    """
    reference = get(items[0])
    for i, item in enumerate(items[1:], start=1):
        other = get(item)
        if same(reference, other):
            continue
        detail = ""
        if isinstance(reference, Mapping) and isinstance(other, Mapping):
            differing = [k for k in {**reference, **other} if not same(reference.get(k), other.get(k))]
            detail = f" ({', '.join(map(repr, differing))})"
        raise ValueError(
            f"{name}: cannot merge states with different binning: {what}{detail} differs "
            f"between states 0 and {i}"
        )
    return copied(reference)


def hist_metadata(h: Any) -> Mapping[str, Any]:
    """The metadata dict of a histogram, empty when it has none."""
    metadata = h.__dict__.get("metadata")
    return metadata if isinstance(metadata, Mapping) else {}


BINNING_KEYS = frozenset({"meta", "edges", "bins", "nbins", "binning"})


BINNING_SUFFIXES = ("_edges", "_bins", "_binning")


def is_binning_key(key: object) -> bool:
    return isinstance(key, str) and (key in BINNING_KEYS or key.endswith(BINNING_SUFFIXES))
