"""Messages for unknown names that say which names are known, and which come close."""

from __future__ import annotations

import difflib
from collections.abc import Iterable


def unknown(message: str, name: str, known: Iterable[str]) -> str:
    """`message` followed by the names that come close to `name` and every known name.

    ``unknown("Unknown quantity: rap", "rap", names)`` gives
    ``"Unknown quantity: rap (did you mean Rap or y_rap? known: t, x, ...)"``.
    """
    names = list(dict.fromkeys(known))
    close = difflib.get_close_matches(name, names, n=3, cutoff=0.6)
    hint = f"did you mean {' or '.join(close)}? " if close else ""
    return f"{message} ({hint}known: {', '.join(names)})"
