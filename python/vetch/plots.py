"""PNG plots of finalized "bulk" and "centrality" results (matplotlib, Agg backend)."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

from . import pdg

#: Rapidity window of the transverse-momentum spectra.
MIDRAPIDITY = 0.5


def plot_group(states: dict[str, Any], outdir: Path, title: str = "") -> list[Path]:
    """Draw the plots of one finalized group into `outdir`; returns the files written."""
    import matplotlib

    matplotlib.use("Agg")
    outdir.mkdir(parents=True, exist_ok=True)
    written: list[Path] = []
    bulk = states.get("bulk")
    if isinstance(bulk, dict) and bulk.get("n_events") and bulk.get("spectra"):
        written += [
            _dndy(bulk, outdir / "dndy.png", title),
            _pt_spectra(bulk, outdir / "pt_spectra.png", title),
        ]
    centrality = states.get("centrality")
    if isinstance(centrality, dict) and "mean_n_charged" in centrality:
        written += [
            _dnch_deta(centrality, outdir / "dnch_deta.png", title),
            _centrality(centrality, outdir / "centrality.png", title),
        ]
    return written


def species_spectra(bulk: dict[str, Any]) -> list[tuple[int, np.ndarray, np.ndarray, np.ndarray]]:
    """(pdg, pT edges, y edges, d2N/dy dpT as [pT, y]) per species, most abundant first."""
    out = []
    for code, entry in bulk["spectra"].items():
        counts = np.asarray(entry["counts"], dtype=float).reshape(entry["x_bins"], entry["y_bins"])
        out.append((int(code), np.asarray(entry["x_edges"]), np.asarray(entry["y_edges"]), counts))
    out.sort(key=lambda s: -float(s[3].sum()))
    return [s for s in out if s[3].any()]


def dn_dy(pt_edges: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """dN/dy per rapidity bin from d2N/(dy dpT)."""
    return (counts * np.diff(pt_edges)[:, None]).sum(axis=0)


def midrapidity_pt(y_edges: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """d2N/(dy dpT) averaged over the rapidity bins whose centres lie within |y| < MIDRAPIDITY."""
    centres = 0.5 * (y_edges[1:] + y_edges[:-1])
    window = np.abs(centres) < MIDRAPIDITY
    return counts[:, window].mean(axis=1) if window.any() else np.zeros(counts.shape[0])


def _styles(n: int) -> list[dict[str, Any]]:
    import matplotlib.pyplot as plt

    colours = plt.get_cmap("tab20")
    dashes = ["-", "--", ":", "-."]
    return [{"color": colours(i % 20), "linestyle": dashes[(i // 20) % 4]} for i in range(n)]


def _species_stairs(
    bulk: dict[str, Any], path: Path, title: str, *, along_y: bool, heading: str, xlabel: str, ylabel: str
) -> Path:
    """One line per species: dN/dy against rapidity, or midrapidity spectra against pT."""
    import matplotlib.pyplot as plt

    spectra = species_spectra(bulk)
    fig, ax = plt.subplots(figsize=(9, 5.5))
    for (code, pt_edges, y_edges, counts), style in zip(spectra, _styles(len(spectra)), strict=True):
        if along_y:
            values, edges = dn_dy(pt_edges, counts), y_edges
        else:
            values, edges = midrapidity_pt(y_edges, counts), pt_edges
        ax.stairs(np.where(values > 0, values, np.nan), edges, label=pdg.label(code), **style)
    ax.set_yscale("log")
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.set_title(_title(heading, bulk, title))
    _legend(ax)
    return _save(fig, path)


def _dndy(bulk: dict[str, Any], path: Path, title: str) -> Path:
    return _species_stairs(
        bulk,
        path,
        title,
        along_y=True,
        heading="Rapidity distributions",
        xlabel="rapidity $y$",
        ylabel=r"$dN/dy$ per event",
    )


def _pt_spectra(bulk: dict[str, Any], path: Path, title: str) -> Path:
    return _species_stairs(
        bulk,
        path,
        title,
        along_y=False,
        heading="Transverse-momentum spectra",
        xlabel=r"$p_T$ (GeV)",
        ylabel=rf"$d^2N/(dy\,dp_T)$ per event, $|y| < {MIDRAPIDITY}$",
    )


def _legend(ax: Any) -> None:
    ax.legend(ncols=2, fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0)


def _dnch_deta(centrality: dict[str, Any], path: Path, title: str) -> Path:
    import matplotlib.pyplot as plt

    edges = np.asarray(centrality["meta"]["eta_edges"])
    counts = np.asarray(centrality["dNch_deta"]["counts"])
    fig, ax = plt.subplots(figsize=(7, 4.5))
    ax.stairs(counts, edges, fill=True, alpha=0.4)
    ax.stairs(counts, edges)
    ax.set_xlabel(r"pseudorapidity $\eta$")
    ax.set_ylabel(r"$dN_{ch}/d\eta$ per event")
    ax.set_title(_title("Charged particles", centrality, title))
    return _save(fig, path)


def _centrality(centrality: dict[str, Any], path: Path, title: str) -> Path:
    import matplotlib.pyplot as plt

    n_events = centrality["n_events"]
    values = [centrality["mean_n_charged"], centrality["n_spectators"] / n_events]
    fig, ax = plt.subplots(figsize=(6, 4.5))
    bars = ax.bar(["charged particles", "spectator nucleons"], values, color=["tab:blue", "tab:orange"])
    ax.bar_label(bars, fmt="%.1f")
    ax.set_ylabel("mean per event")
    ax.set_title(_title("Multiplicities", centrality, title))
    return _save(fig, path)


def _title(what: str, state: dict[str, Any], group: str) -> str:
    prefix = f"{group}: " if group else ""
    return f"{prefix}{what} ({state['n_events']} events)"


def _save(fig: Any, path: Path) -> Path:
    import matplotlib.pyplot as plt

    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path
