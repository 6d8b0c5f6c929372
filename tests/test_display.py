"""Short reprs and HTML tables of run results and event classes, for prompts and notebooks."""

from __future__ import annotations

from html.parser import HTMLParser
from pathlib import Path
from typing import Any

import pytest

import vetch
import vetch.results.finalized
from vetch._run import FileError
from vetch.classes import EventClasses


class Cells(HTMLParser):
    """The text of every table row, and whether every tag that opened was closed."""

    def __init__(self) -> None:
        super().__init__()
        self.rows: list[list[str]] = []
        self.open: list[str] = []

    def handle_starttag(self, tag: str, attrs: object) -> None:
        self.open.append(tag)
        if tag == "tr":
            self.rows.append([])

    def handle_endtag(self, tag: str) -> None:
        assert self.open.pop() == tag

    def handle_data(self, data: str) -> None:
        if ("td" in self.open or "th" in self.open) and self.rows:
            self.rows[-1].append(data)


def parsed(text: str) -> Cells:
    cells = Cells()
    cells.feed(text)
    cells.close()
    assert cells.open == []
    return cells


@pytest.fixture(scope="module")
def result(tmp_path_factory: pytest.TempPathFactory) -> vetch.RunResult:
    path = tmp_path_factory.mktemp("display") / "sample.bin"
    vetch.generate(path, 12, seed=2, particles_per_event=2000)
    found = vetch.run([path], vetch.STANDARD_QUANTITIES, progress=False)
    found.failures.append(FileError("missing<1>.bin", "no such file"))
    return found


def test_run_result_repr_is_one_short_line(result: vetch.RunResult) -> None:
    text = repr(result)
    assert len(text) < 200 and "\n" not in text
    assert text == (
        "<RunResult 1 file read, 1 failed; 'all': 12 events: "
        "bulk, centrality, bulk_spread, centrality_spread>"
    )


def test_run_result_html_lists_every_analysis(result: vetch.RunResult) -> None:
    text = result._repr_html_()
    assert len(text) < 5000
    rows = parsed(text).rows
    assert rows[0] == ["group", "analysis", "events", "state keys"]
    assert [row[:3] for row in rows[1:]] == [
        ["all", name, "12"] for name in ("bulk", "centrality", "bulk_spread", "centrality_spread")
    ]
    assert "missing&lt;1&gt;.bin" in text  # failures are escaped, not markup


def test_event_classes_repr_and_html(tmp_path: Path) -> None:
    classes = EventClasses.from_edges("b", [0, 3.5, 8, 20], labels=["central", "mid<", "peripheral"])
    assert repr(classes) == (
        "<EventClasses by impact_parameter: 3 classes: "
        "central [0, 3.5) fm, mid< [3.5, 8) fm, peripheral [8, 20) fm>"
    )
    rows = parsed(classes._repr_html_()).rows
    assert rows == [["class", "from (fm)", "to (fm)"], ["central", "0", "3.5"], ["mid<", "3.5", "8"],
                    ["peripheral", "8", "20"]]  # fmt: skip


def test_many_groups_stay_short(tmp_path: Path) -> None:
    files = []
    for i in range(60):
        files.append(tmp_path / f"part{i}.bin")
        vetch.generate(files[-1], 1, seed=i, particles_per_event=5)
    result = vetch.run(files, vetch.STANDARD_QUANTITIES, ["centrality"], group=lambda p: p, progress=False)
    text = repr(result)
    assert len(text) < 500 and text.endswith("; +57 more groups>")
    rows = parsed(result._repr_html_()).rows
    assert len(rows) == 1 + 50 + 1 and rows[-1] == ["... 70 more"]


@pytest.fixture(scope="module")
def finalized(tmp_path_factory: pytest.TempPathFactory) -> vetch.results.finalized.Finalized:
    path = tmp_path_factory.mktemp("finalized") / "sample.bin"
    vetch.generate(path, 12, seed=2, particles_per_event=2000)
    classes = EventClasses.from_edges("b", [0, 5, 10, 20])
    found = vetch.run([path], vetch.STANDARD_QUANTITIES, ["bulk", "centrality", "flow", "spectra"],
                      classes=classes, progress=False)  # fmt: skip
    return vetch.finalize(found)


def test_finalized_results_show_groups_and_events_in_a_line(
    finalized: vetch.results.finalized.Finalized,
) -> None:
    text = repr(finalized)
    assert len(text) < 300 and "\n" not in text
    assert text.startswith("<Finalized 'all': bulk (12 events), centrality (12 events), ")
    rows = parsed(finalized._repr_html_()).rows
    assert rows[0] == ["group", "analysis", "holds"]
    assert [row[:2] for row in rows[1:]] == [["all", name] for name in finalized["all"]]


@pytest.mark.parametrize(
    ("where", "expected"),
    [
        (("bulk",), r"<finalized bulk: 12 events; \d+ species>"),
        (("centrality",), r"<finalized centrality: 12 events; [\d.]+ charged per event>"),
        (
            ("classes",),
            r"<finalized classes: 12 events; 3 classes by impact_parameter: 0-5 fm \(\d+ events\), "
            r"5-10 fm \(\d+ events\), 10-20 fm \(0 events\); per class: bulk, .*flow, spectra>",
        ),
        (("classes", "classes", "0-5 fm", "flow"), r"<finalized flow: \d+ events; reference v2\{2\} \S+"),
        (("classes", "classes", "5-10 fm", "spectra"), r"<finalized spectra: \d+ events; \d+ species>"),
    ],
)
def test_each_finalized_state_says_what_it_holds_in_a_line(
    finalized: vetch.results.finalized.Finalized, where: tuple[str, ...], expected: str
) -> None:
    import re

    found: Any = finalized["all"]
    for key in where:
        found = found[key]
    text = repr(found)
    assert len(text) < 300 and "\n" not in text
    assert re.match(expected, text), text
    html_text = found._repr_html_()
    assert len(html_text) < 5000
    parsed(html_text)


def test_the_classes_table_has_a_row_per_class_and_analysis(
    finalized: vetch.results.finalized.Finalized,
) -> None:
    state = finalized["all"]["classes"]
    rows = parsed(state._repr_html_()).rows
    assert rows[0] == ["class", "analysis", "holds"]
    assert [row[:2] for row in rows[1:]] == [
        [label, name] for label, entries in state["classes"].items() for name in entries
    ]


def test_finalized_results_stay_dicts_in_files_and_copies(
    finalized: vetch.results.finalized.Finalized,
) -> None:
    import copy
    import pickle

    from vetch.results.finalized import plain

    files = plain(finalized)
    assert type(files) is dict and type(files["all"]["classes"]["classes"]["0-5 fm"]["flow"]) is dict
    assert b"vetch" not in pickle.dumps(files)
    again = pickle.loads(pickle.dumps(finalized))
    assert repr(again) == repr(finalized) and repr(copy.deepcopy(finalized)) == repr(finalized)
    assert repr(vetch.finalize(finalized)) == repr(finalized)
