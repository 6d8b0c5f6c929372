"""The synthetic sample: readable, physically consistent, reproducible, splittable."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np
import pytest

import _vetch
from vetch._pdg import SPECIES
from vetch.generator import Collision, Flow, generate
from vetch.quantities import QUANTITY_TYPES, STANDARD_QUANTITIES

ALL_QUANTITIES = list(QUANTITY_TYPES)


class Collect(_vetch.Accessor):
    """Keeps every block: particle columns, interaction records, end-block fields."""

    def __init__(self) -> None:
        super().__init__()
        self.blocks: list[tuple[str, Any]] = []

    def on_particle_block(self, block: _vetch.ParticleBlock) -> None:
        self.blocks.append(("p", (block.event_number, dict(self.gather_block_arrays(block)))))

    def on_interaction_block(self, block: _vetch.InteractionBlock) -> None:
        incoming = dict(self.gather_incoming_arrays(block))
        outgoing = dict(self.gather_outgoing_arrays(block))
        self.blocks.append(("i", (block, incoming, outgoing)))

    def on_end_block(self, block: _vetch.EndBlock) -> None:
        self.blocks.append(("f", (block.event_number, block.impact_parameter)))


def read(path: str | Path, quantities: list[str]) -> list[tuple[str, Any]]:
    collect = Collect()
    _vetch.BinaryReader(str(path), quantities, collect).read()
    return collect.blocks


def body(path: Path) -> bytes:
    """The file's bytes after its header."""
    data = path.read_bytes()
    return data[12 + int.from_bytes(data[8:12], "little") :]


@pytest.fixture(scope="module")
def full_sample(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, list[tuple[str, Any]]]:
    path = tmp_path_factory.mktemp("gen") / "all.bin"
    generate(path, 6, seed=11, particles_per_event=800, quantities=ALL_QUANTITIES, interactions_per_event=2)
    return path, read(path, ALL_QUANTITIES)


def test_block_sequence_per_event(full_sample: tuple[Path, list[tuple[str, Any]]]) -> None:
    _, blocks = full_sample
    assert [kind for kind, _ in blocks] == ["i", "i", "p", "f"] * 6
    particle_events = [data[0] for kind, data in blocks if kind == "p"]
    end_events = [data[0] for kind, data in blocks if kind == "f"]
    assert particle_events == end_events == list(range(6))
    impact = [data[1] for kind, data in blocks if kind == "f"]
    assert all(Collision().b_min <= b <= Collision().b_max for b in impact)
    assert len(set(impact)) == 6


def test_kinematics_are_consistent(full_sample: tuple[Path, list[tuple[str, Any]]]) -> None:
    _, blocks = full_sample
    for _, (_, c) in (b for b in blocks if b[0] == "p"):
        p2 = c["px"] ** 2 + c["py"] ** 2 + c["pz"] ** 2
        np.testing.assert_allclose(c["p0"] ** 2, c["mass"] ** 2 + p2, rtol=1e-12)
        np.testing.assert_allclose(c["mt"] ** 2, c["mass"] ** 2 + c["px"] ** 2 + c["py"] ** 2, rtol=1e-12)
        rapidity = 0.5 * np.log((c["p0"] + c["pz"]) / (c["p0"] - c["pz"]))
        np.testing.assert_allclose(c["Rap"], rapidity, rtol=1e-12, atol=1e-12)
        np.testing.assert_array_equal(c["Rap"], c["y_rap"])
        np.testing.assert_allclose(np.tanh(c["eta"]), c["pz"] / np.sqrt(p2), rtol=1e-9)
        assert np.all(c["t"] > np.abs(c["z"]))
        np.testing.assert_allclose(c["tau"] ** 2, c["t"] ** 2 - c["z"] ** 2, rtol=1e-9)
        assert np.all(c["time_last_coll"] <= c["t"]) and np.all(c["form_time"] <= c["t"])
        assert np.all(
            np.isfinite(np.stack([c[q] for q in ALL_QUANTITIES if QUANTITY_TYPES[q] is np.float64]))
        )
        np.testing.assert_array_equal(c["id"], np.arange(len(c["id"])))


