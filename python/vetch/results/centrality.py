"""The "centrality" result: charged multiplicity, spectators and dNch/dη.

The state, as the native analysis reports it (raw)::

    {"n_events": int, "n_spectators": int, "n_charged_total": int,
     "dNch_deta": {"counts": float64 array, one count per η bin},
     "meta": {"eta_edges": [...]}}

`vetch.finalize` divides the counts by n_events · Δη, adds ``"mean_n_charged"`` and marks the
state ``"finalized": True``.

Uncertainties: from the event-by-event spread that the companion analysis
"centrality_spread" keeps (per event the charged multiplicity, the spectators, the charged
particles per η bin and in the midrapidity window; `vetch.run` runs it beside "centrality"):
the standard error of each per-event mean (`stats.EVENT_SPREAD`). Without it, an analysis of
the same group may report the multiplicity's moments (`MULTIPLICITY_MOMENTS`); else the counts
are taken as Poisson (`stats.POISSON`), which misses the fluctuations of the impact parameter.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np

from .._plots import Context, errorbars, figure, robust_ylim, save, title
from . import stats
from .common import State, check_states, is_finalized, same_binning
from .common import hist_metadata as _metadata

#: Keys that every state of this kind has.
STATE_KEYS = frozenset({"n_events", "dNch_deta", "meta"})
#: The axes of the histogram of `to_hist`.
AXES = ("eta",)

NAME = "centrality"
#: The companion analysis that keeps the event-by-event spread of what "centrality" counts.
SPREAD = "centrality_spread"

#: η bins whose centres lie within |η| < MIDRAPIDITY make the midrapidity window.
MIDRAPIDITY = 0.5

#: Moments of the charged multiplicity per event that another analysis (for example a
#: columnar one) may report: ``state[MULTIPLICITY_MOMENTS] = {"n_events": n, "sum": Σ N_ch,
#: "sum2": Σ N_ch²}``, over the same events.
MULTIPLICITY_MOMENTS = "charged_multiplicity_moments"


class Table(NamedTuple):
    """A centrality state as numbers and arrays, raw counts whatever state it came from."""

    n_events: int
    n_spectators: int
    n_charged_total: int
    eta_edges: np.ndarray
    counts: np.ndarray

    @property
    def factor(self) -> float:
        """What finalize divides the counts by: n_events · Δη."""
        return float(self.n_events * ((self.eta_edges[-1] - self.eta_edges[0]) / (len(self.eta_edges) - 1)))

    def window(self) -> np.ndarray:
        centres = 0.5 * (self.eta_edges[1:] + self.eta_edges[:-1])
        return np.asarray(np.abs(centres) < MIDRAPIDITY, dtype=bool)

    def dnch_deta(self, spread: Mapping[str, Any] | None = None) -> tuple[np.ndarray, np.ndarray]:
        """dNch/dη per event per bin and its uncertainty (from the event-by-event spread when
        the "centrality_spread" state of the same events is given, else Poisson)."""
        widths = np.diff(self.eta_edges)
        values = self.counts / (self.n_events * widths)
        if spread is not None:
            moments = spread["dNch_deta"]
            _, error = stats.spread_arrays(moments["sum"], moments["sum2"], self.n_events)
            return values, error / widths
        return values, np.sqrt(self.counts) / (self.n_events * widths)


def table(state: State) -> Table:
    edges = np.asarray(state["meta"]["eta_edges"], dtype=np.float64)
    counts = np.asarray(state["dNch_deta"]["counts"], dtype=np.float64)
    if counts.shape != (len(edges) - 1,):
        raise ValueError(f"centrality: {counts.size} dNch/deta counts for {len(edges) - 1} bins")
    t = Table(
        int(state["n_events"]), int(state["n_spectators"]), int(state["n_charged_total"]), edges, counts
    )
    if is_finalized(state):
        t = t._replace(counts=counts * t.factor)
    return t


# --- merging ----------------------------------------------------------------------------


def merge(states: Sequence[State]) -> dict[str, Any]:
    """Events, spectators, charged particles and the dNch/dη counts add.

    The binning ("meta" and the size of the counts) must be the same.
    """
    states = check_states(NAME, states, ("n_events", "n_spectators", "n_charged_total", "dNch_deta", "meta"))
    for i, state in enumerate(states):
        if "mean_n_charged" in state:
            raise ValueError(f"centrality: state {i} is already finalized (it has 'mean_n_charged')")
    meta = same_binning(NAME, states, "meta", lambda s: s["meta"])
    counts = [np.asarray(s["dNch_deta"]["counts"], dtype=np.float64) for s in states]
    shapes = {c.shape for c in counts}
    if len(shapes) > 1:
        raise ValueError(
            f"centrality: cannot merge states with different binning: 'dNch_deta' counts of shapes "
            f"{sorted(shapes)}"
        )
    return {
        "n_events": sum(int(s["n_events"]) for s in states),
        "n_spectators": sum(int(s["n_spectators"]) for s in states),
        "n_charged_total": sum(int(s["n_charged_total"]) for s in states),
        "dNch_deta": {"counts": np.sum(counts, axis=0) if len(counts) > 1 else counts[0].copy()},
        "meta": meta,
    }


# --- summary ----------------------------------------------------------------------------


def summarize(state: State, group: Mapping[str, Any] | None = None) -> dict[str, Any]:
    """Mean charged multiplicity, spectators per event and dNch/dη at midrapidity."""
    t = table(state)
    window = t.window()
    low, high = float(t.eta_edges[:-1][window].min()), float(t.eta_edges[1:][window].max())
    width = float(np.diff(t.eta_edges)[window].sum())
    spread = spread_of(t, group)
    if spread is not None:
        return {
            "n_events": t.n_events,
            "uncertainties": stats.EVENT_SPREAD,
            "mean_n_charged": {
                **stats.spread_mean(spread["charged"], t.n_events),
                "method": "standard error from the event-by-event spread",
            },
            "spectators_per_event": stats.spread_mean(spread["spectators"], t.n_events),
            "dNch/deta": stats.spread_mean(spread["mid"], t.n_events, width),
            "ranges": _ranges(low, high),
        }
    mean_n_charged = {**stats.per_event(t.n_charged_total, t.n_events), "method": "Poisson"}
    for name, other in (group or {}).items():
        moments = other.get(MULTIPLICITY_MOMENTS) if isinstance(other, Mapping) and name != NAME else None
        if isinstance(moments, Mapping) and moments.get("n_events") == t.n_events and t.n_events:
            mean_n_charged = {
                **stats.sums_mean(t.n_events, moments["sum"], moments["sum2"]),
                "method": f"standard error from the event-by-event spread reported by analysis {name!r}",
            }
            break
    return {
        "n_events": t.n_events,
        "uncertainties": stats.POISSON,
        "mean_n_charged": mean_n_charged,
        "spectators_per_event": stats.per_event(t.n_spectators, t.n_events),
        "dNch/deta": stats.per_event(float(t.counts[window].sum()), t.n_events, width),
        "ranges": _ranges(low, high),
    }


def _ranges(low: float, high: float) -> dict[str, str]:
    return {
        "mean_n_charged": "all charged particles, any pseudorapidity",
        "dNch/deta": f"{low:.3g} <= eta < {high:.3g} (the bins whose centres lie within "
        f"|eta| < {MIDRAPIDITY})",
    }


def spread_of(t: Table, group: Mapping[str, Any] | None) -> Mapping[str, Any] | None:
    """The group's "centrality_spread" state when it covers the same events and binning as `t`."""
    spread = (group or {}).get(SPREAD)
    if not isinstance(spread, Mapping) or int(spread.get("n_events", -1)) != t.n_events:
        return None
    meta = spread.get("meta", {})
    if not np.array_equal(np.asarray(meta.get("eta_edges")), t.eta_edges):
        return None
    window = np.flatnonzero(t.window())
    first, end = (int(x) for x in meta.get("mid_eta_bins", (-1, -1)))
    if window.size == 0 or (first, end) != (int(window[0]), int(window[-1]) + 1):
        return None
    return spread


