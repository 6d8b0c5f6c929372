"""Plots of event classes and flow, from a finalized "classes" state.

`plot_classes(state, outdir)` draws, with statistical uncertainties as error bars:

* ``v2_pt.png``: v2(pT) relative to the reaction plane and v2{2}(pT), v2{4}(pT) from
  Q-cumulants, one panel per species (all charged, pi+, p), one colour per class;
* ``v1_y.png``: v1(y) of all charged particles per class;
* ``dndy.png``: dN/dy of pi+ per class (from "spectra");
* ``flow_methods.png``: reference v2 and v3 of all charged particles per class by every method
  (v{2}, v{4}, v{2,gap}, v{SP}, v{EP}, v{4,2-sub}, v{4,3-sub}) and NSC(3,2), NSC(4,2);
* ``v2_measured_pt.png``: v2(pT) of all charged particles as measured, one panel per method
  (v2{2,gap}, v2{SP}, v2{EP}), one curve per class;
* ``dv1_dy.png``: the slope of v1 at midrapidity per class (all charged, pi+, p);
* ``fluctuations.png``: the bin-width corrected ratios C2/C1, C3/C2, C4/C2 per class, one
  panel per quantity;
* ``class_variable.png``: the distribution of the class variable that a calibration saw, with
  the class edges (only when the `EventClasses` carries it, as `calibrate` records it).

Every function returns the files it wrote and skips what the state does not hold. All are
drawn in the common style of `vetch._plots`: titled with the collision and the number of
events, classes named with their events in the legends, species in their colours, missing
figures (NaN) left out, and y ranges that outliers do not set.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from . import _pdg as pdg
from ._event_classes import EventClasses
from ._plots import PALETTE, Context, figure, points, robust_ylim, save, series_styles, species_styles, title

SPECIES: tuple[int | str, ...] = ("charged", 211, 2212)


def plot_classes(
    state: Mapping[str, Any],
    outdir: str | Path,
    classes: EventClasses | None = None,
    context: Context | None = None,
) -> list[Path]:
    """Draw every plot of this module that `state` (and `classes`) allow into `outdir`; the
    titles name `context`'s group, collision and the events."""
    context = context or Context()
    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    written: list[Path] = []
    per_class = state["classes"]
    if any("flow" in e and "reference" in e["flow"] for e in per_class.values()):
        written.append(plot_v2_pt(per_class, outdir / "v2_pt.png", context))
        written.append(plot_v1_y(per_class, outdir / "v1_y.png", context))
        written.append(plot_flow_methods(per_class, outdir / "flow_methods.png", context))
        written.append(plot_measured_pt(per_class, outdir / "v2_measured_pt.png", context))
        written.append(plot_dv1_dy(per_class, outdir / "dv1_dy.png", context))
    if any("fluctuations" in e and "quantities" in e["fluctuations"] for e in per_class.values()):
        written.append(plot_fluctuations(per_class, outdir / "fluctuations.png", context))
    if any("spectra" in e and "slope_window" in e["spectra"] for e in per_class.values()):
        written.append(plot_dndy(per_class, outdir / "dndy.png", context))
    if classes is not None and "distribution" in classes.provenance:
        written.append(plot_class_variable(classes, outdir / "class_variable.png", context))
    return written


def _species_label(key: int | str) -> str:
    return "all charged" if key == "charged" else pdg.label(int(key))


def _class_names(per_class: Mapping[str, Any], analysis: str) -> dict[str, str]:
    """The legend entry of each class that holds `analysis`: its label and its events."""
    names = {}
    for label, entries in per_class.items():
        if analysis in entries:
            n = int(entries[analysis]["n_events"])
            names[label] = f"{label} ({n} event{'s' * (n != 1)})"
    return names


#: The figures of `plot_v2_pt` with their markers (filled: relative to the reaction plane).
V2_METHODS = (
    ("v2", "o", r"$v_2\{\mathrm{RP}\}$"),
    ("v2{2}", "s", r"$v_2\{2\}$"),
    ("v2{4}", "^", r"$v_2\{4\}$"),
)


