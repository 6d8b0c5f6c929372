"""Short text and HTML forms of run results and event classes, for the prompt and notebooks.

A run's states hold arrays of thousands of bins; their full repr runs to hundreds of
thousands of characters. These forms say what a result holds (groups, analyses, events,
files) in a line or a small table, and how to get at the rest.
"""

from __future__ import annotations

import html
from collections.abc import Mapping
from typing import Any

#: Analyses listed by name in the short repr of a group before the rest are counted.
SHOWN = 6
#: Groups in the short repr, and rows in the table, before the rest are counted (a run may
#: have a group per file).
GROUPS_SHOWN = 3
ROWS_SHOWN = 50


def _events(state: object) -> int | None:
    if isinstance(state, Mapping) and isinstance(state.get("n_events"), int | float):
        return int(state["n_events"])
    return None


def _files(result: Any) -> str:
    files, failures = len(getattr(result, "files", [])), len(getattr(result, "failures", []))
    text = f"{files} file{'s' * (files != 1)} read"
    return text + (f", {failures} failed" if failures else "")


def run_result_repr(result: Mapping[str, Mapping[str, Any]]) -> str:
    """One line: the files, and per group its analyses and event count."""
    groups = []
    for group, entries in list(result.items())[:GROUPS_SHOWN]:
        names = list(entries)
        shown = ", ".join(names[:SHOWN]) + (f", +{len(names) - SHOWN} more" if len(names) > SHOWN else "")
        events = next((n for n in map(_events, entries.values()) if n is not None), None)
        counted = f"{events} events: " if events is not None else ""
        groups.append(f"{group!r}: {counted}{shown}")
    if len(result) > GROUPS_SHOWN:
        groups.append(f"+{len(result) - GROUPS_SHOWN} more groups")
    return f"<RunResult {_files(result)}; {'; '.join(groups) or 'no groups'}>"


def run_result_html(result: Mapping[str, Mapping[str, Any]]) -> str:
    """A table of groups and analyses with their event counts and what each state holds."""
    rows = []
    for group, entries in result.items():
        for name, state in entries.items():
            events = _events(state)
            keys = (
                ", ".join(map(str, list(state)[:8])) if isinstance(state, Mapping) else type(state).__name__
            )
            rows.append(
                f"<tr><td>{html.escape(str(group))}</td><td>{html.escape(str(name))}</td>"
                f"<td>{'' if events is None else events}</td><td><code>{html.escape(keys)}</code></td></tr>"
            )
    if len(rows) > ROWS_SHOWN:
        hidden = len(rows) - ROWS_SHOWN
        rows = [*rows[:ROWS_SHOWN], f"<tr><td colspan='4'>... {hidden} more</td></tr>"]
    failures = "".join(f"<li>{html.escape(str(failure))}</li>" for failure in getattr(result, "failures", []))
    return (
        f"<div><strong>RunResult</strong>: {html.escape(_files(result))}"
        "<table><thead><tr><th>group</th><th>analysis</th><th>events</th><th>state keys</th></tr></thead>"
        f"<tbody>{''.join(rows)}</tbody></table>"
        + (f"<details><summary>failures</summary><ul>{failures}</ul></details>" if failures else "")
        + "<p><code>vetch.finalize(result)</code> normalises, <code>vetch.to_hist(result)</code> "
        "gives histograms.</p></div>"
    )


def _class_rows(classes: Any) -> list[tuple[str, float, float]]:
    return list(zip(classes.labels, classes.edges[:-1], classes.edges[1:], strict=True))


def event_classes_repr(classes: Any) -> str:
    """One line: the variable and each class with its range."""
    unit = " fm" if classes.variable == "impact_parameter" else ""
    parts = [f"{label} [{low:g}, {high:g}){unit}" for label, low, high in _class_rows(classes)]
    return f"<EventClasses by {classes.variable}: {len(parts)} classes: {', '.join(parts)}>"


def event_classes_html(classes: Any) -> str:
    unit = " (fm)" if classes.variable == "impact_parameter" else ""
    rows = "".join(
        f"<tr><td>{html.escape(label)}</td><td>{low:g}</td><td>{high:g}</td></tr>"
        for label, low, high in _class_rows(classes)
    )
    return (
        f"<div><strong>EventClasses</strong> by {html.escape(classes.variable)}: "
        f"{html.escape(classes.describes)}<table><thead><tr><th>class</th><th>from{unit}</th>"
        f"<th>to{unit}</th></tr></thead><tbody>{rows}</tbody></table></div>"
    )