def test_species_carry_their_own_mass_charge_and_quantum_numbers(
    full_sample: tuple[Path, list[tuple[str, Any]]],
) -> None:
    _, blocks = full_sample
    seen: set[int] = set()
    for _, (_, c) in (b for b in blocks if b[0] == "p"):
        for code in np.unique(c["pdg"]):
            species = SPECIES[int(code)]
            mine = c["pdg"] == code
            np.testing.assert_array_equal(c["mass"][mine], species.mass)
            np.testing.assert_array_equal(c["charge"][mine], species.charge)
            np.testing.assert_array_equal(c["baryon_number"][mine], species.baryon_number)
            np.testing.assert_array_equal(c["strangeness"][mine], species.strangeness)
        seen.update(int(code) for code in c["pdg"])
    assert {211, -211, 111, 22, 321, -321, 2212, -2212, 2112, 3122} <= seen


def test_spectators_fly_along_the_beam(full_sample: tuple[Path, list[tuple[str, Any]]]) -> None:
    _, blocks = full_sample
    beam = Collision().beam_momentum
    for _, (_, c) in (b for b in blocks if b[0] == "p"):
        spectator = c["ncoll"] == 0
        assert 0 < spectator.sum() < 2 * Collision().mass_number
        assert set(np.unique(c["pdg"][spectator])) <= {2212, 2112}
        np.testing.assert_allclose(np.abs(c["pz"][spectator]), beam, rtol=0.05)
        assert np.all(np.hypot(c["px"], c["py"])[spectator] < 0.5)
        assert np.all(c["ncoll"][~spectator] >= 1)
        # Both beams: projectile spectators to +z, target ones to -z.
        assert (c["pz"][spectator] > 0).any() and (c["pz"][spectator] < 0).any()


def test_produced_particles_follow_the_requested_mean(tmp_path: Path) -> None:
    path = tmp_path / "mean.bin"
    generate(path, 20, seed=5, particles_per_event=1500, quantities=["ncoll"])
    produced = [int((c["ncoll"] > 0).sum()) for kind, (_, c) in read(path, ["ncoll"]) if kind == "p"]
    assert 1500 * 0.8 < np.mean(produced) < 1500 * 1.2
    assert len(set(produced)) > 1


def test_interaction_records_are_particles_of_their_event(
    full_sample: tuple[Path, list[tuple[str, Any]]],
) -> None:
    _, blocks = full_sample
    pending: list[tuple[Any, dict[str, np.ndarray], dict[str, np.ndarray]]] = []
    for kind, data in blocks:
        if kind == "i":
            pending.append(data)
        elif kind == "p":
            _, columns = data
            for block, incoming, outgoing in pending:
                assert block.n_in == 2 and 1 <= block.n_out <= 3
                assert 0 < block.sigma_p <= block.sigma
                for records in (incoming, outgoing):
                    for i in range(len(records["id"])):
                        k = records["id"][i]
                        assert all(records[q][i] == columns[q][k] for q in ("pdg", "px", "pz", "t"))
            pending = []


def test_same_seed_same_bytes_other_seed_other_bytes(tmp_path: Path) -> None:
    paths = [tmp_path / f"{i}.bin" for i in range(3)]
    for path, seed in zip(paths, (3, 3, 4), strict=True):
        generate(path, 2, seed=seed, particles_per_event=300)
    assert paths[0].read_bytes() == paths[1].read_bytes()
    assert body(paths[0]) != body(paths[2])


def test_events_of_a_split_run_are_those_of_one_run(tmp_path: Path) -> None:
    whole, head, tail = tmp_path / "whole.bin", tmp_path / "head.bin", tmp_path / "tail.bin"
    generate(whole, 5, seed=9, particles_per_event=300, interactions_per_event=1)
    generate(head, 2, seed=9, particles_per_event=300, interactions_per_event=1)
    generate(tail, 3, seed=9, particles_per_event=300, interactions_per_event=1, first_event=2)
    assert body(head) + body(tail) == body(whole)


