"""Fluctuations of conserved charges: cumulants against brute force, against the Skellam
distribution that the generator's net-proton numbers follow at fixed impact parameter, and
merged across files as in one run."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np
import pytest

import vetch
from vetch.fluctuations import cumulants
from vetch.generator import Collision, generate

Q = list(vetch.STANDARD_QUANTITIES)
# At a fixed impact parameter the generator draws a Poisson number of particles and each one's
# species independently: protons and antiprotons are independent Poisson numbers, so the
# net-proton number is Skellam-distributed, with C3/C1 = C5/C1 = C4/C2 = C6/C2 = 1.
FIXED_B = Collision(b_min=4.0, b_max=4.0)


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("fluctuations") / "fixed_b.bin"
    generate(path, 3000, seed=11, particles_per_event=400, collision=FIXED_B)
    return path


def fluctuations(paths: list[Path], **options: Any) -> dict[str, Any]:
    result = vetch.run(paths, Q, ["fluctuations"], progress=False, **options)
    state: dict[str, Any] = vetch.finalize(result)["all"]["classes"]["classes"]["all"]["fluctuations"]
    return state


def test_cumulants_equal_those_of_the_event_by_event_numbers(sample: Path) -> None:
    a = vetch.arrays(sample, Q, ["p0", "px", "py", "pz", "pdg", "ncoll"])
    event = np.repeat(np.arange(len(a["block_n_particles"])), a["block_n_particles"])
    pt = np.hypot(a["px"], a["py"])
    y = 0.5 * np.log((a["p0"] + a["pz"]) / (a["p0"] - a["pz"]))
    accepted = (np.abs(y) < 0.5) & (pt >= 0.4) & (pt < 2.0)
    n = event.max() + 1
    protons = np.bincount(event[accepted & (a["pdg"] == 2212)], minlength=n)
    net = protons - np.bincount(event[accepted & (a["pdg"] == -2212)], minlength=n)
    d = net - net.mean()
    m2, m3, m4 = (np.mean(d**k) for k in (2, 3, 4))
    pooled = fluctuations([sample])["quantities"]["net_proton"]["pooled"]
    expected = {"C1": net.mean(), "C2": m2, "C3": m3, "C4": m4 - 3 * m2**2}
    for name, value in expected.items():
        assert pooled[name]["value"] == pytest.approx(value, rel=1e-9, abs=1e-9), name
    # The sixth cumulant of a few exact numbers, against the formula by hand.
    sums = np.array([[3.0, *[1.0 + 2**k + 3**k for k in range(1, 7)]]])
    x = np.array([0.0, 1.0, 2.0, 3.0])[1:]
    d = x - x.mean()
    c6 = (
        np.mean(d**6) - 15 * np.mean(d**4) * np.mean(d**2) - 10 * np.mean(d**3) ** 2 + 30 * np.mean(d**2) ** 3
    )
    assert cumulants(sums)[0, 5] == pytest.approx(c6)


@pytest.mark.parametrize("kind", ["pooled", "cbwc"])
def test_net_proton_cumulants_follow_the_skellam_distribution(sample: Path, kind: str) -> None:
    figures = fluctuations([sample])["quantities"]
    net, protons = figures["net_proton"][kind], figures["proton"][kind]
    # Skellam: every odd cumulant is the difference of the means, every even one their sum.
    mean_p = protons["C1"]["value"]
    mean_pbar = mean_p - net["C1"]["value"]
    for ratio in ("C3/C1", "C5/C1", "C4/C2", "C6/C2"):
        value, error = net[ratio]["value"], net[ratio]["error"]
        assert np.isfinite(value) and error > 0, ratio
        assert abs(value - 1.0) < 4 * error, (ratio, value, error)
    expected_c2 = mean_p + mean_pbar
    assert abs(net["C2"]["value"] - expected_c2) < 4 * net["C2"]["error"]


def test_fluctuations_merge_across_files_as_one_run(tmp_path: Path) -> None:
    whole = tmp_path / "whole.bin"
    generate(whole, 200, seed=3, particles_per_event=200, collision=FIXED_B)
    parts = []
    for i, first in enumerate((0, 70, 150)):
        part = tmp_path / f"part{i}.bin"
        count = (70, 80, 50)[i]
        generate(part, count, seed=3, particles_per_event=200, collision=FIXED_B, first_event=first)
        parts.append(part)
    one, split = fluctuations([whole]), fluctuations(parts, jobs=2)
    assert one["n_events"] == split["n_events"] == 200
    for name, entry in one["quantities"].items():
        for kind in ("pooled", "cbwc"):
            for figure, measured in entry[kind].items():
                other = split["quantities"][name][kind][figure]
                np.testing.assert_allclose(
                    [other["value"], other["error"]], [measured["value"], measured["error"]], rtol=1e-9
                )


def test_unknown_fluctuation_settings_are_named() -> None:
    with pytest.raises(ValueError, match="fluctuations: unknown setting 'y_window'"):
        vetch.run(["missing.bin"], Q, ["fluctuations"], fluctuations={"y_window": 1.0})