def plot_v2_pt(
    per_class: Mapping[str, Any],
    path: Path,
    context: Context | None = None,
    species: Sequence[int | str] = SPECIES,
) -> Path:
    """v2{RP}(pT) (filled), v2{2}(pT) and v2{4}(pT) (open markers) per class (colour) and species
    (panel)."""
    from matplotlib.lines import Line2D

    context = context or Context()
    names = _class_names(per_class, "flow")
    styles = dict(zip(names, series_styles(len(names)), strict=True))
    with figure(width=5.5 * len(species), height=6, ncols=len(species), sharey=True) as (fig, axes):
        panels = list(np.atleast_1d(axes))
        for ax, key in zip(panels, species, strict=True):
            for label, name in names.items():
                flow = per_class[label]["flow"]
                if key not in flow["species"]:
                    continue
                edges = np.asarray(flow["meta"]["pt_edges"])
                centres = 0.5 * (edges[1:] + edges[:-1])
                for method, marker, _ in V2_METHODS:
                    entry = flow["species"][key][method]
                    points(ax, centres, entry["value"], entry["error"], color=styles[label]["color"],
                           marker=marker, markerfacecolor=None if method == "v2" else "none",
                           label=name if method == "v2" else None)  # fmt: skip
            ax.axhline(0.0, color="grey", lw=0.5)
            ax.set_xlabel(r"$p_T$ [GeV]")
            ax.set_title(_species_label(key), fontsize="medium")
        panels[0].set_ylabel(r"$v_2$")
        robust_ylim(*panels, include=(0.0,))
        handles, labels = panels[-1].get_legend_handles_labels()
        for _, marker, text in V2_METHODS:
            face = "grey" if marker == "o" else "none"
            handles.append(
                Line2D([], [], color="grey", marker=marker, markerfacecolor=face, linestyle="none")
            )
            labels.append(text)
        panels[-1].legend(handles, labels, fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1.0))
        title(fig, context, "elliptic flow", _events(per_class, "flow"))
        return save(fig, path, context)


def plot_v1_y(
    per_class: Mapping[str, Any], path: Path, context: Context | None = None, species: int | str = "charged"
) -> Path:
    """v1(y) relative to the reaction plane, per class."""
    return _per_class_points(
        per_class, path, context or Context(), ("flow", species, "v1", "y_edges"),
        ylabel=rf"$v_1$ ({_species_label(species)})", what="directed flow", include=(0.0,),
    )  # fmt: skip


def plot_dndy(
    per_class: Mapping[str, Any], path: Path, context: Context | None = None, species: int = 211
) -> Path:
    """dN/dy per event of one species, per class."""
    return _per_class_points(
        per_class, path, context or Context(), ("spectra", species, "dN/dy", "y_edges"),
        ylabel=rf"$dN/dy$ per event ({pdg.label(species)})", what="rapidity distribution", include=(0.0,),
    )  # fmt: skip


def _per_class_points(
    per_class: Mapping[str, Any],
    path: Path,
    context: Context,
    where: tuple[str, int | str, str, str],
    *,
    ylabel: str,
    what: str,
    include: Sequence[float] = (),
) -> Path:
    """One curve per class of (analysis, species, quantity) against rapidity."""
    analysis, species, quantity, edges_key = where
    names = _class_names(per_class, analysis)
    with figure(width=9, height=6) as (fig, ax):
        for (label, name), style in zip(names.items(), series_styles(len(names)), strict=True):
            state = per_class[label][analysis]
            if species not in state["species"]:
                continue
            edges = np.asarray(state["meta"][edges_key])
            entry = state["species"][species][quantity]
            points(ax, 0.5 * (edges[1:] + edges[:-1]), entry["value"], entry["error"],
                   xerr=0.5 * np.diff(edges), label=name, **style)  # fmt: skip
        ax.axhline(0.0, color="grey", lw=0.5)
        ax.set_xlabel("rapidity $y$")
        ax.set_ylabel(ylabel)
        robust_ylim(ax, include=include)
        _legend(ax)
        title(fig, context, what, _events(per_class, analysis))
        return save(fig, path, context)


