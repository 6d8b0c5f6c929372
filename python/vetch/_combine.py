"""Merging results folders (`vetch merge`): their states by the analyses the user names, checked
against the files; no two folders of one input file; finalized, summarized and written anew."""

from __future__ import annotations

import os
import shlex
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import _vetch

from ._payload import (
    ResultsFileError,
)
from ._provenance import make_provenance
from ._report import _read
from ._run import FileError, RunResult
from ._state_checks import TYPED_ANALYSES
from .results.bulk import PT_SUMS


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
    from ._analyses import prepare_analyses
    from .merge import merge_states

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
    names = [_as_written(ref) for ref in refs]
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
    from ._analyses import BUILTIN_ANALYSES, PACKAGE_ANALYSES, AnalysisRef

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
            written = _as_written(ref)
            raise ResultsFileError(
                f"{folder} ran the analysis {written!r}, which is not built in, and a merge imports no "
                "code that a results file names",
                f"pass it as analyses=[{written!r}] to merge it",
                f"give it with -a {shlex.quote(written)} to merge it",
            )
    return refs


def _as_written(ref: Any) -> str:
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
