"""The "bulk" result: identified-particle spectra d²N/(dy dpT) per species.

The state, as the native analysis reports it (raw)::

    {"n_events": int,                      # particle blocks seen
     "meta": {"pt_edges": [...], "y_edges": [...]},
     "spectra": {pdg: {"x_edges": [...], "y_edges": [...],
                       "counts": [x_bins * y_bins floats, row ix = pT bin, column iy = y bin],
                       "x_bins": int, "y_bins": int}}}

`vetch.finalize` divides every count by n_events · Δy · ΔpT (the yield per event per unit of
rapidity and transverse momentum) and marks the state ``"finalized": True``.

Uncertainties: from the event-by-event spread that the companion analysis "bulk_spread" keeps
(per event and species the counts of every bin, of the rapidity and midrapidity pT projections,
the yield and the midrapidity yield; `vetch.run` runs it beside "bulk"): the standard error of
each per-event mean, and of the mean pT as a ratio estimator (`stats.EVENT_SPREAD`). Without
it in the group (a state from elsewhere), counts are taken as Poisson (`stats.POISSON`), which
misses the fluctuations of the impact parameter and says so.

Mean pT: the histogram stops at its upper pT edge (3 GeV) and has no overflow, so a mean taken
from it is biased low for heavy species; the summary says so and states the range. Where an
analysis of the same group provides exact sums (a state with the key `PT_SUMS`), the summary
takes the mean from them instead and names that analysis.
"""

from __future__ import annotations

import operator
from collections.abc import Mapping, Sequence
from fractions import Fraction
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np

from .. import _pdg as pdg
from .._native import add_counts
from .._plots import Context, errorbars, figure, legend_outside, robust_ylim, save, species_styles, title
from . import stats
from .common import State, check_states, is_finalized, same_binning
from .common import hist_metadata as _metadata

#: Keys that every state of this kind has.
STATE_KEYS = frozenset({"n_events", "meta", "spectra"})
#: The axes of the histogram of `to_hist`.
AXES = ("species", "pt", "y")

NAME = "bulk"
#: The companion analysis that keeps the event-by-event spread of what "bulk" counts.
SPREAD = "bulk_spread"

#: Rapidity bins whose centres lie within |y| < MIDRAPIDITY make the midrapidity window.
MIDRAPIDITY = 0.5

#: Exact per-species pT sums that another analysis (for example a columnar one) may report:
#: ``state[PT_SUMS] = {pdg: {"count": n, "sum_pt": Σ pT, "sum_pt2": Σ pT²}}`` (GeV), over all pT
#: and over the rapidity range ``state[PT_SUMS_Y_RANGE] = [low, high]`` (all y when absent).
PT_SUMS = "pt_sums"
PT_SUMS_Y_RANGE = "pt_sums_y_range"


class Table(NamedTuple):
    """A bulk state as arrays: raw counts per species, whatever state it came from."""

    n_events: int
    pt_edges: np.ndarray
    y_edges: np.ndarray
    counts: dict[int, np.ndarray]  # pdg -> raw counts [pT bin, y bin]

    @property
    def bin_area(self) -> float:
        """Δy · ΔpT, as the analysis normalises with (equal bins)."""
        dy = (self.y_edges[-1] - self.y_edges[0]) / (len(self.y_edges) - 1)
        dpt = (self.pt_edges[-1] - self.pt_edges[0]) / (len(self.pt_edges) - 1)
        return float(dy * dpt)

    @property
    def factor(self) -> float:
        """What finalize divides every count by: n_events · Δy · ΔpT."""
        dy = (self.y_edges[-1] - self.y_edges[0]) / (len(self.y_edges) - 1)
        dpt = (self.pt_edges[-1] - self.pt_edges[0]) / (len(self.pt_edges) - 1)
        return float((self.n_events * dy) * dpt)

    def window(self) -> np.ndarray:
        """The midrapidity bins: those whose centres lie within |y| < MIDRAPIDITY."""
        centres = 0.5 * (self.y_edges[1:] + self.y_edges[:-1])
        return np.asarray(np.abs(centres) < MIDRAPIDITY, dtype=bool)

    def by_abundance(self) -> list[tuple[int, np.ndarray]]:
        """Species with any count, most abundant first."""
        found = [(code, c) for code, c in self.counts.items() if c.any()]
        return sorted(found, key=lambda item: -float(item[1].sum()))