# --- hist -------------------------------------------------------------------------------


def to_hist(state: State, group: Mapping[str, Any] | None = None) -> dict[str, Any]:
    """{"dNch_deta": a 1-D `hist.Hist` over eta} with Weight storage and the totals as metadata.

    The variances come from the event-by-event spread when `group` holds the
    "centrality_spread" state of the same events, else from Poisson counts."""
    import hist

    t = table(state)
    finalized = is_finalized(state)
    scale = t.factor if finalized and t.n_events else 1.0
    h = hist.Hist(
        hist.axis.Regular(
            len(t.eta_edges) - 1,
            float(t.eta_edges[0]),
            float(t.eta_edges[-1]),
            name="eta",
            label=r"pseudorapidity $\eta$",
            underflow=False,
            overflow=False,
        ),
        storage=hist.storage.Weight(),
        name="dNch_deta",
        label=r"$dN_{ch}/d\eta$ per event" if finalized else "charged particles",
        metadata={
            "analysis": NAME,
            "n_events": t.n_events,
            "n_spectators": t.n_spectators,
            "n_charged_total": t.n_charged_total,
            "finalized": finalized,
        },
    )
    variances = t.counts
    spread = spread_of(t, group)
    if spread is not None and t.n_events >= 2:
        moments = spread["dNch_deta"]
        variances = stats.summed_variance(moments["sum"], moments["sum2"], t.n_events)
    view = h.view()
    view.value = t.counts / scale
    view.variance = variances / (scale * scale)
    return {"dNch_deta": h}