def plot_class_variable(classes: EventClasses, path: Path, context: Context | None = None) -> Path:
    """The calibration's distribution of the class variable, with the class edges.

    Its points are counts of events, exact but for their Poisson errors: none is an outlier,
    so the range reaches from 0 to the highest."""
    context = context or Context()
    distribution = classes.provenance["distribution"]
    edges = np.asarray(distribution["edges"], dtype=float)
    counts = np.asarray(distribution["counts"], dtype=float)
    with figure(width=9, height=6) as (fig, ax):
        ax.stairs(counts, edges, fill=True, alpha=0.4, color=PALETTE[0])
        points(ax, 0.5 * (edges[1:] + edges[:-1]), counts, np.sqrt(counts), color=PALETTE[0], markersize=2)
        for edge in classes.edges:
            ax.axvline(edge, color=PALETTE[3], lw=1)
        for label, low, high in zip(classes.labels, classes.edges[:-1], classes.edges[1:], strict=True):
            # In the axes' height, so that the labels stay inside whatever the counts.
            ax.text(0.5 * (low + high), 0.98, label, transform=ax.get_xaxis_transform(), ha="center",
                    va="top", fontsize="x-small")  # fmt: skip
        unit = " [fm]" if classes.variable == "impact_parameter" else ""
        ax.set_xlabel(classes.variable.replace("_", " ") + unit)
        ax.set_ylabel("events")
        ax.set_ylim(0, float(np.nanmax(counts, initial=0.0)) * 1.15 + 1)
        title(fig, context, "event classes", int(np.nansum(counts)))
        return save(fig, path, context)


# --- figures per class, in the common style -------------------------------------------------

#: The reference figures per harmonic that `plot_flow_methods` draws, with their markers.
METHODS = ("{2}", "{4}", "{2,gap}", "{SP}", "{EP}", "{4,2-sub}", "{4,3-sub}")


def _class_axis(ax: Any, labels: Sequence[str]) -> np.ndarray:
    x = np.arange(len(labels), dtype=float)
    ax.set_xticks(x, list(labels), rotation=45, ha="right", fontsize="small")
    ax.set_xlim(-0.5, len(labels) - 0.5)  # fixed: the points would otherwise set the range
    ax.set_xlabel("event class")
    return x


def _legend(ax: Any) -> None:
    """A legend of what was drawn; a class without any measured figure draws nothing."""
    if ax.get_legend_handles_labels()[0]:
        ax.legend(fontsize="small")


def _events(per_class: Mapping[str, Any], analysis: str) -> int:
    return sum(int(e[analysis]["n_events"]) for e in per_class.values() if analysis in e)


def _points(
    ax: Any, x: np.ndarray, pairs: Sequence[tuple[float, float]], offset: float, **style: Any
) -> None:
    """One point per class from (value, error) pairs, shifted by `offset` to keep series apart."""
    value = np.array([p[0] for p in pairs], dtype=float)
    error = np.array([p[1] for p in pairs], dtype=float)
    points(ax, x + offset, value, error, markersize=6, **style)


def plot_flow_methods(per_class: Mapping[str, Any], path: Path, context: Context) -> Path:
    """Reference v2 and v3 of all charged particles by every method, and NSC(m,n), per class."""
    from .results.class_hists import reference_figures

    labels = [label for label, e in per_class.items() if "flow" in e]
    found = [reference_figures(per_class[label]["flow"]) for label in labels]
    with figure(width=18, height=6, ncols=3) as (fig, axes):
        for ax, n in zip(axes[:2], (2, 3), strict=True):
            x = _class_axis(ax, labels)
            for i, (method, style) in enumerate(zip(METHODS, series_styles(len(METHODS)), strict=True)):
                pairs = [f.get(f"v{n}{method}", (np.nan, np.nan)) for f in found]
                _points(ax, x, pairs, 0.06 * (i - 3), label=f"$v_{n}${method}", **style)
            ax.axhline(0.0, color="grey", lw=0.5)
            ax.set_ylabel(f"reference $v_{n}$ (all charged)")
            robust_ylim(ax, include=(0.0,))
            _legend(ax)
        x = _class_axis(axes[2], labels)
        for i, (name, style) in enumerate(zip(("NSC(3,2)", "NSC(4,2)"), series_styles(2), strict=True)):
            pairs = [f.get(name, (np.nan, np.nan)) for f in found]
            _points(axes[2], x, pairs, 0.08 * i, label=name, **style)
        axes[2].axhline(0.0, color="grey", lw=0.5)
        axes[2].set_ylabel("normalised symmetric cumulant")
        robust_ylim(axes[2], include=(0.0,))
        _legend(axes[2])
        title(fig, context, "flow by method", _events(per_class, "flow"))
        return save(fig, path, context)


