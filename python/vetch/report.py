"""Saving a run: merged raw states and finalized results (pickle), a JSON summary, plots."""

from __future__ import annotations

import copy
import json
import math
import pickle
import re
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

import _vetch

from . import pdg
from .plots import dn_dy, midrapidity_pt, plot_group, species_spectra
from .run import RunResult, finalize

RESULTS_FILE = "results.pkl"
SUMMARY_FILE = "summary.json"


@dataclass
class Report:
    outdir: Path
    files: list[Path] = field(default_factory=list)
    summary: dict[str, Any] = field(default_factory=dict)


def save_run(
    result: RunResult,
    outdir: str | Path,
    *,
    quantities: Sequence[str],
    analyses: Sequence[str],
    plots: bool = True,
) -> Report:
    """Finalize `result` and write it under `outdir`.

    `outdir`/results.pkl holds {"states": merged raw states, "results": finalized results,
    "files", "failures", "quantities", "analyses"}; `outdir`/summary.json the key figures;
    `outdir`/plots/GROUP/*.png the plots. A Python analysis's own ``save_results`` writes
    under `outdir`/analyses/NAME.
    """
    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    states = {group: dict(entries) for group, entries in result.items()}
    results = finalize(copy.deepcopy(states))
    failures = [{"file": f.path, "error": f.error} for f in result.failures]
    report = Report(outdir)

    payload = {
        "states": states, "results": results, "files": list(result.files), "failures": failures,
        "quantities": list(quantities), "analyses": list(analyses),
    }  # fmt: skip
    report.files.append(
        _write(outdir / RESULTS_FILE, pickle.dumps(payload, protocol=pickle.HIGHEST_PROTOCOL))
    )

    report.summary = {
        "files": list(result.files), "failures": failures, "quantities": list(quantities),
        "groups": {group: {name: summarize(name, state) for name, state in entries.items()}
                   for group, entries in results.items()},
    }  # fmt: skip
    text = json.dumps(_jsonable(report.summary), indent=2, allow_nan=False)
    report.files.append(_write(outdir / SUMMARY_FILE, text.encode() + b"\n"))

    report.files += _save_python_results(results, outdir / "analyses")
    if plots:
        for group, entries in results.items():
            title = group if len(results) > 1 else ""
            report.files += plot_group(entries, outdir / "plots" / _safe(group), title=title)
            if isinstance(entries.get("classes"), dict):
                from .flow_plots import plot_classes

                report.files += plot_classes(entries["classes"], outdir / "plots" / _safe(group) / "classes")
    return report


def load_run(outdir: str | Path) -> dict[str, Any]:
    """The payload that `save_run` pickled."""
    with open(Path(outdir) / RESULTS_FILE, "rb") as f:
        payload: dict[str, Any] = pickle.load(f)
    return payload


def summarize(name: str, state: Any) -> Any:
    """Key figures of a finalized state; states of other analyses are kept as they are."""
    if name == "bulk" and isinstance(state, dict) and "spectra" in state:
        return _summarize_bulk(state)
    if name == "centrality" and isinstance(state, dict) and "dNch_deta" in state:
        return _summarize_centrality(state)
    if name == "classes" and isinstance(state, dict) and "classes" in state:
        from .classes import summarize_classes

        return summarize_classes(state)
    return state


def _summarize_bulk(state: dict[str, Any]) -> dict[str, Any]:
    species = {}
    for code, pt_edges, y_edges, counts in species_spectra(state) if state["n_events"] else []:
        dy = np.diff(y_edges)
        centres = 0.5 * (pt_edges[1:] + pt_edges[:-1])
        per_pt = midrapidity_pt(y_edges, counts)
        rapidity = dn_dy(pt_edges, counts)
        window = np.abs(0.5 * (y_edges[1:] + y_edges[:-1])) < 0.5
        species[str(code)] = {
            "name": pdg.name(code),
            "yield_per_event": float((rapidity * dy).sum()),
            "dN/dy at |y|<0.5": float(rapidity[window].mean()) if window.any() else 0.0,
            "mean_pt at |y|<0.5": float((per_pt * centres).sum() / per_pt.sum()) if per_pt.any() else None,
        }
    return {"n_events": state["n_events"], "species": species}


def _summarize_centrality(state: dict[str, Any]) -> dict[str, Any]:
    n = state["n_events"]
    edges = np.asarray(state["meta"]["eta_edges"])
    counts = np.asarray(state["dNch_deta"]["counts"])
    window = np.abs(0.5 * (edges[1:] + edges[:-1])) < 0.5
    return {
        "n_events": n,
        "mean_n_charged": state.get("mean_n_charged"),
        "spectators_per_event": state["n_spectators"] / n if n else None,
        "dNch/deta at |eta|<0.5": float(counts[window].mean()) if n else None,
    }


def _save_python_results(results: dict[str, Any], root: Path) -> list[Path]:
    written = []
    names = dict.fromkeys(name for entries in results.values() for name in entries)
    for name in names:
        if name in ("bulk", "centrality", "classes"):
            continue  # native analyses write nothing
        target = root / _safe(name)
        target.mkdir(parents=True, exist_ok=True)
        _vetch.create_analysis(name).save(results, str(target))
        found = sorted(p for p in target.rglob("*") if p.is_file())
        if not found:
            target.rmdir()
        written += found
    if root.is_dir() and not any(root.iterdir()):
        root.rmdir()
    return written


def _write(path: Path, data: bytes) -> Path:
    # Write beside and rename, so an interrupted run never leaves half a file.
    partial = path.with_name(path.name + ".partial")
    partial.write_bytes(data)
    partial.replace(path)
    return path


def _safe(name: str) -> str:
    return re.sub(r"[^A-Za-z0-9_.+-]+", "_", name) or "_"


def _jsonable(value: Any) -> Any:
    if isinstance(value, dict):
        return {str(k): _jsonable(v) for k, v in value.items()}
    if isinstance(value, list | tuple | np.ndarray):
        return [_jsonable(v) for v in (value.tolist() if isinstance(value, np.ndarray) else value)]
    if isinstance(value, np.generic):
        return _jsonable(value.item())
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if value is None or isinstance(value, bool | int | float | str):
        return value
    return repr(value)
