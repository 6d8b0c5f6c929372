"""Settings of the analyses per event class are judged before any file is read: values that are
no finite numbers, and settings whose state would not fit in a worker, end in one line."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

import vetch
from vetch import _native
from vetch._state_size import STATE_LIMIT, check_state_size, size_text, state_needs
from vetch.classes import EventClasses
from vetch.cli import main

Q = list(vetch.STANDARD_QUANTITIES)
TEN_CLASSES = EventClasses.from_edges("b", [float(b) for b in range(11)])

FLOW_TOO_BIG = (
    "flow settings need about 494 MiB of state per worker (pt_bins 2000 × 13 species × 10 classes × "
    "20 subsamples); the limit is 256 MiB: use fewer pt_bins, subsamples or classes"
)


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> str:
    path = tmp_path_factory.mktemp("state") / "sample.bin"
    vetch.generate(path, 2, seed=1, particles_per_event=50)
    return str(path)


@pytest.mark.parametrize(
    ("analyses", "settings", "message"),
    [
        (["flow"], {"flow": {"pt_bins": 2000}}, FLOW_TOO_BIG),
        (
            ["spectra"],
            {"spectra": {"pt_bins": 100000, "mt_bins": 100000, "dndy_bins": 100000}},
            "spectra settings need about 858 MiB of state per worker (300000 bins (pt_bins 100000, "
            "mt_bins 100000, dndy_bins 100000) × 12 species × 10 classes); the limit is 256 MiB: "
            "use fewer pt_bins, mt_bins, dndy_bins or classes",
        ),
        (
            ["flow", "spectra"],
            {"flow": {"pt_bins": 1000}, "spectra": {"pt_bins": 30000, "mt_bins": 30000}},
            "flow settings need about 247 MiB of state per worker (pt_bins 1000 × 13 species × 10 "
            "classes × 20 subsamples) (419 MiB with the other analyses per class); the limit is "
            "256 MiB: use fewer pt_bins, subsamples or classes",
        ),
    ],
    ids=["flow", "spectra", "together"],
)
def test_settings_whose_state_passes_the_limit_are_refused_before_reading(
    sample: str, analyses: list[str], settings: dict[str, Any], message: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    never_read(monkeypatch)
    with pytest.raises(vetch.UsageError) as info:
        vetch.run([sample], Q, analyses, classes=TEN_CLASSES, progress=False, **settings)
    assert str(info.value) == message


def never_read(monkeypatch: pytest.MonkeyPatch) -> None:
    def read(*args: Any, **kwargs: Any) -> None:
        raise AssertionError("a file was read")

    for name in ("read_plain", "read", "ColumnReader", "scan"):
        monkeypatch.setattr(_native, name, read)


def test_the_estimate_grows_with_every_factor() -> None:
    def flow(classes: int, **settings: float) -> int:
        return state_needs(("flow",), classes, settings, {}, {})[0].bytes

    base = flow(1, pt_bins=100)
    assert flow(2, pt_bins=100) == 2 * base
    assert flow(1, pt_bins=200) > 1.9 * base
    assert flow(1, pt_bins=100, subsamples=40) > 1.8 * base
    # The defaults need little: a hundred classes of every analysis fit.
    check_state_size(state_needs(("flow", "spectra", "fluctuations"), 100, {}, {}, {}))
    assert size_text(STATE_LIMIT) == "256 MiB" and size_text(3 << 29) == "1.5 GiB"


BAD_VALUES = {
    "negative": ("pt_bins=-3", "flow: pt_bins must be a whole number"),
    "fraction": ("pt_bins=2.5", "flow: pt_bins must be a whole number"),
    "nan": ("pt_bins=nan", "flow setting pt_bins must be a finite number, not nan"),
    "infinite": ("pt_min=inf", "flow setting pt_min must be a finite number, not inf"),
    "huge": ("pt_bins=1e30", "flow: pt_bins must be a whole number"),
    "too-many-bins": ("pt_bins=200000", "flow pT axis: the number of bins must be between 1 and 100000"),
}


@pytest.mark.parametrize(("option", "message"), BAD_VALUES.values(), ids=BAD_VALUES.keys())
def test_bad_setting_values_end_in_one_line(
    sample: str, tmp_path: Path, option: str, message: str, capsys: pytest.CaptureFixture[str]
) -> None:
    name, _, value = option.partition("=")
    with pytest.raises(vetch.UsageError) as info:
        vetch.run([sample], Q, ["flow"], flow={name: float(value)}, progress=False)
    assert str(info.value) == message
    status = main(["analyze", sample, "-a", "flow", "--flow-option", option, "-o", str(tmp_path / "out")])
    err = capsys.readouterr().err
    assert (status, err) == (2, f"vetch: error: {message}\n")


@pytest.mark.parametrize("value", ["abc", None, True, [3]], ids=["text", "none", "bool", "list"])
def test_a_setting_that_is_no_number_is_a_usage_error(sample: str, value: Any) -> None:
    with pytest.raises(vetch.UsageError, match=r"^flow setting pt_bins must be a finite number, not "):
        vetch.run([sample], Q, ["flow"], flow={"pt_bins": value}, progress=False)


def test_the_command_line_refuses_big_settings_before_calibrating(
    sample: str, tmp_path: Path, capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    never_read(monkeypatch)
    edges = ",".join(str(b) for b in range(11))
    given = ["-a", "flow", "--flow-option", "pt_bins=2000", "-o", str(tmp_path / "out")]
    for classes in (
        ["--by", "b", "--class-edges", edges],
        ["--by", "b", "--percentiles", edges.replace("10", "100")],
    ):
        status = main(["analyze", sample, *classes, *given])
        err = capsys.readouterr().err
        assert (status, err.splitlines()) == (2, [f"vetch: error: {FLOW_TOO_BIG}"]), classes
