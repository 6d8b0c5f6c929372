"""A run's outputs: raw states and finalized results, a summary, plots, provenance.

`save_run` writes one output folder (see `vetch.output`: written beside its place and renamed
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

`load` reads such a folder back (`vetch.payload` checks what it reads); `combine` merges several.
"""

from __future__ import annotations

import datetime
import gzip
import hashlib
import json
import lzma
import math
import os
import pickle
import re
import shlex
import stat
import sys
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

import _vetch

from ._version import __version__
from .hist_states import is_hist, revive
from .hist_states import to_json as hist_to_json
from .output import OutputError, OutputFolder, read_manifest, write_file
from .payload import (
    RESULTS_FILES,
    SCHEMA,
    SCHEMA_VERSION,
    TYPED_ANALYSES,
    ResultsFileError,
    read_payload,
)
from .plots import Context, missing
from .results import COMPANIONS, KINDS, finalize, is_finalized, kind
from .results.bulk import PT_SUMS
from .results.finalized import plain
from .run import FileError, RunResult
from .writer import HEADER

FORMATS = ("pickle", "json", "root")
SUMMARY_FILE = "summary.json"
PROVENANCE_FILE = "provenance.json"
#: Header text kept per file in the provenance (the rest is counted, not copied).
HEADER_TEXT_LIMIT = 4096
#: The digest of a file covers its size and this much of its start and of its end: enough to
#: know a copy of a file of random momenta, without a second read of every byte of a run.
DIGEST_SPAN = 1 << 20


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
    unless `add` (see `vetch.output`). `provenance` defaults to `make_provenance` of the files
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
    from .classes import CLASSES_NAME, summarize_classes

    for group, entries in groups.items():
        if isinstance(entries.get(CLASSES_NAME), Mapping):
            entries[CLASSES_NAME] = summarize_classes(results[group][CLASSES_NAME])


def _plot_event_classes(results: Mapping[str, Any], root: Path, provenance: Mapping[str, Any]) -> list[Path]:
    from .classes import CLASSES_NAME
    from .flow_plots import plot_classes

    written: list[Path] = []
    stamp = _png_metadata(provenance)
    for group, entries in results.items():
        if isinstance(entries.get(CLASSES_NAME), Mapping):
            context = Context(
                group=group if len(results) > 1 else "", collision=collision(provenance), metadata=stamp
            )
            written += plot_classes(entries[CLASSES_NAME], root / _safe(group) / "classes", context=context)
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
    """Path, size, device and inode, a digest and the header text of one input.

    Device and inode tell a regular file by any of its names (links); the digest tells its
    copies. Pipes and devices get neither, and say that they are a stream: another run's pipe
    may reuse the inode, and what came through is gone."""
    if path == "-":
        return _stdin_provenance()
    entry: dict[str, Any] = {"path": os.path.abspath(path)}
    try:
        info = os.stat(path)
    except OSError as exc:
        return {**entry, "size": None, "header_text": None, "header_error": exc.strerror or str(exc)}
    if not stat.S_ISREG(info.st_mode):
        # A pipe or a device was read once, by the run: opening it again would wait forever.
        return {**entry, "size": None, "header_text": None, "stream": True}
    entry.update(device=info.st_dev, inode=info.st_ino, size=info.st_size)
    try:
        with open(path, "rb") as f:
            entry["digest"] = _digest(f.fileno(), info.st_size)
        length, text = _header_text(path)
    except Exception as exc:  # the provenance notes what it cannot read; it never fails a run
        entry["header_text"] = None
        entry["header_error"] = str(exc)
        return entry
    entry["header_text"] = text.decode("utf-8", errors="backslashreplace")
    if length > len(text):
        entry["header_text_length"] = length
    return entry


def _stdin_provenance() -> dict[str, Any]:
    """Standard input: a regular file behind it is told like any file (read where it lies,
    without moving the offset), a stream is not read again."""
    entry: dict[str, Any] = {"path": "-", "size": None, "header_text": None}
    try:
        info = os.fstat(0)
        if stat.S_ISREG(info.st_mode):
            entry.update(device=info.st_dev, inode=info.st_ino, size=info.st_size)
            entry["digest"] = _digest(0, info.st_size)
    except OSError:
        pass  # no standard input to tell
    return entry