def table(state: State) -> Table:
    """The arrays of a raw or finalized state (finalized counts are turned back into counts)."""
    meta = state["meta"]
    pt_edges = np.asarray(meta["pt_edges"], dtype=np.float64)
    y_edges = np.asarray(meta["y_edges"], dtype=np.float64)
    shape = (len(pt_edges) - 1, len(y_edges) - 1)
    result = Table(int(state["n_events"]), pt_edges, y_edges, {})
    scale = result.factor if is_finalized(state) else 1.0
    for code, entry in state["spectra"].items():
        counts = np.asarray(entry["counts"], dtype=np.float64)
        if counts.size != shape[0] * shape[1]:
            raise ValueError(f"bulk: species {code} has {counts.size} counts, not {shape[0]} x {shape[1]}")
        result.counts[int(code)] = counts.reshape(shape) * scale
    return result


# --- merging ----------------------------------------------------------------------------


def merge(states: Sequence[State]) -> dict[str, Any]:
    """Events add, species are united, the counts of a species add.

    The binning ("meta", and every species' edges and bin counts) must be the same; it is
    compared once per state (C-level list comparison), and the counts of each species are
    added into one NumPy array.
    """
    states = check_states(NAME, states, ("n_events", "meta", "spectra"))
    meta = same_binning(NAME, states, "meta", lambda s: s["meta"])
    entries: dict[int, list[Mapping[str, Any]]] = {}
    for state in states:
        for code, entry in state["spectra"].items():
            entries.setdefault(code, []).append(entry)
    merged: dict[Any, Any] = {}
    for code in sorted(entries):
        merged[code] = _merge_species(code, entries[code])
    return {"n_events": sum(int(s["n_events"]) for s in states), "meta": meta, "spectra": merged}


_BINNING = ("x_edges", "y_edges", "x_bins", "y_bins")
_BINNING_OF = operator.itemgetter(*_BINNING)


def _merge_species(code: int, found: list[Mapping[str, Any]]) -> dict[str, Any]:
    """The entries of one species merged; one C-level comparison of the binning per entry."""
    for key in (*_BINNING, "counts"):
        if any(key not in e for e in found):
            raise ValueError(f"bulk: species {code} lacks {key!r} in a state")
    reference = _BINNING_OF(found[0])
    for e in found[1:]:
        binning = _BINNING_OF(e)
        try:
            equal = binning == reference
        except ValueError:  # arrays among the edges: compared one by one below
            equal = False
        if not equal:
            for key in _BINNING:
                same_binning(NAME, found, f"spectra[{code}][{key!r}]", operator.itemgetter(key))
    size = found[0]["x_bins"] * found[0]["y_bins"]
    total = np.zeros(size)
    for e in found:
        try:
            add_counts(total, e["counts"])  # no array per list: one native pass over its floats
        except (TypeError, ValueError) as exc:
            if len(e["counts"]) != size:
                raise ValueError(
                    f"bulk: species {code} has counts of a size other than x_bins * y_bins = {size}"
                ) from None
            raise ValueError(f"bulk: species {code}: {exc}") from None
    return {
        "x_edges": list(found[0]["x_edges"]),
        "y_edges": list(found[0]["y_edges"]),
        # A list, as the analysis reports it (its finalize normalises a list in place).
        "counts": total.tolist(),
        "x_bins": found[0]["x_bins"],
        "y_bins": found[0]["y_bins"],
    }


# --- summary ----------------------------------------------------------------------------


