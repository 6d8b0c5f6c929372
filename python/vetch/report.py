"""A run's outputs: raw states and finalized results, a summary, plots, provenance.

`save_run` writes one output folder (see `vetch.output`: written beside its place and renamed
into place when complete):

* ``results.pkl`` (``--format pickle``, the default), ``results.json`` (``json``) and
  ``results.root`` (``root``): the payload ``{"schema", "schema_version", "provenance",
  "states", "results", "files", "failures", "quantities", "analyses"}``; "states" are the
  merged raw states, "results" the finalized ones, both ``{group: {analysis: state}}``. The
  ROOT file holds the histograms instead (see `_write_root`);
* ``summary.json``: the key figures with their statistical uncertainties;
* ``provenance.json``: how the results were made (`provenance`);
* ``plots/GROUP/*.png`` when plotting is installed;
* ``analyses/NAME/``: what a Python analysis's ``save_results`` writes.

`load` reads such a folder back; `combine` merges several.
"""

from __future__ import annotations

import datetime
import gzip
import json
import lzma
import math
import os
import pickle
import re
import shlex
import sys
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

import _vetch

from . import __version__
from .output import OutputFolder, write_file
from .plots import Context, missing
from .results import COMPANIONS, KINDS, finalize, is_finalized, kind
from .run import FileError, RunResult
from .writer import HEADER

SCHEMA = "vetch.results"
#: The version of the payload layout; readers refuse a newer one.
SCHEMA_VERSION = 1

FORMATS = ("pickle", "json", "root")
RESULTS_FILES = {"pickle": "results.pkl", "json": "results.json", "root": "results.root"}
SUMMARY_FILE = "summary.json"
PROVENANCE_FILE = "provenance.json"
#: Header text kept per file in the provenance (the rest is counted, not copied).
HEADER_TEXT_LIMIT = 4096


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
    formats: Sequence[str] = ("pickle",),
    provenance: Mapping[str, Any] | None = None,
) -> Report:
    """Finalize a copy of `result` and write the outputs; the folder appears only when complete.

    `outdir` is a path, or an `OutputFolder` opened before reading (so that an unwritable folder
    fails before any input is read). `provenance` defaults to `make_provenance` of the files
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
    folder = outdir if isinstance(outdir, OutputFolder) else OutputFolder(outdir)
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


def check_formats(formats: Iterable[str]) -> None:
    """Refuse unknown formats, and formats whose library is not installed, before any reading."""
    for name in formats:
        if name not in FORMATS:
            raise ValueError(f"unknown output format {name!r}: use {', '.join(FORMATS)}")
        if name == "root":
            try:
                import uproot  # noqa: F401
            except ImportError:
                raise ValueError("--format root needs uproot: pip install 'vetch[root]'") from None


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
    results = finalize(states)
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
            report.files += _plot_event_classes(results, root / "plots")
    return report


def _summarize_event_classes(groups: dict[str, Any], results: Mapping[str, Any]) -> None:
    """Key figures per event class instead of every finalized array of the "classes" state."""
    from .classes import CLASSES_NAME, summarize_classes

    for group, entries in groups.items():
        if isinstance(entries.get(CLASSES_NAME), Mapping):
            entries[CLASSES_NAME] = summarize_classes(results[group][CLASSES_NAME])


def _plot_event_classes(results: Mapping[str, Any], root: Path) -> list[Path]:
    from .classes import CLASSES_NAME
    from .flow_plots import plot_classes

    written: list[Path] = []
    for group, entries in results.items():
        if isinstance(entries.get(CLASSES_NAME), Mapping):
            written += plot_classes(entries[CLASSES_NAME], root / _safe(group) / "classes")
    return written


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


# --- provenance -------------------------------------------------------------------------


def make_provenance(
    files: Iterable[str],
    quantities: Sequence[str],
    analyses: Sequence[str],
    *,
    command: Sequence[str] | None = None,
) -> dict[str, Any]:
    """How results were made: vetch version, command line, date, files, quantities, analyses.

    Each file is given by absolute path, size and the start of its header text.
    """
    argv = list(command) if command is not None else [Path(sys.argv[0]).name, *sys.argv[1:]]
    return {
        "vetch_version": __version__,
        "command": shlex.join(argv),
        "date": datetime.datetime.now(datetime.UTC).isoformat(timespec="seconds"),
        "files": [_file_provenance(path) for path in files],
        "quantities": list(quantities),
        "analyses": list(analyses),
    }


def _file_provenance(path: str) -> dict[str, Any]:
    if path == "-":
        return {"path": "-", "size": None, "header_text": None}
    entry: dict[str, Any] = {"path": os.path.abspath(path)}
    try:
        entry["size"] = os.path.getsize(path)
        length, text = _header_text(path)
    except Exception as exc:  # the provenance notes what it cannot read; it never fails a run
        entry.setdefault("size", None)
        entry["header_text"] = None
        entry["header_error"] = str(exc)
        return entry
    entry["header_text"] = text.decode("utf-8", errors="backslashreplace")
    if length > len(text):
        entry["header_text_length"] = length
    return entry


def _header_text(path: str) -> tuple[int, bytes]:
    """(length, first HEADER_TEXT_LIMIT bytes) of a file's header text, through compression."""
    with _open_maybe_compressed(path) as f:
        head = f.read(HEADER.size)
        if len(head) < HEADER.size:
            return 0, b""
        length = HEADER.unpack(head)[3]
        return length, f.read(min(length, HEADER_TEXT_LIMIT))