def plot_dv1_dy(per_class: Mapping[str, Any], path: Path, context: Context) -> Path:
    """The slope of v1 at midrapidity per class and species."""
    labels = [label for label, e in per_class.items() if "flow" in e]
    with figure() as (fig, ax):
        x = _class_axis(ax, labels)
        for i, (key, style) in enumerate(zip(SPECIES, species_styles(SPECIES), strict=True)):
            slopes = [per_class[label]["flow"]["species"].get(key, {}).get("dv1/dy") for label in labels]
            pairs = [(s["value"], s["error"]) if s else (np.nan, np.nan) for s in slopes]
            _points(ax, x, pairs, 0.08 * (i - 1), label=_species_label(key), **style)
        ax.axhline(0.0, color="grey", lw=0.5)
        ax.set_ylabel(r"$dv_1/dy$ at midrapidity")
        robust_ylim(ax, include=(0.0,))
        _legend(ax)
        title(fig, context, "directed flow at midrapidity", _events(per_class, "flow"))
        return save(fig, path, context)


#: The ratios of cumulants that `plot_fluctuations` draws.
RATIOS_SHOWN = ("C2/C1", "C3/C2", "C4/C2")


def plot_fluctuations(per_class: Mapping[str, Any], path: Path, context: Context) -> Path:
    """The bin-width corrected ratios of cumulants per class, one panel per quantity."""
    labels = [label for label, e in per_class.items() if "fluctuations" in e]
    quantities = list(per_class[labels[0]]["fluctuations"]["quantities"])
    with figure(width=5.5 * len(quantities), height=6, ncols=len(quantities)) as (fig, axes):
        for ax, quantity in zip(np.atleast_1d(axes), quantities, strict=True):
            x = _class_axis(ax, labels)
            for i, (ratio, style) in enumerate(
                zip(RATIOS_SHOWN, series_styles(len(RATIOS_SHOWN)), strict=True)
            ):
                pairs = []
                for label in labels:
                    entry = per_class[label]["fluctuations"]["quantities"][quantity]["cbwc"][ratio]
                    pairs.append((entry["value"], entry["error"]))
                _points(ax, x, pairs, 0.08 * (i - 1), label=ratio, **style)
            ax.axhline(1.0, color="grey", lw=0.5)
            ax.set_ylabel(f"{quantity.replace('_', '-')}: ratio of cumulants (bin-width corrected)")
            robust_ylim(ax, include=(1.0,))
            _legend(ax)
        title(fig, context, "fluctuations", _events(per_class, "fluctuations"))
        return save(fig, path, context)


def plot_measured_pt(
    per_class: Mapping[str, Any], path: Path, context: Context, key: int | str = "charged"
) -> Path:
    """v2(pT) of flow as measured, one panel per method (gap, SP, EP), one curve per class."""
    methods = (("2,gap", "cumulant with a gap"), ("SP", "scalar product"), ("EP", "event plane"))
    names = _class_names(per_class, "flow")
    styles = series_styles(len(names))
    with figure(width=18, height=6, ncols=len(methods)) as (fig, axes):
        for ax, (method, heading) in zip(axes, methods, strict=True):
            for (label, name), style in zip(names.items(), styles, strict=True):
                flow = per_class[label]["flow"]
                entry = flow.get("species", {}).get(key, {}).get("measured", {}).get(f"v2{{{method}}}")
                if entry is None:
                    continue
                edges = np.asarray(flow["meta"]["pt_edges"])
                points(
                    ax, 0.5 * (edges[1:] + edges[:-1]), entry["value"], entry["error"], label=name, **style
                )
            ax.axhline(0.0, color="grey", lw=0.5)
            ax.set_xlabel(r"$p_T$ [GeV]")
            ax.set_ylabel(rf"$v_2\{{\mathrm{{{method}}}\}}$ ({_species_label(key)})")
            ax.set_title(heading, fontsize="medium")
            robust_ylim(ax, include=(0.0,))
            _legend(ax)
        title(fig, context, "flow as measured", _events(per_class, "flow"))
        return save(fig, path, context)