def summarize(state: State, group: Mapping[str, Any] | None = None) -> dict[str, Any]:
    """Yields, dN/dy at midrapidity and mean pT per species, each with its uncertainty.

    `group` holds the other analyses' states of the same group: exact pT sums are taken from
    there when one has them (`PT_SUMS`).
    """
    t = table(state)
    window = t.window()
    dy = float(np.diff(t.y_edges).mean())
    y_low, y_high = (float(t.y_edges[:-1][window].min()), float(t.y_edges[1:][window].max()))
    pt_centres = 0.5 * (t.pt_edges[1:] + t.pt_edges[:-1])
    midrapidity = f"{y_low:.3g} <= y < {y_high:.3g}"
    histogram_range = (
        f"{t.pt_edges[0]:g} <= pT < {t.pt_edges[-1]:g} GeV (no overflow), "
        f"{t.y_edges[0]:g} <= y < {t.y_edges[-1]:g}"
    )
    exact_source, exact = _exact_pt_sums(group or {})
    spread = spread_of(t, group)
    species: dict[str, Any] = {}
    for code, counts in t.by_abundance():
        in_window = counts[:, window]
        moments = spread.get(code) if spread is not None else None
        if exact is not None and code in exact:
            sums = exact[code]
            mean_pt = {
                **stats.sums_mean(sums["count"], sums["sum_pt"], sums["sum_pt2"]),
                "method": f"exact, from the particle sums of analysis {exact_source!r}",
                "range": _exact_range(group or {}, exact_source),
            }
        else:
            if moments is not None:
                # pT sums in half bin widths above the lower edge: exact whole numbers.
                s_sum, s_squares, cross = moments["mid_pt"]
                n_sum, n_squares = moments["mid"]
                units = stats.ratio_of_sums(s_sum, n_sum, n_squares, s_squares, cross, t.n_events)
                half_width = float(t.pt_edges[1] - t.pt_edges[0]) / 2
                estimate = stats.measurement(
                    None if units["value"] is None else t.pt_edges[0] + units["value"] * half_width,
                    None if units["uncertainty"] is None else units["uncertainty"] * half_width,
                )
                error = "standard error of a ratio estimator from the event-by-event spread"
            else:
                estimate = stats.histogram_mean(pt_centres, in_window.sum(axis=1))
                error = "spread of the histogram over sqrt(N)"
            mean_pt = {
                **estimate,
                "method": "histogram: bin centres of the pT spectrum (biased low where the spectrum "
                f"reaches the upper edge); {error}",
                "range": f"{t.pt_edges[0]:g} <= pT < {t.pt_edges[-1]:g} GeV (no overflow), {midrapidity}",
            }
        width = int(window.sum()) * dy
        if moments is not None:
            yields = stats.spread_mean(moments["total"], t.n_events)
            density = stats.spread_mean(moments["mid"], t.n_events, width)
        else:
            yields = stats.per_event(float(counts.sum()), t.n_events)
            density = stats.per_event(float(in_window.sum()), t.n_events, width)
        species[str(code)] = {
            "name": pdg.name(code),
            "yield_per_event": yields,
            "dN/dy": density,
            "mean_pt": mean_pt,
        }
    result = {
        "n_events": t.n_events,
        "uncertainties": stats.POISSON if spread is None else stats.EVENT_SPREAD,
        "ranges": {
            "yield_per_event": histogram_range,
            "dN/dy": f"{midrapidity} (the rapidity bins whose centres lie within |y| < {MIDRAPIDITY})",
        },
        "species": species,
    }
    if spread is not None:
        result["ratios"] = ratios((group or {})[SPREAD], t.n_events)
    return result


#: Ratios of midrapidity yields: numerator and denominator as {PDG code: weight}.
RATIOS: dict[str, tuple[dict[int, float], dict[int, float]]] = {
    "K+/pi+": ({321: 1.0}, {211: 1.0}),
    "K-/pi-": ({-321: 1.0}, {-211: 1.0}),
    "K0S/pi": ({310: 1.0}, {211: 0.5, -211: 0.5}),
    "p/pi+": ({2212: 1.0}, {211: 1.0}),
    "pbar/pi-": ({-2212: 1.0}, {-211: 1.0}),
    "pbar/p": ({-2212: 1.0}, {2212: 1.0}),
    "Lambda/pi": ({3122: 1.0}, {211: 0.5, -211: 0.5}),
    "Xi-/pi": ({3312: 1.0}, {211: 0.5, -211: 0.5}),
    "Omega-/pi": ({3334: 1.0}, {211: 0.5, -211: 0.5}),
    "K-/K+": ({-321: 1.0}, {321: 1.0}),
}


