"""What every plot shares: the optional matplotlib and mplhep, the HEP style, titles, saving.

Plotting is optional (``pip install 'vetch[plot]'``); `missing` says what is not installed,
and nothing here imports matplotlib before a plot is asked for. The plots of each result
kind live with the kind (`vetch.results.bulk`, `vetch.results.centrality`).
"""

from __future__ import annotations

import importlib.util
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

#: The one line a run without the plotting extra prints instead of plots.
MISSING_TEMPLATE = "plots not written: {what} not installed (pip install 'vetch[plot]' adds plotting)"


def missing() -> str | None:
    """None when plots can be drawn, else the line that says what to install."""
    absent = [name for name in ("matplotlib", "mplhep") if importlib.util.find_spec(name) is None]
    if not absent:
        return None
    return MISSING_TEMPLATE.format(what=" and ".join(absent) + (" is" if len(absent) == 1 else " are"))


@dataclass(frozen=True)
class Context:
    """What a title says besides the plot's own subject: the group and the collision."""

    group: str = ""
    #: PNG text entries (key, value) that every plot file carries, such as its provenance.
    metadata: tuple[tuple[str, str], ...] = ()
    collision: str = ""  # e.g. "PbPb, √$s_{NN}$ = 17.3 GeV", from the files' header text

    def title(self, what: str, n_events: int) -> str:
        parts = [f"{self.group}: {what}" if self.group else what]
        if self.collision:
            parts.append(self.collision)
        parts.append(f"{n_events} event{'s' * (n_events != 1)}")
        return " · ".join(parts)