def flat_hists(state: State, group: Mapping[str, Any] | None = None) -> dict[str, Any]:
    """The histograms of `to_hist`, all one-dimensional already."""
    return to_hist(state, group)


def from_hist(h: Any, n_events: int | None = None) -> dict[str, Any]:
    """The raw state of a histogram that `to_hist` made (the totals from its metadata)."""
    names = tuple(axis.name for axis in h.axes)
    if names != AXES:
        raise ValueError(f"centrality: a histogram with the one axis eta is needed, not {names}")
    metadata = _metadata(h)
    missing = [k for k in ("n_spectators", "n_charged_total") if k not in metadata]
    n = n_events if n_events is not None else metadata.get("n_events")
    if n is None or missing:
        raise ValueError(
            "centrality: the histogram's metadata lacks " + ", ".join(["n_events"] * (n is None) + missing)
        )
    low, high, bins = float(h.axes[0].edges[0]), float(h.axes[0].edges[-1]), len(h.axes[0].edges) - 1
    edges = [low + ((high - low) * j) / bins for j in range(bins + 1)]
    t = Table(
        int(n),
        int(metadata["n_spectators"]),
        int(metadata["n_charged_total"]),
        np.asarray(edges),
        np.zeros(bins),
    )
    scale = t.factor if metadata.get("finalized") else 1.0
    return {
        "n_events": t.n_events,
        "n_spectators": t.n_spectators,
        "n_charged_total": t.n_charged_total,
        "dNch_deta": {"counts": np.asarray(h.values(), dtype=np.float64) * scale},
        "meta": {"eta_edges": edges},
    }


# --- plots ------------------------------------------------------------------------------


def plot(state: State, outdir: Path, context: Context, group: Mapping[str, Any] | None = None) -> list[Path]:
    """centrality.png: dNch/dη with statistical errors, and the per-event multiplicities."""
    t = table(state)
    if not t.n_events:
        return []
    return [_plot(t, outdir / "centrality.png", context, group)]


def _plot(t: Table, path: Path, context: Context, group: Mapping[str, Any] | None) -> Path:
    summary = summarize(_raw_state(t), group)
    lines = [
        (r"$\langle N_{ch} \rangle$", summary["mean_n_charged"]),
        (r"$\langle N_{spectators} \rangle$", summary["spectators_per_event"]),
        (r"$dN_{ch}/d\eta$, $|\eta| < 0.5$", summary["dNch/deta"]),
    ]
    text = "\n".join(f"{name} = {m['value']:.1f} ± {m['uncertainty']:.1f}" for name, m in lines)
    with figure() as (fig, ax):
        values, errors = t.dnch_deta(spread_of(t, group))
        errorbars(ax, t.eta_edges, values, errors, label=r"$dN_{ch}/d\eta$", color="tab:blue")
        ax.set_xlabel(r"pseudorapidity $\eta$")
        ax.set_ylabel(r"$dN_{ch}/d\eta$ per event")
        robust_ylim(ax, include=(0.0,), headroom=0.35)  # room for the text box
        ax.text(0.03, 0.97, text + "\nper event, statistical errors", transform=ax.transAxes, va="top",
                fontsize="small", bbox={"facecolor": "white", "edgecolor": "0.7"})  # fmt: skip
        title(fig, context, "Charged particles and spectators", t.n_events)
        return save(fig, path, context)


def _raw_state(t: Table) -> dict[str, Any]:
    return {
        "n_events": t.n_events,
        "n_spectators": t.n_spectators,
        "n_charged_total": t.n_charged_total,
        "dNch_deta": {"counts": t.counts},
        "meta": {"eta_edges": t.eta_edges},
    }