def ratios(spread: Mapping[str, Any], n_events: int) -> dict[str, Any]:
    """Ratios of midrapidity yields with the standard error of a ratio estimator, from the
    sums over events of the products of the species' midrapidity yields."""
    codes = [int(c) for c in spread["meta"]["ratio_codes"]]
    size = len(codes)
    products = np.asarray(spread["mid_products"], dtype=float).reshape(size, size)
    totals = np.zeros(size)
    for code, entry in spread["species"].items():
        if int(code) in codes:
            totals[codes.index(int(code))] = float(entry["mid"][0])
    found: dict[str, Any] = {}
    for name, (top, bottom) in RATIOS.items():
        a, b = (np.array([parts.get(code, 0.0) for code in codes]) for parts in (top, bottom))
        found[name] = stats.ratio_of_sums(
            float(a @ totals), float(b @ totals), float(b @ products @ b), float(a @ products @ a),
            float(a @ products @ b), n_events,
        )  # fmt: skip
    return found


def spread_of(t: Table, group: Mapping[str, Any] | None) -> dict[int, Mapping[str, Any]] | None:
    """Per species the event-by-event sums of the group's "bulk_spread" state, when it has one
    over the same events and binning as `t`; else None (the uncertainties are then Poisson)."""
    spread = (group or {}).get(SPREAD)
    if not isinstance(spread, Mapping) or int(spread.get("n_events", -1)) != t.n_events:
        return None
    meta = spread.get("meta", {})
    if not (
        np.array_equal(np.asarray(meta.get("pt_edges")), t.pt_edges)
        and np.array_equal(np.asarray(meta.get("y_edges")), t.y_edges)
    ):
        return None
    window = np.flatnonzero(t.window())
    first, end = (int(x) for x in meta.get("mid_y_bins", (-1, -1)))
    if window.size == 0 or (first, end) != (int(window[0]), int(window[-1]) + 1):
        return None
    return {int(code): entry for code, entry in spread.get("species", {}).items()}


def _exact_pt_sums(group: Mapping[str, Any]) -> tuple[str, dict[int, dict[str, float]] | None]:
    for name, other in group.items():
        if name != NAME and isinstance(other, Mapping) and isinstance(other.get(PT_SUMS), Mapping):
            return name, {int(code): dict(sums) for code, sums in other[PT_SUMS].items()}
    return "", None


def _exact_range(group: Mapping[str, Any], source: str) -> str:
    window = group[source].get(PT_SUMS_Y_RANGE)
    rapidity = f"{window[0]:g} <= y < {window[1]:g}" if window else "all y"
    return f"all pT, {rapidity}"


# --- hist -------------------------------------------------------------------------------


def to_hist(state: State, group: Mapping[str, Any] | None = None) -> dict[str, Any]:
    """{"spectra": a 3-D `hist.Hist` (species, pt, y)} with Weight storage.

    A raw state gives counts, a finalized one the normalised values. The variances come from
    the event-by-event spread when `group` (the other states of the run's group) holds the
    "bulk_spread" state of the same events, else from Poisson counts (variance = count); a
    finalized state's are divided by the square of the normalisation.
    """
    import hist

    t = table(state)
    finalized = is_finalized(state)
    scale = t.factor if finalized and t.n_events else 1.0
    codes = sorted(t.counts)
    h = hist.Hist(
        hist.axis.IntCategory(codes, name="species", label="species (PDG code)"),
        _regular(t.pt_edges, "pt", "$p_T$ [GeV]"),
        _regular(t.y_edges, "y", "rapidity $y$"),
        storage=hist.storage.Weight(),
        name=NAME,
        label=r"$d^2N/(dy\,dp_T)$ per event [GeV$^{-1}$]" if finalized else "particles",
        metadata={"analysis": NAME, "n_events": t.n_events, "finalized": finalized},
    )
    if codes:
        counts = np.stack([t.counts[code] for code in codes])
        spread = spread_of(t, group)
        variances = counts
        if spread is not None and t.n_events >= 2 and all(code in spread for code in codes):
            variances = np.stack(
                [
                    stats.summed_variance(
                        spread[code]["counts"]["sum"], spread[code]["counts"]["sum2"], t.n_events
                    )
                    for code in codes
                ]
            )
            variances = variances.reshape(counts.shape)
        view = h.view()
        view.value = counts / scale
        view.variance = variances / (scale * scale)
    return {"spectra": h}


