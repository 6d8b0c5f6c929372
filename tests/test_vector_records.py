"""Awkward arrays with named records: momentum as `vector` Momentum4D, position apart from it;
pandas frames with the event of each particle."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path

import numpy as np
import pytest
from conftest import fblock, particles, pblock

import vetch

ak = pytest.importorskip("awkward")
vector = pytest.importorskip("vector")
vector.register_awkward()


@pytest.fixture(scope="module")
def sample(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("vectors") / "sample.bin"
    vetch.generate(path, 4, seed=5, particles_per_event=300)
    return path


def test_momentum_records_give_kinematics(sample: Path) -> None:
    flat = vetch.arrays(sample)
    events = vetch.arrays(sample, library="ak")
    px, py, pz, energy = (flat[name] for name in ("px", "py", "pz", "p0"))
    momentum = events.momentum
    assert ak.parameters(momentum[0][0]) == {"__record__": "Momentum4D"}
    np.testing.assert_allclose(ak.to_numpy(ak.flatten(momentum.pt)), np.hypot(px, py), rtol=1e-12)
    np.testing.assert_allclose(
        ak.to_numpy(ak.flatten(momentum.rapidity)), 0.5 * np.log((energy + pz) / (energy - pz)), rtol=1e-9
    )
    # The generator writes on-shell particles: the vector mass is the mass column.
    np.testing.assert_allclose(ak.to_numpy(ak.flatten(momentum.mass)), flat["mass"], atol=1e-6)
    # The position is its own record: its y is the coordinate in fm, not a rapidity.
    np.testing.assert_array_equal(ak.to_numpy(ak.flatten(events.position.y)), flat["y"])
    np.testing.assert_array_equal(ak.to_numpy(ak.flatten(events.position.t)), flat["t"])
    assert ak.num(events.momentum).tolist() == ak.num(events.particles).tolist()


@pytest.mark.parametrize(
    ("fields", "records"),
    [
        (["px", "py", "pz", "p0", "pdg"], ["momentum"]),
        (["t", "x", "y", "z"], ["position"]),
        (["px", "py", "pz", "pdg"], []),  # no energy: no four-momentum
        (None, ["momentum", "position"]),
    ],
)
def test_records_appear_where_every_component_is_read(
    sample: Path, fields: list[str] | None, records: list[str]
) -> None:
    events = vetch.arrays(sample, fields=fields, library="ak")
    assert ak.fields(events) == ["event_number", "impact_parameter", "particles", *records]


def test_pandas_frame_carries_the_event_of_each_particle(make_file: Callable[..., str]) -> None:
    q = ["px", "pdg"]
    path = make_file(
        q,
        pblock(7, particles(q, 2)),
        fblock(7, 4.5),
        pblock(9, particles(q, 3, 10)),  # never closed: no impact parameter
        pblock(11, particles(q, 1, 20)),
        fblock(11, 1.25),
    )
    frame = vetch.arrays(path, q, library="pd", check=False)
    assert list(frame.columns) == ["event_number", "impact_parameter", "px", "pdg"]
    assert frame["event_number"].tolist() == [7, 7, 9, 9, 9, 11]
    np.testing.assert_array_equal(
        frame["impact_parameter"].to_numpy(), [4.5, 4.5, np.nan, np.nan, np.nan, 1.25]
    )
