"""The README's and the user guide's examples work as written, and the guide's quantity
table is the code's.

Every ```python and ```sh block of README.md and docs/*.md runs on its own, in a fresh
interpreter (or shell) and an empty folder that holds the guide's sample file and the
modules its page defines (Python blocks that start with a "# name.py" line). A block after
a "<!-- no-run -->" line is not run; one after "<!-- continues -->" runs in the folder
that the runnable blocks above it on its page leave behind.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

from vetch import _native
from vetch.quantities import QUANTITY_TYPES, STANDARD_QUANTITIES

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
COMMAND_LINE = ROOT / "docs" / "command-line.md"
BLOCK = re.compile(r"^(?:<!-- (no-run|continues) -->\n)?```(python|sh|console)\n(.*?)^```", re.S | re.M)
MODULE_NAME = re.compile(r"\A# (\w+\.py)\n")
# What docs/README.md tells a reader to run before the examples.
SAMPLE_COMMAND = ["generate", "sample.bin", "--events", "10", "--seed", "1"]
BIN = Path(sys.executable).parent  # the environment's `vetch` command


@dataclass(frozen=True)
class Block:
    page: Path
    line: int
    language: str
    text: str
    marker: str | None

    @property
    def runs(self) -> bool:
        return self.marker != "no-run" and not MODULE_NAME.match(self.text)

    @property
    def name(self) -> str:
        return f"{self.page.relative_to(ROOT)}:{self.line}"


def blocks_of(page: Path) -> list[Block]:
    text = page.read_text(encoding="utf-8")
    return [
        Block(page, text.count("\n", 0, m.start()) + 1, m.group(2), m.group(3), m.group(1))
        for m in BLOCK.finditer(text)
    ]


BLOCKS = [block for page in PAGES for block in blocks_of(page)]
RUNNABLE = [block for block in BLOCKS if block.runs]


def modules_of(page: Path) -> dict[str, str]:
    return {
        m.group(1): b.text
        for b in blocks_of(page)
        if b.language == "python" and (m := MODULE_NAME.match(b.text))
    }


def needs_workers(block: Block) -> bool:
    return any(word in block.text for word in ("LocalCluster", '"processes"', "--processes"))


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> Path:
    folder = tmp_path_factory.mktemp("sample")
    subprocess.run(
        [sys.executable, "-m", "vetch", *SAMPLE_COMMAND], cwd=folder, check=True, capture_output=True
    )
    return folder / "sample.bin"


def run_block(block: Block, folder: Path) -> None:
    if block.language == "python":
        (folder / "example.py").write_text(block.text, encoding="utf-8")
        command = [sys.executable, "example.py"]
    else:
        command = ["bash", "-e", "-o", "pipefail", "-c", block.text]
    env = {**os.environ, "PATH": f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}", "MPLBACKEND": "Agg"}
    result = subprocess.run(command, cwd=folder, capture_output=True, text=True, timeout=300, env=env)
    assert result.returncode == 0, (
        f"{block.name} failed ({result.returncode})\n{block.text}\n"
        f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    )


def test_the_pages_have_examples_to_run() -> None:
    pages_with_examples = {b.page for b in RUNNABLE}
    assert pages_with_examples >= set(PAGES) - {ROOT / "docs" / "development.md"}
    assert sum(b.language == "python" for b in RUNNABLE) >= 10
    assert any(modules_of(page) for page in PAGES)
    # The markers that keep a block from running stay few: the examples are the tests.
    assert sum(b.marker == "no-run" for b in BLOCKS) <= 6


@pytest.mark.parametrize(
    "block",
    [pytest.param(b, marks=pytest.mark.slow) if needs_workers(b) else b for b in RUNNABLE],
    ids=[b.name for b in RUNNABLE],
)
def test_example_runs_as_written(block: Block, sample: Path, tmp_path: Path) -> None:
    shutil.copy(sample, tmp_path / "sample.bin")
    for name, text in modules_of(block.page).items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    if block.marker == "continues":
        for earlier in blocks_of(block.page):
            if earlier.line == block.line:
                break
            if earlier.runs:
                run_block(earlier, tmp_path)
    run_block(block, tmp_path)


# --- the quantity names ----------------------------------------------------------------


def _between(text: str, start: str, end: str) -> str:
    _, found, rest = text.partition(start)
    assert found, f"{COMMAND_LINE.name} lost its marker {start!r}"
    body, found, _ = rest.partition(end)
    assert found, f"{COMMAND_LINE.name} lost its marker {end!r}"
    return body


QUANTITY_TABLE = (
    "<!-- quantities table: made from the code's list by tests/test_docs.py, do not edit -->",
    "<!-- end of quantities table -->",
)
FIELDS_TABLE = (
    "<!-- analysis fields: made from the code's list by tests/test_docs.py, do not edit -->",
    "<!-- end of analysis fields -->",
)


def quantity_table() -> str:
    rows = ["| quantity | stored as | in the standard list |", "|---|---|---|"]
    for name, code in _native.QUANTITIES:
        kind = "float64" if code == "<f8" else "int32"
        rows.append(f"| `{name}` | {kind} | {'yes' if name in STANDARD_QUANTITIES else ''} |")
    return "\n" + "\n".join(rows) + "\n"


def fields_table() -> str:
    rows = ["| analysis | reads |", "|---|---|"]
    rows += [
        f"| `{name}` | {', '.join(f'`{q}`' for q in fields)} |"
        for name, fields in _native.ANALYSIS_FIELDS.items()
    ]
    return "\n" + "\n".join(rows) + "\n"


def test_the_command_line_page_lists_every_quantity() -> None:
    text = COMMAND_LINE.read_text(encoding="utf-8")
    tables = {QUANTITY_TABLE: quantity_table(), FIELDS_TABLE: fields_table()}
    if os.environ.get("VETCH_WRITE_DOCS") == "1":  # after a change of the lists
        for (start, end), table in tables.items():
            text = text.replace(start + _between(text, start, end) + end, start + table + end)
        COMMAND_LINE.write_text(text, encoding="utf-8")
    for (start, end), table in tables.items():
        assert _between(text, start, end) == table, "run with VETCH_WRITE_DOCS=1 to write the table"
    listed = set(re.findall(r"^\| `([^`]+)` \|", _between(text, *QUANTITY_TABLE), re.M))
    assert listed == set(QUANTITY_TYPES)


def test_analyze_help_lists_every_quantity() -> None:
    result = subprocess.run(
        [sys.executable, "-m", "vetch", "analyze", "--help"], capture_output=True, text=True, check=True
    )
    help_text = " ".join(result.stdout.split())  # argparse wraps the epilog
    assert ", ".join(QUANTITY_TYPES) in help_text
    assert "docs/command-line.md" in help_text