def flat_hists(state: State, group: Mapping[str, Any] | None = None) -> dict[str, Any]:
    """One 2-D `hist.Hist` (pt, y) per species, named by species, as `to_hist` fills them."""
    whole = to_hist(state, group)["spectra"]
    return {
        _species_key(int(code)): _named(whole[hist_loc(int(code)), :, :], code)
        for code in whole.axes["species"]
    }


def from_hist(h: Any, n_events: int | None = None) -> dict[str, Any]:
    """The raw state of a histogram that `to_hist` made (n_events from its metadata)."""
    names = tuple(axis.name for axis in h.axes)
    if names != AXES:
        raise ValueError(f"bulk: a histogram with axes (species, pt, y) is needed, not {names}")
    metadata = _metadata(h)
    n = n_events if n_events is not None else metadata.get("n_events")
    if n is None:
        raise ValueError("bulk: the histogram does not say how many events it holds; give n_events")
    pt_edges = _spaced(h.axes["pt"].edges)
    y_edges = _spaced(h.axes["y"].edges)
    state: dict[str, Any] = {"n_events": int(n), "meta": {"pt_edges": pt_edges, "y_edges": y_edges}}
    t = Table(int(n), np.asarray(pt_edges), np.asarray(y_edges), {})
    scale = t.factor if metadata.get("finalized") else 1.0
    values = np.asarray(h.values(), dtype=np.float64) * scale
    x_edges, y_species_edges = _histogram_edges(h.axes["pt"].edges), _histogram_edges(h.axes["y"].edges)
    state["spectra"] = {
        int(code): {
            "x_edges": list(x_edges),
            "y_edges": list(y_species_edges),
            "counts": values[i].reshape(-1).tolist(),
            "x_bins": len(x_edges) - 1,
            "y_bins": len(y_species_edges) - 1,
        }
        for i, code in enumerate(h.axes["species"])
    }
    return state


def _regular(edges: np.ndarray, name: str, label: str) -> Any:
    import hist

    return hist.axis.Regular(
        len(edges) - 1,
        float(edges[0]),
        float(edges[-1]),
        name=name,
        label=label,
        underflow=False,
        overflow=False,
    )


def _spaced(edges: Any) -> list[float]:
    """Edges as the analysis writes its "meta": low + ((high - low) * i) / bins."""
    low, high, bins = float(edges[0]), float(edges[-1]), len(edges) - 1
    return [low + ((high - low) * i) / bins for i in range(bins + 1)]


def _histogram_edges(edges: Any) -> list[float]:
    """Edges as the analysis's histograms write them: fma(i, width, low), rounded once."""
    low, high, bins = float(edges[0]), float(edges[-1]), len(edges) - 1
    width = Fraction((high - low) / bins)
    return [float(i * width + Fraction(low)) for i in range(bins + 1)]


def hist_loc(code: int) -> Any:
    import hist

    return hist.loc(code)


def _named(h: Any, code: int) -> Any:
    h.name = _species_key(code)
    h.label = f"{pdg.name(code)} (PDG {code})"
    return h


def _species_key(code: int) -> str:
    return pdg.key(code)


# --- plots ------------------------------------------------------------------------------


