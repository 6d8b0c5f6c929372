"""A run's outputs: raw states and finalized results, a summary, plots, provenance.

`save_run` writes one output folder (see `vetch._output`: written beside its place and renamed
into place when complete):

* ``results.json`` (``--format json``, the default), ``results.pkl`` (``pickle``) and
  ``results.root`` (``root``): the payload ``{"schema", "schema_version", "provenance",
  "states", "results", "files", "failures", "quantities", "analyses"}``; "states" are the
  merged raw states, "results" the finalized ones, both ``{group: {analysis: state}}``. The
  ROOT file holds the histograms instead (see `_write_root`);
* ``summary.json``: the key figures with their statistical uncertainties;
* ``provenance.json``: how the results were made (`provenance`);
* ``plots/GROUP/*.png`` when plotting is installed;
* ``analyses/NAME/``: what a Python analysis's ``save_results`` writes.

`load` reads such a folder back (`vetch._payload` checks what it reads); `combine` merges several.
"""

from __future__ import annotations

import json
import math
import os
import pickle
import re
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

import _vetch

from ._hist_states import is_hist, revive
from ._hist_states import to_json as hist_to_json
from ._output import OutputError, OutputFolder, read_manifest, write_file
from ._payload import (
    RESULTS_FILES,
    SCHEMA,
    SCHEMA_VERSION,
    ResultsFileError,
    read_payload,
)
from ._plots import Context, missing
from ._provenance import collision, make_provenance
from ._run import RunResult
from ._state_checks import TYPED_ANALYSES
from ._version import __version__
from .results import COMPANIONS, KINDS, finalize, is_finalized, kind
from .results.finalized import plain

FORMATS = ("pickle", "json", "root")
SUMMARY_FILE = "summary.json"
PROVENANCE_FILE = "provenance.json"


@dataclass
class Report:
    outdir: Path
    files: list[Path] = field(default_factory=list)
    summary: dict[str, Any] = field(default_factory=dict)
    #: Lines for the user that are no error (for example why there are no plots).
    notes: list[str] = field(default_factory=list)


def save_run(
    result: RunResult,
    outdir: str | Path | OutputFolder,
    *,
    quantities: Sequence[str],
    analyses: Sequence[str],
    plots: bool = True,
    formats: Sequence[str] = ("json",),
    provenance: Mapping[str, Any] | None = None,
    add: bool = False,
) -> Report:
    """Finalize a copy of `result` and write the outputs; they replace earlier ones only when
    complete.

    `outdir` is a path, or an `OutputFolder` opened before reading (so that an unwritable folder
    fails before any input is read). A folder that holds files vetch did not write is refused
    unless `add` (see `vetch._output`). `provenance` defaults to `make_provenance` of the files
    of `result`.
    """
    check_formats(formats)
    states = {group: dict(entries) for group, entries in result.items()}
    for group, entries in states.items():
        for name, state in entries.items():
            if is_finalized(state):
                raise ValueError(
                    f"the state of {name!r} in group {group!r} is finalized; save the raw states "
                    "that vetch.run returns (vetch.finalize returns a finalized copy and leaves them raw)"
                )
    folder = (
        outdir
        if isinstance(outdir, OutputFolder)
        else OutputFolder(outdir, add=add, expected=expected_files(formats))
    )
    with folder:
        report = _write_outputs(
            folder.staging,
            states,
            failures=[{"file": f.path, "error": f.error} for f in result.failures],
            files=list(result.files),
            quantities=list(quantities),
            analyses=list(analyses),
            plots=plots,
            formats=formats,
            provenance=_with_partial_files(
                dict(provenance)
                if provenance is not None
                else make_provenance(result.files, quantities, analyses),
                result,
            ),
        )
        folder.commit()
    report.outdir = folder.target
    report.files = [folder.target / path.relative_to(folder.staging) for path in report.files]
    return report


def _with_partial_files(provenance: dict[str, Any], result: Any) -> dict[str, Any]:
    """Name the files of which only the complete events were read (a cut file kept in part)."""
    partial = list(getattr(result, "partial", []))
    if partial:
        provenance["partial_files"] = partial
    return provenance


def expected_files(formats: Iterable[str]) -> list[str]:
    """The files at the top of an output folder that a run with `formats` writes."""
    return [
        *(RESULTS_FILES[name] for name in formats if name in RESULTS_FILES),
        SUMMARY_FILE,
        PROVENANCE_FILE,
    ]


def check_formats(formats: Iterable[str]) -> None:
    """Refuse unknown formats, and formats whose library is not installed, before any reading."""
    for name in formats:
        if name not in FORMATS:
            raise ValueError(f"unknown output format {name!r}: use {', '.join(FORMATS)}")
        if name == "root":
            try:
                import uproot  # noqa: F401
            except ImportError:
                raise ValueError("formats=['root'] needs uproot: pip install 'vetch[root]'") from None