def _open_maybe_compressed(path: str) -> Any:
    with open(path, "rb") as f:
        magic = f.read(6)
    if magic.startswith(b"\x1f\x8b"):
        return gzip.open(path, "rb")
    if magic.startswith(b"\xfd7zXZ\x00"):
        return lzma.open(path, "rb")
    if magic.startswith(b"\x28\xb5\x2f\xfd"):
        import zstandard

        return zstandard.ZstdDecompressor().stream_reader(open(path, "rb"), closefd=True)
    return open(path, "rb")


def collision(provenance: Mapping[str, Any]) -> str:
    """The colliding system and energy that the files' header texts agree on, for titles."""
    found: set[str] = set()
    for entry in provenance.get("files", []):
        text = entry.get("header_text") or ""
        meta = dict(piece.split("=", 1) for piece in text.split(",") if "=" in piece)
        parts = []
        if meta.get("system"):
            parts.append(meta["system"])
        energy = next((meta[k] for k in ("sqrt_s_nn", "sqrt_s", "sqrts", "ecm") if meta.get(k)), None)
        if energy:
            parts.append(f"√$s_{{NN}}$ = {energy} GeV")
        found.add(", ".join(parts))
    return found.pop() if len(found) == 1 else ""


# --- reading back -----------------------------------------------------------------------


def load(outdir: str | os.PathLike[str]) -> dict[str, Any]:
    """What `vetch analyze` (or `vetch merge`) wrote to `outdir`: the payload of its results file.

    Reads results.pkl, else results.json (whose states are brought back to the types the
    analyses report: integer species keys, NumPy dNch/deta counts). Refuses a folder without
    either, and results of a newer schema than this vetch reads.
    """
    folder = Path(outdir)
    pickled, as_json = folder / RESULTS_FILES["pickle"], folder / RESULTS_FILES["json"]
    if pickled.is_file():
        with open(pickled, "rb") as f:
            payload: dict[str, Any] = pickle.load(f)
    elif as_json.is_file():
        payload = json.loads(as_json.read_text())
        for section in ("states", "results"):
            payload[section] = {
                group: {name: _from_json(name, state) for name, state in entries.items()}
                for group, entries in payload[section].items()
            }
    elif folder.is_dir():
        raise ValueError(
            f"{folder} holds no results.pkl or results.json (write one with --format pickle or json)"
        )
    else:
        raise ValueError(f"{folder}: no such results folder")
    version = payload.get("schema_version", 0)
    if not isinstance(version, int) or version > SCHEMA_VERSION:
        raise ValueError(
            f"{folder} was written by a newer vetch (results schema {version}); "
            f"this vetch {__version__} reads up to {SCHEMA_VERSION}"
        )
    return payload


#: The earlier name of `load`.
load_run = load