def plot(state: State, outdir: Path, context: Context, group: Mapping[str, Any] | None = None) -> list[Path]:
    """dN/dy against y and the midrapidity pT spectra, per species, with statistical errors
    (from the event-by-event spread of the group's "bulk_spread" state when it has one)."""
    t = table(state)
    if not t.n_events or not t.by_abundance():
        return []
    spread = spread_of(t, group)
    return [
        _plot_dndy(t, outdir / "dndy.png", context, spread),
        _plot_pt_spectra(t, outdir / "pt_spectra.png", context, spread),
    ]


def dndy(
    t: Table, counts: np.ndarray, moments: Mapping[str, Any] | None = None
) -> tuple[np.ndarray, np.ndarray]:
    """dN/dy per rapidity bin and its uncertainty, from raw counts [pT, y] (and the species'
    event-by-event sums, when at hand)."""
    dy = np.diff(t.y_edges)
    summed = counts.sum(axis=0)
    if moments is not None:
        _, error = stats.spread_arrays(moments["y"]["sum"], moments["y"]["sum2"], t.n_events)
        return summed / (t.n_events * dy), error / dy
    return summed / (t.n_events * dy), np.sqrt(summed) / (t.n_events * dy)


def midrapidity_spectrum(
    t: Table, counts: np.ndarray, moments: Mapping[str, Any] | None = None
) -> tuple[np.ndarray, np.ndarray]:
    """d²N/(dy dpT) in the midrapidity window per pT bin and its uncertainty."""
    window = t.window()
    width = float(np.diff(t.y_edges)[window].sum())
    summed = counts[:, window].sum(axis=1)
    scale = width * np.diff(t.pt_edges)
    if moments is not None:
        _, error = stats.spread_arrays(moments["pt_mid"]["sum"], moments["pt_mid"]["sum2"], t.n_events)
        return summed / (t.n_events * scale), error / scale
    return summed / (t.n_events * scale), np.sqrt(summed) / (t.n_events * scale)


Spread = dict[int, Mapping[str, Any]] | None


def _plot_dndy(t: Table, path: Path, context: Context, spread: Spread) -> Path:
    return _plot_species(
        t, path, context, spread, heading="Rapidity distributions", along="y", xlabel="rapidity $y$",
        ylabel="$dN/dy$ per event", note="",
    )  # fmt: skip


def _plot_pt_spectra(t: Table, path: Path, context: Context, spread: Spread) -> Path:
    window = t.window()
    low, high = float(t.y_edges[:-1][window].min()), float(t.y_edges[1:][window].max())
    return _plot_species(
        t, path, context, spread, heading="Transverse-momentum spectra", along="pt", xlabel="$p_T$ [GeV]",
        ylabel=r"$d^2N/(dy\,dp_T)$ per event [GeV$^{-1}$]", note=rf"${low:.3g} \leq y < {high:.3g}$",
    )  # fmt: skip


def _plot_species(
    t: Table,
    path: Path,
    context: Context,
    spread: Spread,
    *,
    heading: str,
    along: str,
    xlabel: str,
    ylabel: str,
    note: str,
) -> Path:
    """One series of points with error bars per species, most abundant first, on a log scale."""
    species = t.by_abundance()
    edges = t.y_edges if along == "y" else t.pt_edges
    with figure(width=10, height=6.5) as (fig, ax):
        for (code, counts), style in zip(species, species_styles([code for code, _ in species]), strict=True):
            moments = spread.get(code) if spread is not None else None
            values, errors = (dndy if along == "y" else midrapidity_spectrum)(t, counts, moments)
            errorbars(ax, edges, values, errors, label=pdg.label(code), **style)
        ax.set_yscale("log")
        ax.set_xlabel(xlabel)
        ax.set_ylabel(ylabel)
        if note:
            ax.text(0.97, 0.97, note, transform=ax.transAxes, ha="right", va="top")
        robust_ylim(ax)
        title(fig, context, heading, t.n_events)
        legend_outside(ax)
        return save(fig, path, context)