def _write_outputs(
    root: Path,
    states: dict[str, dict[str, Any]],
    *,
    failures: list[dict[str, str]],
    files: list[str],
    quantities: list[str],
    analyses: list[str],
    plots: bool,
    formats: Sequence[str],
    provenance: dict[str, Any],
) -> Report:
    results = plain(finalize(states))  # the files keep plain dicts
    report = Report(root)
    payload = {
        "schema": SCHEMA, "schema_version": SCHEMA_VERSION, "provenance": provenance,
        "states": states, "results": results, "files": files, "failures": failures,
        "quantities": quantities, "analyses": analyses,
    }  # fmt: skip
    for name in dict.fromkeys(formats):
        target = root / RESULTS_FILES[name]
        if name == "pickle":
            report.files.append(write_file(target, pickle.dumps(payload, protocol=pickle.HIGHEST_PROTOCOL)))
        elif name == "json":
            report.files.append(write_file(target, _json_bytes(payload)))
        else:
            report.files.append(_write_root(target, states, results, provenance))

    report.summary = {
        "schema": SCHEMA, "schema_version": SCHEMA_VERSION, "provenance": provenance,
        "files": files, "failures": failures, "quantities": quantities,
        "groups": {group: {name: summarize(name, state, entries) if name in KINDS
                           else results[group][name] for name, state in entries.items()
                           if name not in COMPANIONS}
                   for group, entries in states.items()},
    }  # fmt: skip
    _summarize_event_classes(report.summary["groups"], results)
    report.files.append(write_file(root / SUMMARY_FILE, _json_bytes(report.summary)))
    report.files.append(
        write_file(root / PROVENANCE_FILE, _json_bytes({"schema": SCHEMA, "schema_version": SCHEMA_VERSION,
                                                        **provenance}))
    )  # fmt: skip
    report.files += _save_python_results(results, root / "analyses")
    if plots:
        absent = missing()
        if absent:
            report.notes.append(absent)
        else:
            report.files += plot_all(
                states, root / "plots", collision=collision(provenance), provenance=provenance
            )
            report.files += _plot_event_classes(results, root / "plots", provenance)
    return report


def _summarize_event_classes(groups: dict[str, Any], results: Mapping[str, Any]) -> None:
    """Key figures per event class instead of every finalized array of the "classes" state."""
    from ._analyses import CLASSES_NAME
    from .results.classes import summarize_classes

    for group, entries in groups.items():
        if isinstance(entries.get(CLASSES_NAME), Mapping):
            entries[CLASSES_NAME] = summarize_classes(results[group][CLASSES_NAME])


def _plot_event_classes(results: Mapping[str, Any], root: Path, provenance: Mapping[str, Any]) -> list[Path]:
    from ._analyses import CLASSES_NAME
    from ._flow_plots import plot_classes

    written: list[Path] = []
    for group, entries in results.items():
        if isinstance(entries.get(CLASSES_NAME), Mapping):
            context = plot_context(provenance, group if len(results) > 1 else "")
            written += plot_classes(entries[CLASSES_NAME], root / _safe(group) / "classes", context=context)
    return written


def plot_context(provenance: Mapping[str, Any], group: str = "") -> Context:
    """What the plots of `group` (none: the only one) say of the run of `provenance`: the
    collision in their titles, the vetch version, command and date in their files."""
    return Context(group=group, collision=collision(provenance), metadata=_png_metadata(provenance))


def summarize(name: str, state: Any, group: Mapping[str, Any] | None = None) -> Any:
    """Key figures with uncertainties of a state of a known kind; other states as they are.

    `group` holds the states of the other analyses of the group (some kinds take exact sums
    from them)."""
    found = kind(name)
    if found is not None and isinstance(state, Mapping) and found.keys <= state.keys():
        return found.summarize(state, group)
    return state


def plot_all(
    states: Mapping[str, Mapping[str, Any]],
    root: Path,
    *,
    collision: str = "",
    provenance: Mapping[str, Any] | None = None,
) -> list[Path]:
    """The plots of every group and analysis with a result kind, under root/GROUP/.

    The PNG files carry the vetch version, the command and the date of `provenance`."""
    written: list[Path] = []
    stamp = _png_metadata(provenance or {})
    for group, entries in states.items():
        context = Context(group=group if len(states) > 1 else "", collision=collision, metadata=stamp)
        for name, state in entries.items():
            found = kind(name)
            if found is not None and isinstance(state, Mapping) and found.keys <= state.keys():
                written += found.plot(state, root / _safe(group), context, entries)
    return written


def _png_metadata(provenance: Mapping[str, Any]) -> tuple[tuple[str, str], ...]:
    files = provenance.get("files", [])
    described = f"{len(files)} file{'s' * (len(files) != 1)}" + (
        f", first {files[0]['path']}" if files else ""
    )
    return (
        ("Software", f"vetch {provenance.get('vetch_version', __version__)}"),
        ("Source", str(provenance.get("command", ""))),
        ("Creation Time", str(provenance.get("date", ""))),
        ("Description", described),
    )


