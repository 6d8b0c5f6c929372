"""What `vetch.finalize` returns: plain dicts that also show themselves briefly.

A finalized state holds arrays of thousands of bins per species (and per class); its full
repr runs to pages. `Finalized` (``{group: {analysis: state}}``) and `FinalizedState` (one
analysis's finalized state; the states per class of "classes" too) are dicts in every other
respect, whose ``repr`` is one line and whose ``_repr_html_`` is a small table: what the
state is, its events, and its key figures. `plain` turns them back into dicts, as the
results files keep them.
"""

from __future__ import annotations

import html
import math
from collections.abc import Mapping, Sequence
from typing import Any

#: Items (species, classes, analyses) named in a one-line repr before the rest are counted.
NAMED = 4
#: Rows of an HTML table before the rest are counted.
ROWS = 30


class FinalizedState(dict[str, Any]):
    """The finalized state of the analysis `analysis` (a dict)."""

    analysis: str

    def __init__(self, analysis: str, state: Mapping[str, Any]) -> None:
        super().__init__(state)
        self.analysis = analysis

    def __reduce__(self) -> tuple[Any, ...]:
        return (FinalizedState, (self.analysis, dict(self)))

    def __repr__(self) -> str:
        return f"<finalized {self.analysis}: {'; '.join(_facts(self.analysis, self))}>"

    def _repr_html_(self) -> str:
        rows = _rows(self.analysis, self)
        return (
            f"<div><strong>{html.escape(self.analysis)}</strong>, finalized: "
            f"{html.escape('; '.join(_facts(self.analysis, self)))}"
            f"{_table(rows)}<p>keys: <code>{html.escape(', '.join(map(str, self)))}</code></p></div>"
        )


class Finalized(dict[str, dict[str, Any]]):
    """Finalized states ``{group: {analysis: state}}``, as `vetch.finalize` returns them."""

    def __reduce__(self) -> tuple[Any, ...]:
        return (Finalized, (dict(self),))

    def __repr__(self) -> str:
        groups = []
        for group, entries in list(self.items())[:NAMED]:
            shown = [_brief(name, state) for name, state in entries.items()]
            groups.append(f"{group!r}: {_named(shown)}")
        if len(self) > NAMED:
            groups.append(f"+{len(self) - NAMED} more groups")
        return f"<Finalized {'; '.join(groups) or 'no groups'}>"

    def _repr_html_(self) -> str:
        rows = [
            (str(group), str(name), "; ".join(_facts(name, state)))
            for group, entries in self.items()
            for name, state in entries.items()
        ]
        return (
            "<div><strong>Finalized</strong> results"
            f"{_table(rows, ('group', 'analysis', 'holds'))}"
            "<p><code>result[group][analysis]</code> is the finalized state; "
            "<code>vetch.to_hist</code> gives histograms.</p></div>"
        )


def wrap(name: str, state: Any) -> Any:
    """`state` as a `FinalizedState` of `name` when it is a dict state, else as it is."""
    if isinstance(state, dict) and not isinstance(state, FinalizedState):
        return FinalizedState(name, state)
    return state


def plain(value: Any) -> Any:
    """`value` with every `Finalized` and `FinalizedState` in it a dict again."""
    if isinstance(value, Finalized | FinalizedState):
        return {key: plain(item) for key, item in value.items()}
    if type(value) is dict:
        return {key: plain(item) for key, item in value.items()}
    return value


# --- what a state says of itself ----------------------------------------------------------


def _events(state: Mapping[str, Any]) -> str | None:
    n = state.get("n_events")
    return f"{int(n)} events" if isinstance(n, int | float) and not isinstance(n, bool) else None


def _named(names: list[str]) -> str:
    extra = f", +{len(names) - NAMED} more" if len(names) > NAMED else ""
    return ", ".join(names[:NAMED]) + extra


def _number(value: Any, error: Any = None) -> str:
    if not isinstance(value, int | float) or not math.isfinite(value):
        return "n/a"
    if isinstance(error, int | float) and math.isfinite(error) and error > 0:
        return f"{value:.4g} ± {error:.2g}"
    return f"{value:.4g}"


def _brief(name: str, state: Any) -> str:
    """The analysis name with its event count, for a line listing several."""
    events = _events(state) if isinstance(state, Mapping) else None
    return f"{name} ({events})" if events else name


def _facts(name: str, state: Any) -> list[str]:
    """Short phrases that say what `state` holds."""
    if not isinstance(state, Mapping):
        return [type(state).__name__]
    facts = [f for f in (_events(state),) if f]
    classes = state.get("classes")
    meta = state.get("meta")
    if isinstance(classes, Mapping) and isinstance(meta, Mapping) and "variable" in meta:
        per_class = [
            f"{label} ({_events(_first(entries)) or 'no events'})" for label, entries in classes.items()
        ]
        analyses = meta.get("analyses") or []
        facts.append(f"{len(classes)} classes by {meta['variable']}: {_named(per_class)}")
        facts.append(f"per class: {', '.join(map(str, analyses)) or 'counts only'}")
        return facts
    reference = state.get("reference")
    if isinstance(reference, Mapping) and "v2{2}" in reference:
        facts.append(f"reference v2{{2}} {_number(reference['v2{2}'], reference.get('v2{2}_error'))}")
    if "mean_n_charged" in state:
        facts.append(f"{_number(state['mean_n_charged'])} charged per event")
    species = state.get("species", state.get("spectra"))
    if isinstance(species, Mapping) and species:
        facts.append(f"{len(species)} species")
    if not facts[1:]:
        facts.append(f"keys {_named([str(k) for k in state if k != 'finalized'])}")
    return facts


def _first(entries: Any) -> Mapping[str, Any]:
    """The first state of a class that counts its events."""
    if isinstance(entries, Mapping):
        for state in entries.values():
            if isinstance(state, Mapping) and _events(state):
                return state
    return {}


def _rows(name: str, state: Mapping[str, Any]) -> list[tuple[str, ...]]:
    classes = state.get("classes")
    if isinstance(classes, Mapping) and isinstance(state.get("meta"), Mapping):
        return [
            (str(label), analysis, "; ".join(_facts(analysis, entry)))
            for label, entries in classes.items()
            if isinstance(entries, Mapping)
            for analysis, entry in entries.items()
        ]
    return []


def _table(rows: Sequence[tuple[str, ...]], header: tuple[str, ...] = ("class", "analysis", "holds")) -> str:
    if not rows:
        return ""
    hidden = len(rows) - ROWS
    body = "".join(
        "<tr>" + "".join(f"<td>{html.escape(cell)}</td>" for cell in row) + "</tr>" for row in rows[:ROWS]
    )
    if hidden > 0:
        body += f"<tr><td colspan='{len(header)}'>... {hidden} more</td></tr>"
    head = "".join(f"<th>{html.escape(h)}</th>" for h in header)
    return f"<table><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>"
