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
def figure(*, width: float = 8.0, height: float = 6.0, ncols: int = 1) -> Iterator[tuple[Any, Any]]:
    """A new figure in the HEP style of mplhep (drawn off-screen); closed when done."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import mplhep

    with plt.style.context([mplhep.style.ROOT, {"font.size": 13, "legend.fontsize": 12}]):
        fig, axes = plt.subplots(1, ncols, figsize=(width, height), squeeze=True)
        try:
            yield fig, axes
        finally:
            plt.close(fig)


def errorbars(
    ax: Any, edges: np.ndarray, values: np.ndarray, errors: np.ndarray, *, label: str, **style: Any
) -> Any:
    """Points at the bin centres with vertical statistical error bars and horizontal bin widths.

    Bins without entries are left out (they would break a log scale). The returned
    container holds the points plotted (``container.lines[0].get_ydata()``).
    """
    centres = 0.5 * (edges[1:] + edges[:-1])
    shown = values > 0
    style.setdefault("marker", "o")
    return ax.errorbar(
        centres[shown],
        values[shown],
        yerr=errors[shown],
        xerr=0.5 * np.diff(edges)[shown],
        linestyle="none",
        markersize=5,  # large enough to tell the markers of the species apart
        elinewidth=1,
        capsize=0,
        label=label,
        **style,
    )


#: Families (|PDG code|) in the order they take the palette's colours, so that a species has
#: the same colour in every plot; other families follow in the order they are met.
FAMILY_ORDER = (211, 321, 2212, 2112, 3122, 3312, 3334, 3222, 3112, 3212, 3322, 111, 22, 310, 130, 221, 223)
#: The colours of mplhep's ROOT style cycle would repeat too soon; tab10 is a qualitative palette.
PALETTE = tuple(f"tab:{c}" for c in ("blue", "orange", "green", "red", "purple", "brown", "pink", "gray",
                                     "olive", "cyan"))  # fmt: skip
#: Marker per charge sign (+, -, 0), one set per pass through the palette: the sets share no marker.
MARKER_SETS = (("^", "v", "o"), (">", "<", "s"), ("P", "X", "D"), ("*", "h", "p"))


def species_styles(codes: Sequence[int]) -> list[dict[str, Any]]:
    """A colour and marker per species such that no two of `codes` look alike.

    A species and its antiparticle share their family's colour; the antiparticle's marker is
    open. The marker's shape gives the sign of the charge (up: +, down: -, round: neutral).
    Families beyond the palette's ten colours take the next set of marker shapes.
    """
    from ._pdg import charge

    families = list(FAMILY_ORDER)
    families += [f for f in dict.fromkeys(abs(int(c)) for c in codes) if f not in FAMILY_ORDER]
    styles = []
    for code in codes:
        index = families.index(abs(int(code)))
        colour = PALETTE[index % len(PALETTE)]
        markers = MARKER_SETS[(index // len(PALETTE)) % len(MARKER_SETS)]
        sign = charge(int(code)) or 0.0
        marker = markers[0] if sign > 0 else markers[1] if sign < 0 else markers[2]
        style: dict[str, Any] = {"color": colour, "marker": marker}
        if code < 0:
            style["markerfacecolor"] = "none"
        styles.append(style)
    return styles


def legend_outside(ax: Any) -> None:
    ax.legend(ncols=2, fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0)


def save(fig: Any, path: Path, context: Context | None = None) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    metadata = dict(context.metadata) if context is not None else {}
    fig.savefig(path, dpi=110, bbox_inches="tight", metadata=metadata)
    return path
