"""Plots of event classes and flow, from a finalized "classes" state.

`plot_classes(state, outdir)` draws, with statistical uncertainties as error bars:

Points whose uncertainty exceeds `MAX_ERROR` are left out of the flow plots.

* ``v2_pt.png``: v2(pT) relative to the reaction plane and v2{2}(pT), v2{4}(pT) from
  Q-cumulants, one panel per species (all charged, pi+, p), one curve per class;
* ``v1_y.png``: v1(y) of all charged particles per class;
* ``dndy.png``: dN/dy of pi+ per class (from "spectra");
* ``class_variable.png``: the distribution of the class variable that a calibration saw, with
  the class edges (only when the `EventClasses` carries it, as `calibrate` records it).

Every function returns the files it wrote and skips what the state does not hold.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from . import pdg
from .classes import EventClasses

SPECIES: tuple[int | str, ...] = ("charged", 211, 2212)


def plot_classes(
    state: Mapping[str, Any], outdir: str | Path, classes: EventClasses | None = None
) -> list[Path]:
    """Draw every plot of this module that `state` (and `classes`) allow into `outdir`."""
    import matplotlib

    matplotlib.use("Agg")
    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    written: list[Path] = []
    per_class = state["classes"]
    if any("flow" in e and "reference" in e["flow"] for e in per_class.values()):
        written += [plot_v2_pt(per_class, outdir / "v2_pt.png"), plot_v1_y(per_class, outdir / "v1_y.png")]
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
