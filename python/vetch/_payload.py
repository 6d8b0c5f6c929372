"""Results files read back as data: checked against the payload's schema before any use.

`read_payload` reads ``results.json`` of an output folder; ``results.pkl`` only when the
caller trusts the folder, because unpickling runs whatever code the file names. Either way
the payload is checked (`check_payload`) before anything uses it: the sections and their
types, every state of the built-in analyses key by key (counts are whole numbers and not
negative, edges rise, arrays have the lengths that the edges give), and the analyses that
the states belong to. The states come back in the types the analyses report: species as
integer PDG codes (JSON keeps only text keys), histogram arrays as NumPy arrays. Results of
the built-in analyses are finalized anew from the checked states rather than taken from the
file; those of other analyses are kept as the file has them.
"""

from __future__ import annotations

import json
import math
import pickle
from collections.abc import Callable
from pathlib import Path
from typing import Any

from ._state_checks import (
    _ID_LIMIT,
    CLASSES,
    _count,
    _get,
    _Invalid,
    _short,
    _strings,
    _type,
    check_state,
)
from ._version import __version__
from .quantities import QUANTITY_TYPES
from .results import COMPANIONS

SCHEMA = "vetch.results"
#: The version of the payload layout; readers refuse a newer one.
SCHEMA_VERSION = 1

RESULTS_FILES = {"pickle": "results.pkl", "json": "results.json", "root": "results.root"}

PER_CLASS_ONLY = ("flow", "spectra", "fluctuations")


class ResultsFileError(ValueError):
    """A results file that cannot be used; says why and what to do.

    `str()` gives the advice of the Python interface, `for_command_line` that of the command
    line."""

    def __init__(self, problem: str, library: str = "", command_line: str = "") -> None:
        super().__init__(f"{problem}; {library}" if library else problem)
        self.problem = problem
        self.command_line = command_line or library

    def for_command_line(self) -> str:
        return f"{self.problem}; {self.command_line}" if self.command_line else self.problem


class _Newer(Exception):
    """A payload of a newer schema than this vetch reads."""


def read_payload(folder: Path, *, trusted: bool) -> tuple[dict[str, Any], str]:
    """The checked payload of the results file of `folder`, and its format ("json" or "pickle")."""
    pickled, as_json = folder / RESULTS_FILES["pickle"], folder / RESULTS_FILES["json"]
    if trusted and pickled.is_file():
        source, form = pickled, "pickle"
    elif as_json.is_file():
        source, form = as_json, "json"
    elif pickled.is_file():
        raise ResultsFileError(
            f"{folder} holds results.pkl but no results.json, and a pickle runs code when it is read",
            "pass trusted=True if you trust the folder (you wrote it yourself)",
            "give --trust if you trust the folder (you wrote it yourself)",
        )
    elif folder.is_dir():
        raise ResultsFileError(
            f"{folder} holds no results.json",
            "write one with vetch.save_run(..., formats=['json'])",
            "write one with vetch analyze --format json",
        )
    else:
        raise ResultsFileError(f"{folder}: no such results folder")
    try:
        raw = _load_pickle(source) if form == "pickle" else _load_json(source)
        return check_payload(raw), form
    except _Invalid as exc:
        raise ResultsFileError(
            f"{source} is not a results file of this vetch: {exc}", "write it anew with vetch analyze"
        ) from None
    except _Newer as exc:
        raise ResultsFileError(f"{source} was {exc}", "upgrade vetch to read it") from None


def _load_json(path: Path) -> Any:
    try:
        return json.loads(path.read_bytes(), parse_constant=_no_constant, parse_float=_finite)
    except OSError as exc:
        raise _Invalid("the file", f"cannot be read: {exc.strerror or exc}") from None
    except RecursionError:
        raise _Invalid("the file", "nested too deeply") from None
    except (ValueError, UnicodeDecodeError) as exc:
        raise _Invalid("the file", f"not valid JSON ({exc})") from None


def _no_constant(name: str) -> Any:
    raise ValueError(f"{name} is no number JSON allows")


def _finite(text: str) -> float:
    """A JSON number as a float; one too large for a float (1e999) is refused, not infinity."""
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(f"{text[:40]} is beyond the range of a number")
    return value


def _load_pickle(path: Path) -> Any:
    try:
        with open(path, "rb") as f:
            return pickle.load(f)
    except OSError as exc:
        raise _Invalid("the file", f"cannot be read: {exc.strerror or exc}") from None
    except Exception as exc:  # a pickle can fail in any way; the caller trusted it to load
        raise _Invalid("the file", f"cannot be unpickled ({type(exc).__name__}: {exc})") from None


