"""`hist` histograms inside the states of analyses: merging, JSON, ROOT, and a check before reading.

A Python analysis may keep `hist.Hist` (or any boost-histogram) objects anywhere in its state
dict. The generic merge rule adds them with ``+`` (boost-histogram checks that axes and
storage agree, and unites growing category axes); JSON holds them in the UHI schema
(`to_json`, `from_json`, as ``hist.serialization`` and ``uhi.io.json`` define it); the ROOT
file holds every one of up to three axes (`found_hists`).

`check_mergeable` merges the states of two fresh instances of an analysis before any file is
read, so a state that cannot be merged (histograms whose axes differ between instances, or a
value the generic rule cannot combine) is refused at once instead of after the whole read.
"""

from __future__ import annotations

import sys
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any

#: The key that marks a histogram in JSON (the UHI schema's own).
UHI_SCHEMA = "uhi_schema"


def is_hist(value: object) -> bool:
    # Called for every value the generic merge rule meets: no histogram can exist before
    # boost-histogram is imported, so nothing is imported here.
    module = sys.modules.get("boost_histogram")
    return module is not None and isinstance(value, module.Histogram)


def merge_hists(values: Sequence[Any], where: str) -> Any:
    """The sum of histograms; a ValueError naming `where` when they cannot be added."""
    for i, value in enumerate(values):
        if not is_hist(value):
            raise ValueError(
                f"cannot merge {where}: state {i} holds a {type(value).__name__} where others hold "
                "a histogram"
            )
    total = values[0].copy()
    for i, h in enumerate(values[1:], start=1):
        try:
            total += h
        except (ValueError, TypeError) as exc:
            raise ValueError(
                f"cannot merge {where}: the histograms of states 0 and {i} do not add ({exc}: "
                f"{_describe(values[0])} against {_describe(h)})"
            ) from None
    return total


def _describe(h: Any) -> str:
    axes = ", ".join(f"{type(axis).__name__}({len(axis)} bins)" for axis in h.axes)
    return f"[{axes}] with {type(h.storage_type()).__name__} storage"


def check_mergeable(name: str, create: Callable[[], Any], merge: Callable[[Sequence[Any]], Any]) -> None:
    """Refuse an analysis whose fresh states (two instances from `create`) `merge` cannot combine.

    Only states that hold a histogram are checked: the generic rule's other values are
    numbers and arrays that start out alike, and an analysis may build its state lazily.
    """
    try:
        states = [create().to_state_dict(), create().to_state_dict()]
    except Exception:
        return  # an analysis that cannot start fails each file with its own error, as before
    if not any(True for _ in _walk(states[0], ())):
        return
    try:
        merge(states)
    except ValueError as exc:
        raise ValueError(
            f"Analysis {name!r}: its states cannot be merged across files ({exc}); make every "
            "instance build the same histograms (same axes and storage), or give the analysis a "
            "merge_states function"
        ) from None


# --- finding, JSON ----------------------------------------------------------------------------


def found_hists(state: object) -> dict[str, Any]:
    """Every histogram inside a state, by the path of keys to it joined with "/"."""
    return {"/".join(map(str, path)): h for path, h in _walk(state, ())}


def _walk(value: object, path: tuple[Any, ...]) -> Iterator[tuple[tuple[Any, ...], Any]]:
    if is_hist(value):
        yield path, value
    elif isinstance(value, Mapping):
        for key, item in value.items():
            yield from _walk(item, (*path, key))
    elif isinstance(value, list | tuple):
        for i, item in enumerate(value):
            yield from _walk(item, (*path, i))


def to_json(h: Any) -> dict[str, Any]:
    """A histogram in the UHI JSON schema (arrays as lists)."""
    from hist.serialization import to_uhi
    from uhi.io.json import default

    def plain(value: Any) -> Any:
        if isinstance(value, dict):
            return {k: plain(v) for k, v in value.items()}
        if isinstance(value, list | tuple):
            return [plain(v) for v in value]
        try:
            return plain(default(value))  # NumPy arrays and scalars
        except TypeError:
            return value

    result: dict[str, Any] = plain(to_uhi(h))
    return result


def from_json(data: Mapping[str, Any]) -> Any:
    """The `hist.Hist` of a dict that `to_json` made."""
    import hist
    from hist.serialization import from_uhi
    from uhi.io.json import object_hook

    return hist.Hist(from_uhi(_hooked(dict(data), object_hook)))


def _hooked(value: Any, hook: Callable[[dict[str, Any]], Any]) -> Any:
    """`value` as json.loads with `hook` would give it (inner dicts first)."""
    if isinstance(value, dict):
        return hook({k: _hooked(v, hook) for k, v in value.items()})
    if isinstance(value, list):
        return [_hooked(v, hook) for v in value]
    return value


def revive(value: Any) -> Any:
    """A state read from JSON with its histograms brought back as `hist.Hist` objects."""
    if isinstance(value, dict):
        if UHI_SCHEMA in value and "axes" in value and "storage" in value:
            return from_json(value)
        return {k: revive(v) for k, v in value.items()}
    if isinstance(value, list):
        return [revive(v) for v in value]
    return value
