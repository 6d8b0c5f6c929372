"""Plots of event classes and flow, from a finalized "classes" state.

`plot_classes(state, outdir)` draws, with statistical uncertainties as error bars:

Points whose uncertainty exceeds `MAX_ERROR` are left out of the flow plots.

* ``v2_pt.png``: v2(pT) relative to the reaction plane and v2{2}(pT), v2{4}(pT) from
  Q-cumulants, one panel per species (all charged, pi+, p), one curve per class;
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

Every function returns the files it wrote and skips what the state does not hold. The figures
per class are drawn in the common style of `vetch._plots`, titled with the collision and the
number of events.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from . import _pdg as pdg
from ._event_classes import EventClasses
from ._plots import Context

SPECIES: tuple[int | str, ...] = ("charged", 211, 2212)


def plot_classes(
    state: Mapping[str, Any],
    outdir: str | Path,
    classes: EventClasses | None = None,
    context: Context | None = None,
) -> list[Path]:
    """Draw every plot of this module that `state` (and `classes`) allow into `outdir`; the
    titles of the figures per class name `context`'s collision and the events."""
    import matplotlib

    matplotlib.use("Agg")
    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    written: list[Path] = []
    per_class = state["classes"]
    if any("flow" in e and "reference" in e["flow"] for e in per_class.values()):
        written += [plot_v2_pt(per_class, outdir / "v2_pt.png"), plot_v1_y(per_class, outdir / "v1_y.png")]
        written.append(plot_flow_methods(per_class, outdir / "flow_methods.png", context or Context()))
        written.append(plot_measured_pt(per_class, outdir / "v2_measured_pt.png", context or Context()))
        written.append(plot_dv1_dy(per_class, outdir / "dv1_dy.png", context or Context()))
    if any("fluctuations" in e and "quantities" in e["fluctuations"] for e in per_class.values()):
        written.append(plot_fluctuations(per_class, outdir / "fluctuations.png", context or Context()))
    if any("spectra" in e and "slope_window" in e["spectra"] for e in per_class.values()):
        written.append(plot_dndy(per_class, outdir / "dndy.png"))
    if classes is not None and "distribution" in classes.provenance:
        written.append(plot_class_variable(classes, outdir / "class_variable.png"))
    return written


def _species_label(key: int | str) -> str:
    return "all charged" if key == "charged" else pdg.label(int(key))


def plot_v2_pt(per_class: Mapping[str, Any], path: Path, species: Sequence[int | str] = SPECIES) -> Path:
    """v2{RP}(pT) (points), v2{2}(pT) and v2{4}(pT) (open markers) per class and species."""
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(species), figsize=(5 * len(species), 4.5), sharey=True, squeeze=False)
    for ax, key in zip(axes[0], species, strict=True):
        for i, (label, entries) in enumerate(per_class.items()):
            flow = entries.get("flow")
            if not flow or key not in flow["species"]:
                continue
            edges = np.asarray(flow["meta"]["pt_edges"])
            centres = 0.5 * (edges[1:] + edges[:-1])
            entry = flow["species"][key]
            colour = f"C{i % 10}"
            for method, marker, face in (("v2", "o", colour), ("v2{2}", "s", "none"), ("v2{4}", "^", "none")):
                x, value, error = _precise(centres, entry[method])
                shown = label if method == "v2" else None
                ax.errorbar(x, value, error, fmt=marker, ms=4, mfc=face, color=colour, label=shown)
        ax.axhline(0.0, color="grey", lw=0.5)
        ax.set_xlabel(r"$p_T$ (GeV)")
        ax.set_title(_species_label(key))
    axes[0][0].set_ylabel("$v_2$: filled = reaction plane, square = {2}, triangle = {4}")
    axes[0][-1].legend(fontsize="small", title="class")
    return _save(fig, path)


#: Points with a larger uncertainty are left out of the flow plots: they would only set the scale.
MAX_ERROR = 0.05