def _digest(fd: int, size: int) -> str:
    """SHA-256 of the size, the first and the last DIGEST_SPAN bytes (all of a small file)."""
    digest = hashlib.sha256(f"{size}\n".encode())
    digest.update(os.pread(fd, DIGEST_SPAN, 0))
    if size > DIGEST_SPAN:
        start = max(DIGEST_SPAN, size - DIGEST_SPAN)
        digest.update(os.pread(fd, size - start, start))
    return f"sha256-ends:{digest.hexdigest()}"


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


def load(outdir: str | os.PathLike[str], *, trusted: bool = False) -> dict[str, Any]:
    """What `vetch analyze` (or `vetch merge`) wrote to `outdir`: the payload of its results file.

    Reads results.json, checked against the payload's schema (`vetch.payload`): states come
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


@dataclass
class Combined:
    result: RunResult
    quantities: list[str]
    analyses: list[str]
    provenance: dict[str, Any]


def combine(
    outdirs: Sequence[str | os.PathLike[str]],
    *,
    analyses: Sequence[str] = (),
    trusted: bool = False,
    command: Sequence[str] | None = None,
) -> Combined:
    """The raw states of several outputs merged, as one run over all their files would give.

    The results files are read as `load` reads them (pickles only when `trusted`). No code
    that a results file names is imported: the analyses are the built-in ones and those given
    in `analyses` (``NAME=package.module:factory``), which must be the ones that the outputs
    ran. Refuses outputs that ran different analyses, that read the same file (by device and
    inode, or by digest), or whose binnings differ (the merge rule's message, prefixed by the
    folders).
    """
    from .merge import merge_states
    from .run import prepare_analyses

    if len(outdirs) < 1:
        raise ValueError("no results folders to merge")
    loaded = [(str(path), *_read(path, trusted)) for path in outdirs]
    first_path, first, _ = loaded[0]
    for path, payload, _ in loaded[1:]:
        if sorted(payload["analyses"]) != sorted(first["analyses"]):
            raise ValueError(
                f"cannot merge {first_path} and {path}: they ran different analyses "
                f"({', '.join(first['analyses'])} against {', '.join(payload['analyses'])})"
            )
    refs = _analyses_to_merge(first_path, first["analyses"], analyses)
    _refuse_shared_inputs(loaded)
    _refuse_lost_key_types(loaded)
    try:
        prepare_analyses(refs, first["quantities"])
    except ValueError as exc:
        raise ValueError(f"cannot merge {first_path}: {exc}") from None
    groups: dict[str, dict[str, list[Any]]] = {}
    for _, payload, _ in loaded:
        for group, entries in payload["states"].items():
            for name, state in entries.items():
                groups.setdefault(group, {}).setdefault(name, []).append(state)
    merged: dict[str, dict[str, Any]] = {}
    for group, entries in groups.items():
        merged[group] = {}
        for name, states in entries.items():
            try:
                merged[group][name] = merge_states(name, states)
            except (ValueError, TypeError, KeyError) as exc:
                folders = ", ".join(path for path, _, _ in loaded)
                raise ValueError(f"cannot merge {folders}: {exc}") from None
    files = [f for _, payload, _ in loaded for f in payload["files"]]
    # A file that failed in one run and was read by another (a re-run of the failures) was read.
    failures = [
        FileError(f["file"], f["error"])
        for _, payload, _ in loaded
        for f in payload["failures"]
        if f["file"] not in files
    ]
    names = [_spec(ref) for ref in refs]
    provenance = make_provenance([], first["quantities"], names, command=command)
    provenance["files"] = [entry for _, p, _ in loaded for entry in p["provenance"].get("files", [])]
    provenance["merged_from"] = [
        {"folder": os.path.abspath(path), "provenance": payload["provenance"]} for path, payload, _ in loaded
    ]
    return Combined(RunResult(merged, files=files, failures=failures), list(first["quantities"]),
                    names, provenance)  # fmt: skip


def _analyses_to_merge(folder: str, recorded: Sequence[str], given: Sequence[str]) -> list[Any]:
    """The analyses of the outputs as the caller gives them: a results file only names them.

    A built-in analysis needs no naming; an analysis given as ``package.module:factory`` must
    be given again, since importing what a file names would run code that the file chose."""
    from .classes import PACKAGE_ANALYSES
    from .run import BUILTIN_ANALYSES, AnalysisRef

    by_name = {}
    for text in given:
        ref = AnalysisRef.parse(text)
        by_name[ref.name] = ref
    recorded_refs = [AnalysisRef.parse(text) for text in recorded]
    for name, ref in by_name.items():
        if name not in {r.name for r in recorded_refs}:
            raise ResultsFileError(f"{folder} ran no analysis named {name!r} (given as {ref.target or name})")
    refs = []
    for ref in recorded_refs:
        if ref.name in by_name:
            refs.append(by_name[ref.name])
        elif ref.target is None and ref.name in {
            *BUILTIN_ANALYSES,
            *PACKAGE_ANALYSES,
            *_vetch.list_analyses(),
        }:
            refs.append(ref)
        else:
            spec = _spec(ref)
            raise ResultsFileError(
                f"{folder} ran the analysis {spec!r}, which is not built in, and a merge imports no "
                "code that a results file names",
                f"pass it as analyses=[{spec!r}] to merge it",
                f"give it with -a {shlex.quote(spec)} to merge it",
            )
    return refs


def _spec(ref: Any) -> str:
    """An analysis reference as the command line takes it."""
    return ref.name if ref.target in (None, ref.name) else f"{ref.name}={ref.target}"


def _refuse_shared_inputs(loaded: Sequence[tuple[str, dict[str, Any], str]]) -> None:
    """Refuse outputs of which two read one file (by any name, or a copy): its events would
    count twice."""
    seen: dict[tuple[Any, ...], tuple[str, str]] = {}
    for folder, payload, _ in loaded:
        mine: dict[tuple[Any, ...], tuple[str, str]] = {}
        for entry in payload["provenance"].get("files", []):
            for identity in _identities(entry):
                if identity in seen:
                    other_folder, other_path = seen[identity]
                    both = entry["path"]
                    if both != other_path:
                        both = f"the same file ({other_path} and {both})"
                    raise ValueError(
                        f"cannot merge {other_folder} and {folder}: both read {both}, whose events "
                        "would count twice"
                    )
                mine[identity] = (folder, entry["path"])
        seen.update(mine)


def _identities(entry: Mapping[str, Any]) -> list[tuple[Any, ...]]:
    """What tells the file of a provenance entry: device and inode (with its size), its
    digest; the path, size and header text for entries of an earlier vetch."""
    found: list[tuple[Any, ...]] = []
    if entry.get("device") is not None and entry.get("inode") is not None:
        found.append(("inode", entry["device"], entry["inode"], entry.get("size")))
    if entry.get("digest"):
        found.append(("digest", entry["digest"]))
    if not found and entry["path"] != "-":
        found.append(("path", entry["path"], entry.get("size"), entry.get("header_text")))
    return found


def _refuse_lost_key_types(loaded: Sequence[tuple[str, dict[str, Any], str]]) -> None:
    """Refuse to merge states of other analyses from a pickle and from JSON where the pickle
    has keys that are not text: JSON kept them as text, so one key would become two."""
    forms = {form for _, _, form in loaded}
    if len(forms) < 2:
        return
    json_folder = next(folder for folder, _, form in loaded if form == "json")
    for folder, payload, form in loaded:
        if form != "pickle":
            continue
        for entries in payload["states"].values():
            for name, state in entries.items():
                # Exact pT sums come back keyed by PDG code from either format.
                mine = {k: v for k, v in state.items() if k != PT_SUMS} if isinstance(state, dict) else state
                if name not in TYPED_ANALYSES and _has_other_keys(mine):
                    raise ValueError(
                        f"cannot merge {folder} and {json_folder}: the states of {name!r} have keys "
                        "that are not text, which results.json keeps as text; merge outputs "
                        "written in one format"
                    )


def _has_other_keys(value: Any) -> bool:
    if isinstance(value, Mapping):
        return any(not isinstance(k, str) or _has_other_keys(v) for k, v in value.items())
    if isinstance(value, list | tuple):
        return any(_has_other_keys(v) for v in value)
    return False


# --- formats ----------------------------------------------------------------------------


def _write_root(
    path: Path, states: Mapping[str, Mapping[str, Any]], results: Mapping[str, Mapping[str, Any]],
    provenance: Mapping[str, Any],
) -> Path:  # fmt: skip
    """Histograms as TH1D/TH2D with errors: GROUP/ANALYSIS/NAME (finalized) and
    GROUP/ANALYSIS/raw/NAME (counts, errors sqrt(counts)); the per-class results and the
    histograms of Python analyses (`vetch.root_output`); the provenance and schema as
    strings."""
    import uproot

    from .root_output import for_root, write_extras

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
