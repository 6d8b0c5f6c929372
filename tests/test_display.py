"""Short reprs and HTML tables of run results and event classes, for prompts and notebooks."""

from __future__ import annotations

from html.parser import HTMLParser
from pathlib import Path

import pytest

import vetch
from vetch.classes import EventClasses
from vetch.run import FileError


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