def _precise(x: np.ndarray, entry: Mapping[str, Any]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    value, error = np.asarray(entry["value"], dtype=float), np.asarray(entry["error"], dtype=float)
    keep = np.isfinite(value) & np.isfinite(error) & (error <= MAX_ERROR)
    return x[keep], value[keep], error[keep]


def plot_v1_y(per_class: Mapping[str, Any], path: Path, species: int | str = "charged") -> Path:
    """v1(y) relative to the reaction plane, per class."""
    return _per_class_points(
        per_class,
        path,
        ("flow", species, "v1", "y_edges"),
        rf"$v_1$ ({_species_label(species)})",
        zero_line=True,
    )


def plot_dndy(per_class: Mapping[str, Any], path: Path, species: int = 211) -> Path:
    """dN/dy per event of one species, per class."""
    return _per_class_points(
        per_class,
        path,
        ("spectra", species, "dN/dy", "y_edges"),
        rf"$dN/dy$ per event ({pdg.label(species)})",
    )


def _per_class_points(
    per_class: Mapping[str, Any],
    path: Path,
    where: tuple[str, int | str, str, str],
    ylabel: str,
    *,
    zero_line: bool = False,
) -> Path:
    """One curve per class of (analysis, species, quantity) against rapidity."""
    import matplotlib.pyplot as plt

    analysis, species, quantity, edges_key = where
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for label, entries in per_class.items():
        state = entries.get(analysis)
        if not state or species not in state["species"]:
            continue
        edges = np.asarray(state["meta"][edges_key])
        entry = state["species"][species][quantity]
        centres = 0.5 * (edges[1:] + edges[:-1])
        x, value, error = _precise(centres, entry) if zero_line else (centres, entry["value"], entry["error"])
        ax.errorbar(x, value, error, fmt="o", ms=4, label=label)
    if zero_line:
        ax.axhline(0.0, color="grey", lw=0.5)
    ax.set_xlabel("rapidity $y$")
    ax.set_ylabel(ylabel)
    ax.legend(fontsize="small", title="class")
    return _save(fig, path)


def plot_class_variable(classes: EventClasses, path: Path) -> Path:
    """The calibration's distribution of the class variable, with the class edges."""
    import matplotlib.pyplot as plt

    distribution = classes.provenance["distribution"]
    edges = np.asarray(distribution["edges"])
    counts = np.asarray(distribution["counts"], dtype=float)
    fig, ax = plt.subplots(figsize=(7, 4.5))
    ax.stairs(counts, edges, fill=True, alpha=0.4)
    ax.errorbar(0.5 * (edges[1:] + edges[:-1]), counts, np.sqrt(counts), fmt="none", color="C0", lw=0.8)
    for edge in classes.edges:
        ax.axvline(edge, color="C3", lw=1)
    for label, low, high in zip(classes.labels, classes.edges[:-1], classes.edges[1:], strict=True):
        ax.text(0.5 * (low + high), counts.max() * 1.02, label, ha="center", va="bottom", fontsize="x-small")
    unit = " (fm)" if classes.variable == "impact_parameter" else ""
    ax.set_xlabel(classes.variable.replace("_", " ") + unit)
    ax.set_ylabel("events")
    ax.set_ylim(0, counts.max() * 1.12 + 1)
    return _save(fig, path)


def _save(fig: Any, path: Path) -> Path:
    import matplotlib.pyplot as plt

    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


# --- figures per class, in the common style -------------------------------------------------

#: The reference figures per harmonic that `plot_flow_methods` draws, with their markers.
METHOD_MARKERS = {
    "{2}": "o", "{4}": "s", "{2,gap}": "^", "{SP}": "v", "{EP}": "D", "{4,2-sub}": "P", "{4,3-sub}": "X",
}  # fmt: skip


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
    value = np.array([p[0] for p in pairs], dtype=float)
    error = np.array([p[1] for p in pairs], dtype=float)
    keep = np.isfinite(value) & np.isfinite(error)
    if keep.any():
        ax.errorbar(x[keep] + offset, value[keep], error[keep], linestyle="none", markersize=6, **style)


def plot_flow_methods(per_class: Mapping[str, Any], path: Path, context: Context) -> Path:
    """Reference v2 and v3 of all charged particles by every method, and NSC(m,n), per class."""
    from ._plots import figure, save
    from .results.class_hists import reference_figures

    labels = [label for label, e in per_class.items() if "flow" in e]
    found = [reference_figures(per_class[label]["flow"]) for label in labels]
    with figure(width=18, height=6, ncols=3) as (fig, axes):
        for ax, n in zip(axes[:2], (2, 3), strict=True):
            x = _class_axis(ax, labels)
            for i, (method, marker) in enumerate(METHOD_MARKERS.items()):
                name = f"v{n}{method}"
                pairs = [f.get(name, (np.nan, np.nan)) for f in found]
                _points(ax, x, pairs, 0.06 * (i - 3), marker=marker, color=f"C{i}", label=f"$v_{n}${method}")
            ax.set_ylabel(f"reference $v_{n}$ (all charged)")
            _legend(ax)
        x = _class_axis(axes[2], labels)
        for i, name in enumerate(("NSC(3,2)", "NSC(4,2)")):
            pairs = [f.get(name, (np.nan, np.nan)) for f in found]
            _points(axes[2], x, pairs, 0.08 * i, marker="os"[i], color=f"C{i}", label=name)
        axes[2].axhline(0.0, color="grey", lw=0.5)
        axes[2].set_ylabel("normalised symmetric cumulant")
        _legend(axes[2])
        fig.suptitle(context.title("flow by method", _events(per_class, "flow")))
        return save(fig, path, context)


def plot_dv1_dy(per_class: Mapping[str, Any], path: Path, context: Context) -> Path:
    """The slope of v1 at midrapidity per class and species."""
    from ._plots import figure, save

    labels = [label for label, e in per_class.items() if "flow" in e]
    with figure() as (fig, ax):
        x = _class_axis(ax, labels)
        for i, key in enumerate(SPECIES):
            slopes = [per_class[label]["flow"]["species"].get(key, {}).get("dv1/dy") for label in labels]
            pairs = [(s["value"], s["error"]) if s else (np.nan, np.nan) for s in slopes]
            _points(ax, x, pairs, 0.08 * (i - 1), marker="o^s"[i], color=f"C{i}", label=_species_label(key))
        ax.axhline(0.0, color="grey", lw=0.5)
        ax.set_ylabel(r"$dv_1/dy$ at midrapidity")
        _legend(ax)
        ax.set_title(context.title("directed flow", _events(per_class, "flow")), fontsize="small")
        return save(fig, path, context)


#: The ratios of cumulants that `plot_fluctuations` draws.
RATIOS_SHOWN = ("C2/C1", "C3/C2", "C4/C2")


def plot_fluctuations(per_class: Mapping[str, Any], path: Path, context: Context) -> Path:
    """The bin-width corrected ratios of cumulants per class, one panel per quantity."""
    from ._plots import figure, save

    labels = [label for label, e in per_class.items() if "fluctuations" in e]
    quantities = list(per_class[labels[0]]["fluctuations"]["quantities"])
    with figure(width=5.5 * len(quantities), height=6, ncols=len(quantities)) as (fig, axes):
        for ax, quantity in zip(np.atleast_1d(axes), quantities, strict=True):
            x = _class_axis(ax, labels)
            for i, ratio in enumerate(RATIOS_SHOWN):
                pairs = []
                for label in labels:
                    entry = per_class[label]["fluctuations"]["quantities"][quantity]["cbwc"][ratio]
                    pairs.append((entry["value"], entry["error"]))
                _points(ax, x, pairs, 0.08 * (i - 1), marker="o^s"[i], color=f"C{i}", label=ratio)
            ax.axhline(1.0, color="grey", lw=0.5)
            ax.set_ylabel(f"{quantity.replace('_', '-')}: ratio of cumulants (bin-width corrected)")
            _legend(ax)
        fig.suptitle(context.title("fluctuations", _events(per_class, "fluctuations")))
        return save(fig, path, context)


def plot_measured_pt(
    per_class: Mapping[str, Any], path: Path, context: Context, key: int | str = "charged"
) -> Path:
    """v2(pT) of flow as measured, one panel per method (gap, SP, EP), one curve per class."""
    from ._plots import figure, save

    methods = (("2,gap", "cumulant with a gap"), ("SP", "scalar product"), ("EP", "event plane"))
    with figure(width=18, height=6, ncols=len(methods)) as (fig, axes):
        for ax, (method, title) in zip(axes, methods, strict=True):
            for i, (label, entries) in enumerate(per_class.items()):
                flow = entries.get("flow")
                entry = (
                    (flow or {}).get("species", {}).get(key, {}).get("measured", {}).get(f"v2{{{method}}}")
                )
                if entry is None:
                    continue
                edges = np.asarray(flow["meta"]["pt_edges"])
                x, value, error = _precise(0.5 * (edges[1:] + edges[:-1]), entry)
                if x.size:
                    ax.errorbar(x, value, error, linestyle="none", marker="o", markersize=5, color=f"C{i}",
                                label=label)  # fmt: skip
            ax.axhline(0.0, color="grey", lw=0.5)
            ax.set_xlabel(r"$p_T$ [GeV]")
            ax.set_ylabel(rf"$v_2\{{\mathrm{{{method}}}\}}$ ({_species_label(key)})")
            ax.set_title(title, fontsize="small")
            _legend(ax)
        fig.suptitle(context.title("flow as measured", _events(per_class, "flow")))
        return save(fig, path, context)
