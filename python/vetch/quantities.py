"""The known per-particle quantities and their storage types."""

from __future__ import annotations

import functools
from collections.abc import Sequence

import numpy as np

from . import _native
from ._known_names import unknown
from .errors import UsageError

#: Quantity name -> NumPy scalar type of its field in a particle record, in canonical order.
QUANTITY_TYPES: dict[str, type] = {
    name: np.float64 if code == "<f8" else np.int32 for name, code in _native.QUANTITIES
}

#: A common full list of quantities, as event generators usually write them.
STANDARD_QUANTITIES: tuple[str, ...] = _native.STANDARD_QUANTITIES

#: Built-in analysis name -> the quantities it reads.
ANALYSIS_FIELDS: dict[str, tuple[str, ...]] = dict(_native.ANALYSIS_FIELDS)


def check_quantities(quantities: Sequence[str]) -> list[str]:
    """Return the quantity list, refusing a bare string and unknown names."""
    if isinstance(quantities, str):
        raise TypeError("quantities must be a sequence of names, not a single string")
    names = list(quantities)
    for name in names:
        if name not in QUANTITY_TYPES:
            raise UsageError(unknown(f"Unknown quantity: {name}", name, QUANTITY_TYPES))
    return names


def record_dtype(quantities: Sequence[str]) -> np.dtype:
    """The packed little-endian NumPy dtype of one particle record.

    A name listed twice occupies two fields; the second gets a ``#1`` suffix so
    that the dtype stays valid.
    """
    return _record_dtype(tuple(check_quantities(quantities)))


@functools.lru_cache(maxsize=64)
def _record_dtype(names: tuple[str, ...]) -> np.dtype:
    # Made once per list: every file of a run asks for it (dtypes are immutable).
    fields: list[str] = []
    formats: list[str] = []
    seen: dict[str, int] = {}
    for name in names:
        count = seen.get(name, 0)
        seen[name] = count + 1
        fields.append(name if count == 0 else f"{name}#{count}")
        formats.append("<f8" if QUANTITY_TYPES[name] is np.float64 else "<i4")
    return np.dtype({"names": fields, "formats": formats})