def test_a_shorter_quantity_list_holds_the_same_values(tmp_path: Path) -> None:
    standard, short = tmp_path / "standard.bin", tmp_path / "short.bin"
    chosen = ["pz", "pdg", "pz", "charge"]
    generate(standard, 3, seed=2, particles_per_event=300)
    generate(short, 3, seed=2, particles_per_event=300, quantities=chosen)
    assert short.stat().st_size < standard.stat().st_size
    full = [c for kind, (_, c) in read(standard, list(STANDARD_QUANTITIES)) if kind == "p"]
    part = [c for kind, (_, c) in read(short, chosen) if kind == "p"]
    assert len(full) == len(part) == 3
    for a, b in zip(full, part, strict=True):
        for name in ("pz", "pdg", "charge"):
            np.testing.assert_array_equal(a[name], b[name])


def test_header_text_is_parseable_metadata(tmp_path: Path) -> None:
    path = tmp_path / "meta.bin"
    generate(path, 1, seed=7, particles_per_event=10)
    data = path.read_bytes()
    assert data[:4] == b"VTCH"
    meta = _vetch.parse_meta(data[12 : 12 + int.from_bytes(data[8:12], "little")].decode())
    assert meta["seed"] == "7" and meta["events"] == "1"


@pytest.mark.parametrize(
    ("options", "error"),
    [
        ({"events": -1}, "must not be negative"),
        ({"particles_per_event": -5}, "must not be negative"),
        ({"seed": -1}, "seed must not be negative"),
        ({"quantities": ["px", "bogus"]}, "Unknown quantity: bogus"),
    ],
)
def test_bad_arguments_are_refused(tmp_path: Path, options: dict[str, Any], error: str) -> None:
    with pytest.raises(ValueError, match=error):
        generate(tmp_path / "bad.bin", **options)


def test_flow_is_an_option_that_leaves_all_but_the_azimuths_alone(tmp_path: Path) -> None:
    plain, flowing = tmp_path / "plain.bin", tmp_path / "flow.bin"
    generate(plain, 3, seed=6, particles_per_event=400, quantities=ALL_QUANTITIES)
    generate(flowing, 3, seed=6, particles_per_event=400, quantities=ALL_QUANTITIES, flow=Flow())
    for (kind, a), (_, b) in zip(read(plain, ALL_QUANTITIES), read(flowing, ALL_QUANTITIES), strict=True):
        if kind != "p":
            assert a == b  # the same impact parameters
            continue
        ca, cb = a[1], b[1]
        np.testing.assert_array_equal(ca["pdg"], cb["pdg"])
        np.testing.assert_allclose(np.hypot(ca["px"], ca["py"]), np.hypot(cb["px"], cb["py"]), rtol=1e-12)
        np.testing.assert_array_equal(ca["pz"], cb["pz"])
        produced = ca["ncoll"] > 0
        assert not np.allclose(ca["px"][produced], cb["px"][produced])


def test_minimum_bias_spans_the_nuclei_and_multiplicity_falls_with_b(tmp_path: Path) -> None:
    path = tmp_path / "mb.bin"
    generate(
        path, 60, seed=2, particles_per_event=500, quantities=["ncoll"], collision=Collision.minimum_bias()
    )
    blocks = read(path, ["ncoll"])
    impact = np.array([data[1] for kind, data in blocks if kind == "f"])
    produced = np.array([(data[1]["ncoll"] > 0).sum() for kind, data in blocks if kind == "p"])
    assert impact.max() > 10.0 and Collision.minimum_bias().b_max == 2 * Collision().nuclear_radius
    assert np.corrcoef(impact, produced)[0, 1] < -0.9


@pytest.mark.parametrize(
    "flow",
    [
        {"v2_slope": 0.4},
        {"v1_slope": -0.2},
        {"pt_saturation": -1.0},
        {"v3": 0.3},
        {"v2_slope": 0.2, "v2_fluctuation": 0.1},  # an event's v2 may reach 1.5 times the input
    ],
)
def test_flow_that_would_make_a_negative_density_is_refused(flow: dict[str, float]) -> None:
    with pytest.raises(ValueError) as error:
        Flow(**flow)
    assert (
        str(error.value)
        == "flow too strong: 2 |v1| + 2 |v2| + 2 |v3| must stay below 1 so that dN/dphi stays positive"
    )
