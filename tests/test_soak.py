"""Many runs in one process leave no descriptor open and no memory behind (bench/soak.py
runs ten thousand and prints the ratios)."""

from __future__ import annotations

import os
from pathlib import Path

import pytest
import soak  # bench/soak.py, on the path through conftest.py


@pytest.mark.slow  # 500 runs, about half a minute
def test_many_runs_of_good_and_bad_files_and_folders_stay_flat(tmp_path: Path) -> None:
    figures = soak.soak(500, tmp_path, warm_up=250)
    assert figures["fd_end"] == figures["fd_start"]
    # After the warm-up the resident memory wanders by a few MiB; a leak of a state, a buffer
    # or a thread per run grows it by far more over 250 runs. A sanitizer's quarantine of freed
    # memory is no measure of ours.
    if not os.environ.get("VETCH_SANITIZED"):
        assert figures["rss_end"] < 1.15 * figures["rss_start"], figures
    outputs = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("out"))
    assert outputs == ["out0", "out1", "out2"]
    for name in outputs:
        assert not [p for p in (tmp_path / name).iterdir() if p.name.startswith(".vetch-")]