# --- the payload --------------------------------------------------------------------------


def check_payload(payload: Any) -> dict[str, Any]:
    """The payload with its states checked and in the analyses' own types; raises _Invalid."""
    if not isinstance(payload, dict):
        raise _Invalid("the file", f"holds a {_type(payload)}, not the results payload (an object)")
    if payload.get("schema") != SCHEMA:
        raise _Invalid("schema", f"{_short(payload.get('schema'))} is not {SCHEMA!r}")
    version = payload.get("schema_version")
    if type(version) is not int or version < 1:
        raise _Invalid("schema_version", f"{_short(version)} is no version number")
    if version > SCHEMA_VERSION:
        raise _Newer(
            f"written by a newer vetch (results schema {version}); this vetch {__version__} reads "
            f"up to {SCHEMA_VERSION}"
        )
    quantities = _strings(_get(payload, "quantities", ""), "quantities")
    for name in quantities:
        if name not in QUANTITY_TYPES:
            raise _Invalid("quantities", f"unknown quantity {_short(name)}")
    names = analysis_names(_strings(_get(payload, "analyses", ""), "analyses"))
    _strings(_get(payload, "files", ""), "files")
    failures = _get(payload, "failures", "")
    if not isinstance(failures, list):
        raise _Invalid("failures", "not a list")
    for i, failure in enumerate(failures):
        _strings([_get(failure, key, f"failures[{i}]") for key in ("file", "error")], f"failures[{i}]")
    payload["provenance"] = check_provenance(_get(payload, "provenance", ""))
    payload["states"] = _groups(payload, "states", check_state)
    for group, entries in payload["states"].items():
        for name in entries:
            # A companion that keeps the event-by-event spread comes with its analysis.
            owner = COMPANIONS.get(name)
            if name not in names and name != CLASSES and owner not in names:
                raise _Invalid(
                    f"states[{group!r}][{name!r}]", "the state of an analysis that 'analyses' lacks"
                )
    payload["results"] = _groups(payload, "results", lambda name, state, where: state)
    return payload


def analysis_names(entries: list[str]) -> list[str]:
    """The state names of the analyses as the payload lists them (``NAME=module:factory``
    names its state NAME); each once."""
    names = []
    for i, entry in enumerate(entries):
        name, sep, target = entry.partition("=")
        if not sep:
            name = entry
        if not name or (sep and ":" not in target):
            raise _Invalid(f"analyses[{i}]", f"{_short(entry)} is no analysis")
        if name in names:
            raise _Invalid(f"analyses[{i}]", f"the analysis {name!r} is listed twice")
        names.append(name)
    return names


def _groups(
    payload: dict[str, Any], section: str, check: Callable[[str, Any, str], Any]
) -> dict[str, dict[str, Any]]:
    groups = _get(payload, section, "")
    if not isinstance(groups, dict):
        raise _Invalid(section, f"a {_type(groups)}, not an object of groups")
    checked: dict[str, dict[str, Any]] = {}
    for group, entries in groups.items():
        where = f"{section}[{group!r}]"
        if not isinstance(group, str) or not isinstance(entries, dict):
            raise _Invalid(where, "not an object of analyses")
        checked[group] = {}
        for name, state in entries.items():
            if not isinstance(name, str):
                raise _Invalid(where, f"the analysis name {_short(name)} is no text")
            checked[group][name] = check(name, state, f"{where}[{name!r}]")
    return checked


def check_provenance(provenance: Any, where: str = "provenance") -> dict[str, Any]:
    """The provenance with the entries of its files checked (merges rely on them)."""
    if not isinstance(provenance, dict):
        raise _Invalid(where, f"a {_type(provenance)}, not an object")
    files = provenance.get("files", [])
    if not isinstance(files, list):
        raise _Invalid(f"{where}['files']", "not a list")
    for i, entry in enumerate(files):
        here = f"{where}['files'][{i}]"
        if not isinstance(entry, dict) or not isinstance(entry.get("path"), str):
            raise _Invalid(here, "not an object with a path")
        for key in ("size", "device", "inode"):
            if entry.get(key) is not None:
                _count(entry[key], f"{here}[{key!r}]", _ID_LIMIT)
        for key in ("header_text", "digest"):
            if entry.get(key) is not None and not isinstance(entry[key], str):
                raise _Invalid(f"{here}[{key!r}]", "not text")
    return provenance


# --- states -----------------------------------------------------------------------------


# --- values -----------------------------------------------------------------------------