# --- reading back -----------------------------------------------------------------------


def load(outdir: str | os.PathLike[str], *, trusted: bool = False) -> dict[str, Any]:
    """What `vetch analyze` (or `vetch merge`) wrote to `outdir`: the payload of its results file.

    Reads results.json, checked against the payload's schema (`vetch._payload`): states come
    back in the analyses' own types (integer species keys, NumPy arrays), and the results of
    the built-in analyses are finalized anew from them. results.pkl is read only with
    `trusted` (unpickling runs whatever code the file names), and is checked the same way.
    Refuses a folder without a results file, a folder whose writing was stopped half way, and
    results of a newer schema than this vetch reads.
    """
    return _read(outdir, trusted)[0]


def _read(outdir: str | os.PathLike[str], trusted: bool) -> tuple[dict[str, Any], str]:
    folder = Path(outdir)
    try:
        manifest = read_manifest(folder) if folder.is_dir() else None
    except OutputError as exc:
        raise ResultsFileError(exc.problem, "write the folder anew with vetch analyze") from None
    if manifest is not None and not manifest.complete:
        raise ResultsFileError(
            f"{folder}: the run that wrote it was stopped while putting its results in place",
            "run it again",
        )
    payload, form = read_payload(folder, trusted=trusted)
    if form == "json":
        # Histograms in the states of other analyses come back as `hist` objects.
        for section in ("states", "results"):
            payload[section] = {
                group: {n: state if n in TYPED_ANALYSES else revive(state) for n, state in entries.items()}
                for group, entries in payload[section].items()
            }
        payload["results"] = _finalized_anew(folder, payload)
    return payload, form


def _finalized_anew(folder: Path, payload: dict[str, Any]) -> dict[str, dict[str, Any]]:
    """The results of the file, those of the built-in analyses finalized from its states."""
    states = payload["states"]
    built_in = {
        group: {name: state for name, state in entries.items() if name in TYPED_ANALYSES}
        for group, entries in states.items()
    }
    try:
        fresh = plain(finalize(built_in))  # as the files hold them, and a trusted pickle gives
    except (ValueError, TypeError, KeyError, IndexError, ArithmeticError, RuntimeError) as exc:
        raise ResultsFileError(
            f"{folder / RESULTS_FILES['json']}: its states cannot be finalized ({exc})",
            "write it anew with vetch analyze",
        ) from None
    stored = payload["results"]
    return {group: {**stored.get(group, {}), **fresh.get(group, {})} for group in {**stored, **states}}


#: The earlier name of `load`.
load_run = load


# --- merging outputs --------------------------------------------------------------------


# --- formats ----------------------------------------------------------------------------


def _write_root(
    path: Path, states: Mapping[str, Mapping[str, Any]], results: Mapping[str, Mapping[str, Any]],
    provenance: Mapping[str, Any],
) -> Path:  # fmt: skip
    """Histograms as TH1D/TH2D with errors: GROUP/ANALYSIS/NAME (finalized) and
    GROUP/ANALYSIS/raw/NAME (counts, errors sqrt(counts)); the per-class results and the
    histograms of Python analyses (`vetch._root_output`); the provenance and schema as
    strings."""
    import uproot

    from ._root_output import for_root, write_extras

    path.parent.mkdir(parents=True, exist_ok=True)
    with uproot.recreate(path) as f:
        f["schema"] = f"{SCHEMA} {SCHEMA_VERSION}"
        f["provenance"] = json.dumps(_jsonable(provenance))
        for group, entries in states.items():
            for name, state in entries.items():
                found = kind(name)
                if found is None or not isinstance(state, Mapping) or not found.keys <= state.keys():
                    continue
                where = f"{_safe(group)}/{_safe(name)}"
                for key, h in found.flat_hists(results[group][name], results[group]).items():
                    f[f"{where}/{key}"] = for_root(h)
                for key, h in found.flat_hists(state, entries).items():
                    f[f"{where}/raw/{key}"] = for_root(h)
        write_extras(lambda key, h: f.__setitem__(key, for_root(h)), states, results, _safe)
    with open(path, "rb+") as written:
        os.fsync(written.fileno())
    return path


def _json_bytes(value: Any) -> bytes:
    return json.dumps(_jsonable(value), indent=2, allow_nan=False).encode() + b"\n"


def _save_python_results(results: dict[str, Any], root: Path) -> list[Path]:
    written = []
    names = dict.fromkeys(name for entries in results.values() for name in entries)
    registered = set(_vetch.list_analyses())
    for name in names:
        if name in KINDS or name not in registered:
            continue  # the built-in analyses write nothing; Python-only ones save themselves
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
    if is_hist(value):
        return _jsonable(hist_to_json(value))
    return repr(value)
