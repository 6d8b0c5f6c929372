"""What the ROOT file holds besides "bulk" and "centrality": titles in ROOT's notation, the
per-class results (flow, spectra, and the built-in analyses per class), and the histograms of
Python analyses.

Histogram and axis labels are written for matplotlib (``$p_T$ [GeV]``); ROOT draws titles
with its own TLatex notation (``p_{T} [GeV]``), so `root_title` translates them as the file
is written. Layout under ``GROUP/``:

* ``classes/CLASS/ANALYSIS/NAME``: each class's finalized histograms (`class_hists`), 1-D or
  2-D, flow and spectra with the errors of the results as bin errors;
* ``ANALYSIS/NAME`` for a Python analysis: every histogram of up to three axes found in its
  finalized result (``NAME`` is the path of keys to it), and under ``ANALYSIS/raw/NAME`` those
  of its raw state.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Mapping
from typing import Any

from ._hist_states import found_hists
from .results import KINDS
from .results.class_hists import is_classes_state, per_class_hists

#: mathtext commands whose TLatex name differs (others keep their name behind a #).
_COMMANDS = {"langle": "#LT", "rangle": "#GT", "overline": "#bar", "mathrm": "", "left": "", "right": ""}
_SPACES = {r"\,": " ", r"\;": " ", r"\ ": " ", r"\{": "{", r"\}": "}"}


def root_title(label: str) -> str:
    """A matplotlib mathtext label in ROOT's TLatex notation: ``$p_T$ [GeV]`` -> ``p_{T} [GeV]``."""
    text = label.replace("$", "")
    for mathtext, latex in _SPACES.items():
        text = text.replace(mathtext, latex)
    text = re.sub(r"\\([A-Za-z]+)", lambda m: _COMMANDS.get(m[1], "#" + m[1]), text)
    # A single character after _ or ^ is a group of its own in TLatex too, but must be braced.
    return re.sub(r"([_^])([^{\s])", r"\1{\2}", text)


def for_root(h: Any) -> Any:
    """A copy of `h` whose title (from its label) and axis titles are in TLatex notation."""
    copy = h.copy()
    for axis in copy.axes:
        axis.label = root_title(str(axis.label))
    copy.title = root_title(str(getattr(h, "label", None) or getattr(h, "name", None) or ""))
    return copy


def write_extras(
    put: Callable[[str, Any], None],
    states: Mapping[str, Mapping[str, Any]],
    results: Mapping[str, Mapping[str, Any]],
    safe: Callable[[str], str],
) -> None:
    """Write what the built-in kinds do not cover through `put(path, histogram)`."""
    for group, entries in states.items():
        for name, state in entries.items():
            where = f"{safe(group)}/{safe(name)}"
            result = results[group][name]
            if is_classes_state(result):
                for label, analyses in per_class_hists(result).items():
                    for analysis, hists in analyses.items():
                        for key, h in hists.items():
                            folder = f"{safe(group)}/classes/{class_key(label)}/{safe(analysis)}"
                            put(f"{folder}/{_path(key, safe)}", h)
            elif name not in KINDS:
                for prefix, value in ((where, result), (f"{where}/raw", state)):
                    for key, h in found_hists(value).items():
                        if h.ndim <= 3:
                            put(f"{prefix}/{_path(key, safe)}", h)


def class_key(label: str) -> str:
    """A class label as a ROOT directory name: "0-10%" stays, "/", ";" and spaces become "_"."""
    return re.sub(r"[/;\s]+", "_", label) or "_"


def _path(key: str, safe: Callable[[str], str]) -> str:
    return "/".join(safe(part) for part in key.split("/"))