@contextmanager
def figure(
    *, width: float = 8.0, height: float = 6.0, ncols: int = 1, sharey: bool = False
) -> Iterator[tuple[Any, Any]]:
    """A new figure in the HEP style of mplhep (drawn off-screen); closed when done."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import mplhep

    with plt.style.context([mplhep.style.ROOT, {"font.size": 13, "legend.fontsize": 12}]):
        fig, axes = plt.subplots(1, ncols, figsize=(width, height), sharey=sharey, squeeze=True)
        try:
            yield fig, axes
        finally:
            plt.close(fig)


def title(fig: Any, context: Context, what: str, n_events: int) -> str:
    """Put `context`'s title of `what` on the figure: above the axes when there is one, above
    the panels (whose own titles name what each shows) when there are several."""
    text = context.title(what, n_events)
    if len(fig.axes) == 1:
        fig.axes[0].set_title(text, fontsize="medium")
    else:
        fig.suptitle(text, fontsize="large")
    return text


def points(
    ax: Any,
    x: np.ndarray,
    values: np.ndarray,
    errors: np.ndarray,
    *,
    xerr: np.ndarray | None = None,
    positive: bool = False,
    **style: Any,
) -> Any:
    """Points with vertical error bars (and horizontal ones of `xerr`), only where the value
    and its error are known: a missing figure (NaN) is left out, never drawn at zero.

    `positive` leaves out values <= 0 as well (a log scale cannot show them). Returns the
    errorbar container, or None when no point is left to draw (nothing is added to `ax`).
    """
    x, values, errors = (np.asarray(a, dtype=float) for a in (x, values, errors))
    shown = np.isfinite(x) & np.isfinite(values) & np.isfinite(errors)
    if positive:
        shown &= values > 0
    if not shown.any():
        return None
    style.setdefault("marker", "o")
    style.setdefault("markersize", 5)  # large enough to tell the markers of the series apart
    return ax.errorbar(
        x[shown],
        values[shown],
        yerr=errors[shown],
        xerr=None if xerr is None else np.asarray(xerr, dtype=float)[shown],
        linestyle="none",
        elinewidth=1,
        capsize=0,
        **style,
    )


def errorbars(
    ax: Any, edges: np.ndarray, values: np.ndarray, errors: np.ndarray, *, label: str, **style: Any
) -> Any:
    """Points at the bin centres with vertical statistical error bars and horizontal bin widths.

    Bins without entries are left out (they would break a log scale). The returned
    container holds the points plotted (``container.lines[0].get_ydata()``).
    """
    centres = 0.5 * (edges[1:] + edges[:-1])
    return points(ax, centres, values, errors, xerr=0.5 * np.diff(edges), positive=True, label=label, **style)


#: A point further from the median of the points than this many (scaled) median absolute
#: deviations is an outlier: drawn, but it does not set the axis range. Generous, so that
#: steep but genuine shapes (spectra over decades, on a log axis) stay inside.
OUTLIER_DEVIATIONS = 8.0
#: The space left above and below the points, as a fraction of their range.
MARGIN = 0.08


def robust_range(
    values: np.ndarray, low: np.ndarray, high: np.ndarray, *, log: bool = False
) -> tuple[float, float] | None:
    """The axis range that shows the points `values` with error bars from `low` to `high`,
    set neither by outliers nor by points that are known too poorly to matter.

    Only points with finite values and bar ends count (on a `log` axis only positive ones,
    taken in decades). Outliers (`OUTLIER_DEVIATIONS` from the median) are left out; of the
    rest, a point whose error bar is longer than twice the range of the values counts by its
    value alone. None when no point counts.
    """
    values, low, high = (np.asarray(a, dtype=float).ravel() for a in (values, low, high))
    known = np.isfinite(values) & np.isfinite(low) & np.isfinite(high)
    if log:
        known &= values > 0
        values = np.log10(np.where(known, values, 1.0))
        # A bar that reaches down to zero or below has no end on a log axis.
        low = np.log10(np.where(known & (low > 0), low, np.nan))
        high = np.log10(np.where(known & (high > 0), high, np.nan))
    values, low, high = values[known], low[known], high[known]
    if not values.size:
        return None
    median = float(np.median(values))
    deviation = 1.4826 * float(np.median(np.abs(values - median)))  # sigma of a normal sample
    # Points that all agree have no spread: then an outlier is one far off in relative terms.
    scale = max(deviation, 0.05 * abs(median), 1e-12)
    inside = np.abs(values - median) <= OUTLIER_DEVIATIONS * scale
    values, low, high = values[inside], low[inside], high[inside]
    span = float(values.max() - values.min())
    precise = np.isfinite(low) & np.isfinite(high)
    if span > 0:
        precise &= (high - low) <= 2 * span
    bottom = min(float(values.min()), float(low[precise].min()) if precise.any() else np.inf)
    top = max(float(values.max()), float(high[precise].max()) if precise.any() else -np.inf)
    pad = MARGIN * (top - bottom) if top > bottom else max(0.1 * abs(top), 0.05)
    bottom, top = bottom - pad, top + pad
    return (10.0**bottom, 10.0**top) if log else (bottom, top)


def robust_ylim(
    *axes: Any, include: Sequence[float] = (), headroom: float = 0.0
) -> tuple[float, float] | None:
    """Set the y range of `axes` (panels that share it) from the points with error bars drawn
    on them (`robust_range`), widened to show the values of `include` (such as 0) and by
    `headroom` (a fraction of the range) at the top, for a text box. Leaves the range as it is
    when no point counts."""
    values, low, high = [], [], []
    for ax in axes:
        for container in ax.containers:
            if not hasattr(container, "has_yerr"):
                continue  # bars of a histogram, not points
            line, _, bars = container.lines
            y = np.asarray(line.get_ydata(), dtype=float)
            if container.has_yerr and bars:
                ends = np.array([segment[:, 1] for segment in bars[-1].get_segments()], dtype=float)
                ends = ends.reshape(len(y), 2)
            else:
                ends = np.column_stack([y, y])
            values.append(y)
            low.append(ends.min(axis=1))
            high.append(ends.max(axis=1))
    if not values:
        return None
    log = axes[0].get_yscale() == "log"
    found = robust_range(np.concatenate(values), np.concatenate(low), np.concatenate(high), log=log)
    if found is None:
        return None
    bottom, top = found
    for value in include:
        bottom, top = min(bottom, value), max(top, value)
    if headroom:
        top = top * (top / bottom) ** headroom if log else top + headroom * (top - bottom)
    for ax in axes:
        ax.set_ylim(bottom, top)
    return bottom, top


#: Families (|PDG code|) in the order they take the palette's colours, so that a species has
#: the same colour in every plot; other families follow in the order they are met.
FAMILY_ORDER = (211, 321, 2212, 2112, 3122, 3312, 3334, 3222, 3112, 3212, 3322, 111, 22, 310, 130, 221, 223)
#: The colours of mplhep's ROOT style cycle would repeat too soon; tab10 is a qualitative palette.
PALETTE = tuple(f"tab:{c}" for c in ("blue", "orange", "green", "red", "purple", "brown", "pink", "gray",
                                     "olive", "cyan"))  # fmt: skip
#: Marker per charge sign (+, -, 0), one set per pass through the palette: the sets share no marker.
MARKER_SETS = (("^", "v", "o"), (">", "<", "s"), ("P", "X", "D"), ("*", "h", "p"))


#: All charged particles together: black, which no colour of the palette is.
CHARGED_STYLE: dict[str, Any] = {"color": "black", "marker": "o"}


def species_styles(codes: Sequence[int | str]) -> list[dict[str, Any]]:
    """A colour and marker per species such that no two of `codes` look alike.

    A species and its antiparticle share their family's colour; the antiparticle's marker is
    open. The marker's shape gives the sign of the charge (up: +, down: -, round: neutral).
    Families beyond the palette's ten colours take the next set of marker shapes. "charged"
    (all charged particles) is drawn in `CHARGED_STYLE`.
    """
    from ._pdg import charge

    particles = [int(c) for c in codes if c != "charged"]
    families = list(FAMILY_ORDER)
    families += [f for f in dict.fromkeys(abs(c) for c in particles) if f not in FAMILY_ORDER]
    styles = []
    for key in codes:
        if key == "charged":
            styles.append(dict(CHARGED_STYLE))
            continue
        code = int(key)
        index = families.index(abs(code))
        colour = PALETTE[index % len(PALETTE)]
        markers = MARKER_SETS[(index // len(PALETTE)) % len(MARKER_SETS)]
        sign = charge(code) or 0.0
        marker = markers[0] if sign > 0 else markers[1] if sign < 0 else markers[2]
        style: dict[str, Any] = {"color": colour, "marker": marker}
        if code < 0:
            style["markerfacecolor"] = "none"
        styles.append(style)
    return styles


#: Markers of series that are no species (event classes, methods), in the order they are taken.
SERIES_MARKERS = ("o", "s", "^", "v", "D", "P", "X", "*", "h", "p", "<", ">")


def series_styles(n: int) -> list[dict[str, Any]]:
    """A colour and marker for each of `n` series (event classes, methods) from the palette of
    the species; past the palette's colours the markers tell them apart."""
    return [
        {
            "color": PALETTE[i % len(PALETTE)],
            "marker": SERIES_MARKERS[(i + i // len(PALETTE)) % len(SERIES_MARKERS)],
        }
        for i in range(n)
    ]


def legend_outside(ax: Any) -> None:
    ax.legend(ncols=2, fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0)


def figure_title(fig: Any) -> str:
    """The title that `title` put on `fig` (empty when it has none)."""
    return str(fig.get_suptitle()) or (fig.axes[0].get_title() if fig.axes else "")


def save(fig: Any, path: Path, context: Context | None = None) -> Path:
    """Write `fig` as PNG, its title and `context`'s metadata (provenance) in the file's text."""
    path.parent.mkdir(parents=True, exist_ok=True)
    metadata = dict(context.metadata) if context is not None else {}
    text = figure_title(fig)
    if text:
        metadata["Title"] = text
    fig.savefig(path, dpi=110, bbox_inches="tight", metadata=metadata)
    return path
