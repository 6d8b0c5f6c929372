"""Unknown names of analyses, quantities, fields and settings are refused in one line that
lists the known ones and the nearest."""

from __future__ import annotations

from pathlib import Path

import pytest

import vetch
from vetch.cli import main


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> str:
    path = tmp_path_factory.mktemp("names") / "sample.bin"
    vetch.generate(path, 2, seed=1, particles_per_event=50)
    return str(path)


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        # The known ones are whatever this process has registered (other tests add theirs).
        (["-a", "centralty"], "No such analysis: centralty (did you mean centrality? known: "),
        (["-q", "t,x,y,z,mass,p0,pxx"], "Unknown quantity: pxx (did you mean px"),
        (["-a", "flow", "--flow-option", "pt_bin=4"], "flow: unknown setting 'pt_bin' (known: eta_max"),
        (["-a", "spectra", "--spectra-option", "nonsense=1"], "spectra: unknown setting 'nonsense' (known: "),
    ],
)
def test_unknown_names_list_the_known_ones(
    sample: str, tmp_path: Path, capsys: pytest.CaptureFixture[str], arguments: list[str], message: str
) -> None:
    try:
        status = main(["analyze", sample, "-o", str(tmp_path / "out"), *arguments])
    except SystemExit as exit:  # argparse's own errors
        status = exit.code  # type: ignore[assignment]
    err = capsys.readouterr().err
    assert status == 2
    assert message in err and err.count("\n") == 1 and "Traceback" not in err
    assert not (tmp_path / "out").exists()


def test_unknown_field_names_the_nearest(sample: str) -> None:
    with pytest.raises(ValueError, match=r"^Unknown field 'pdgg': not a known quantity \(did you mean pdg"):
        vetch.arrays(sample, fields=["pdgg"])


@pytest.mark.parametrize(
    ("setting", "value", "message"),
    [
        ("gap", "abc", "flow setting gap must be a finite number, not 'abc'"),
        ("gap", -1.0, "flow: the subevents need 0 <= gap / 2 < subevent_eta_max"),
        ("pt_bins", 0.0, "flow pT axis: the number of bins must be between 1 and 100000"),
        ("pt_bins", 2.5, "flow: pt_bins must be a whole number"),
        ("pt_min", float("nan"), "flow setting pt_min must be a finite number, not nan"),
        ("nonsense", 1.0, "flow: unknown setting 'nonsense' (known: eta_max, eta_min, gap, "),
    ],
)
def test_bad_flow_settings_are_refused_before_reading(
    sample: str,
    tmp_path: Path,
    capsys: pytest.CaptureFixture[str],
    setting: str,
    value: object,
    message: str,
) -> None:
    with pytest.raises(vetch.UsageError) as raised:
        vetch.run([sample], list(vetch.STANDARD_QUANTITIES), ["flow"], flow={setting: value})
    assert str(raised.value).startswith(message)
    if isinstance(value, str):
        message = f"argument --flow-option: expected NAME=NUMBER, not '{setting}={value}'"
    try:
        status = main(["analyze", sample, "-a", "flow", "--flow-option", f"{setting}={value}",
                       "-o", str(tmp_path / "out")])  # fmt: skip
    except SystemExit as exit:  # argparse's own errors
        status = exit.code  # type: ignore[assignment]
    err = capsys.readouterr().err
    assert status == 2 and message in err and err.count("\n") == 1, err
    assert not (tmp_path / "out").exists()