def _from_json(name: str, state: Any) -> Any:
    if not isinstance(state, dict):
        return state
    if name == "bulk" and isinstance(state.get("spectra"), dict):
        state["spectra"] = {int(code): entry for code, entry in state["spectra"].items()}
    if name == "bulk_spread" and isinstance(state.get("species"), dict):
        state["species"] = {int(code): entry for code, entry in state["species"].items()}
    if name == "centrality" and isinstance(state.get("dNch_deta"), dict):
        state["dNch_deta"]["counts"] = np.asarray(state["dNch_deta"]["counts"], dtype=np.float64)
    return state


# --- merging outputs --------------------------------------------------------------------


@dataclass
class Combined:
    result: RunResult
    quantities: list[str]
    analyses: list[str]
    provenance: dict[str, Any]


def combine(outdirs: Sequence[str | os.PathLike[str]], *, command: Sequence[str] | None = None) -> Combined:
    """The raw states of several outputs merged, as one run over all their files would give.

    Refuses outputs that ran different analyses, that read the same file, or whose binnings
    differ (the merge rule's message, prefixed by the folders).
    """
    from .merge import merge_states
    from .run import prepare_analyses

    if len(outdirs) < 1:
        raise ValueError("no results folders to merge")
    loaded = [(str(path), load(path)) for path in outdirs]
    first_path, first = loaded[0]
    for path, payload in loaded[1:]:
        if sorted(payload["analyses"]) != sorted(first["analyses"]):
            raise ValueError(
                f"cannot merge {first_path} and {path}: they ran different analyses "
                f"({', '.join(first['analyses'])} against {', '.join(payload['analyses'])})"
            )
    seen: dict[tuple[Any, ...], str] = {}
    for path, payload in loaded:
        for entry in payload.get("provenance", {}).get("files", []):
            identity = (entry.get("path"), entry.get("size"), entry.get("header_text"))
            if identity in seen and entry.get("path") != "-":
                raise ValueError(
                    f"cannot merge {seen[identity]} and {path}: both read {entry['path']}, "
                    "whose events would count twice"
                )
            seen[identity] = path
    prepare_analyses(first["analyses"], first["quantities"])
    groups: dict[str, dict[str, list[Any]]] = {}
    for _, payload in loaded:
        for group, entries in payload["states"].items():
            for name, state in entries.items():
                groups.setdefault(group, {}).setdefault(name, []).append(state)
    merged: dict[str, dict[str, Any]] = {}
    for group, entries in groups.items():
        merged[group] = {}
        for name, states in entries.items():
            try:
                merged[group][name] = merge_states(name, states)
            except ValueError as exc:
                folders = ", ".join(path for path, _ in loaded)
                raise ValueError(f"cannot merge {folders}: {exc}") from None
    files = [f for _, payload in loaded for f in payload["files"]]
    # A file that failed in one run and was read by another (a re-run of the failures) was read.
    failures = [
        FileError(f["file"], f["error"])
        for _, payload in loaded
        for f in payload["failures"]
        if f["file"] not in files
    ]
    provenance = make_provenance([], first["quantities"], first["analyses"], command=command)
    provenance["files"] = [entry for _, p in loaded for entry in p.get("provenance", {}).get("files", [])]
    provenance["merged_from"] = [
        {"folder": os.path.abspath(path), "provenance": payload.get("provenance")} for path, payload in loaded
    ]
    return Combined(RunResult(merged, files=files, failures=failures), list(first["quantities"]),
                    list(first["analyses"]), provenance)  # fmt: skip


# --- formats ----------------------------------------------------------------------------


def _write_root(
    path: Path, states: Mapping[str, Mapping[str, Any]], results: Mapping[str, Mapping[str, Any]],
    provenance: Mapping[str, Any],
) -> Path:  # fmt: skip
    """Histograms as TH1D/TH2D with errors: GROUP/ANALYSIS/NAME (finalized) and
    GROUP/ANALYSIS/raw/NAME (counts, errors sqrt(counts)); the provenance and schema as
    strings."""
    import uproot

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
                    f[f"{where}/{key}"] = h
                for key, h in found.flat_hists(state, entries).items():
                    f[f"{where}/raw/{key}"] = h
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
    return repr(value)
