"""Merging the states of partial runs: built-in rules, the generic rule, custom functions."""

from __future__ import annotations

import copy
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from conftest import assert_same_state

from vetch._run import finalize, read_file
from vetch.merge import merge_generic, merge_states, register_merge
from vetch.writer import ParticleFileWriter

QUANTITIES = ["p0", "px", "py", "pz", "pdg", "charge", "ncoll"]


def particles(*rows: tuple[int, int, int, float, float, float, float]) -> dict[str, np.ndarray]:
    """Rows of (pdg, charge, ncoll, mass, px, py, pz)."""
    pdg, charge, ncoll, mass, px, py, pz = (np.array(col) for col in zip(*rows, strict=True))
    p0 = np.sqrt(mass**2 + px**2 + py**2 + pz**2)
    return {"p0": p0, "px": px, "py": py, "pz": pz, "pdg": pdg, "charge": charge, "ncoll": ncoll}


PIONS = particles(
    (211, 1, 2, 0.14, 0.3, 0.1, 0.2), (211, 1, 1, 0.14, 0.3, 0.1, 0.2), (-211, -1, 1, 0.14, 1.2, 0.0, -2.0)
)
KAONS = particles(
    (321, 1, 1, 0.49, 0.5, 0.5, 0.0), (211, 1, 1, 0.14, 0.35, 0.1, 0.2), (2112, 0, 0, 0.94, 0.01, 0.0, 8.6)
)
SPECTATORS = particles((2212, 1, 0, 0.94, 0.02, 0.01, -8.6), (2212, 1, 3, 0.94, 0.4, 0.2, 0.1))


def write(path: Path, *events: dict[str, np.ndarray]) -> str:
    with ParticleFileWriter(path, QUANTITIES) as writer:
        for number, event in enumerate(events):
            writer.particle_block(number, event)
            writer.end_block(number)
    return str(path)


@pytest.fixture
def parts(tmp_path: Path) -> tuple[list[dict[str, Any]], dict[str, Any]]:
    """States of three one-file runs, and the state of one run over all their events."""
    files = [write(tmp_path / f"{i}.bin", e) for i, e in enumerate((PIONS, KAONS, SPECTATORS))]
    whole = write(tmp_path / "whole.bin", PIONS, KAONS, SPECTATORS)
    return [read_file(f, QUANTITIES) for f in files], read_file(whole, QUANTITIES)


@pytest.mark.parametrize("name", ["bulk", "centrality"])
def test_merged_parts_equal_one_run_over_all(
    name: str, parts: tuple[list[dict[str, Any]], dict[str, Any]]
) -> None:
    states, whole = parts
    assert_same_state(merge_states(name, [s[name] for s in states]), whole[name])


def test_bulk_unites_species_and_adds_counts(parts: tuple[list[dict[str, Any]], dict[str, Any]]) -> None:
    states, _ = parts
    merged = merge_states("bulk", [s["bulk"] for s in states])
    assert merged["n_events"] == 3
    assert set(merged["spectra"]) == {211, -211, 321, 2112, 2212}
    pions = [np.array(s["bulk"]["spectra"][211]["counts"]) for s in states[:2]]
    np.testing.assert_array_equal(merged["spectra"][211]["counts"], pions[0] + pions[1])
    assert sum(merged["spectra"][211]["counts"]) == 3.0
    assert isinstance(merged["spectra"][211]["counts"], list)


def test_centrality_adds_counters_and_histogram(parts: tuple[list[dict[str, Any]], dict[str, Any]]) -> None:
    states, _ = parts
    merged = merge_states("centrality", [s["centrality"] for s in states])
    assert (merged["n_events"], merged["n_spectators"], merged["n_charged_total"]) == (3, 2, 7)
    assert merged["dNch_deta"]["counts"].dtype == np.float64
    assert merged["dNch_deta"]["counts"].sum() == sum(
        s["centrality"]["dNch_deta"]["counts"].sum() for s in states
    )


@pytest.mark.parametrize("name", ["bulk", "centrality"])
def test_inputs_are_left_unchanged_and_finalize_works_on_the_result(
    name: str, parts: tuple[list[dict[str, Any]], dict[str, Any]]
) -> None:
    states, whole = parts
    inputs = [s[name] for s in states]
    before = copy.deepcopy(inputs)
    merged = merge_states(name, inputs)
    for a, b in zip(inputs, before, strict=True):
        assert_same_state(a, b)
    # finalize normalises in place; the merged state must take that as a fresh run's would.
    assert_same_state(finalize({"g": {name: merged}}), finalize({"g": {name: copy.deepcopy(whole[name])}}))
    for a, b in zip(inputs, before, strict=True):
        assert_same_state(a, b)


def _edit(path: tuple[Any, ...], value: Callable[[Any], Any]) -> Callable[[dict[str, Any]], None]:
    def apply(state: dict[str, Any]) -> None:
        target = state
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value(target[path[-1]])

    return apply


@pytest.mark.parametrize(
    ("name", "edit", "message"),
    [
        (
            "bulk",
            _edit(("meta", "pt_edges"), lambda e: [2 * x for x in e]),
            r"different binning: meta \('pt_edges'\)",
        ),
        ("bulk", _edit(("meta", "y_edges"), lambda e: e[:-1]), r"different binning: meta \('y_edges'\)"),
        (
            "bulk",
            _edit(("spectra", 211, "x_edges"), lambda e: [x + 1 for x in e]),
            r"spectra\[211\]\['x_edges'\]",
        ),
        ("bulk", _edit(("spectra", 211, "y_bins"), lambda n: n + 1), r"spectra\[211\]\['y_bins'\]"),
        ("bulk", _edit(("spectra", 211, "counts"), lambda c: c[:-1]), "x_bins \\* y_bins"),
        (
            "centrality",
            _edit(("meta", "eta_edges"), lambda e: e[::2]),
            r"different binning: meta \('eta_edges'\)",
        ),
        ("centrality", _edit(("dNch_deta", "counts"), lambda c: c[:60]), "'dNch_deta' counts of shapes"),
    ],
)
def test_mismatched_binning_is_refused(
    name: str,
    edit: Callable[[dict[str, Any]], None],
    message: str,
    parts: tuple[list[dict[str, Any]], dict[str, Any]],
) -> None:
    states, _ = parts
    first, second = copy.deepcopy(states[0][name]), copy.deepcopy(states[1][name])
    edit(second)
    with pytest.raises(ValueError, match=f"^{name}: .*{message}"):
        merge_states(name, [first, second])


@pytest.mark.parametrize(
    ("name", "state", "message"),
    [
        ("bulk", {"n_events": 1, "meta": {}}, "bulk: state 1 lacks 'spectra'"),
        ("centrality", {"n_events": 1}, "centrality: state 1 lacks 'n_spectators', 'n_charged_total'"),
        ("bulk", [("n_events", 1)], "bulk: state 1 is a list, not a dict"),
        (
            "bulk",
            {"n_events": 1, "meta": {}, "spectra": {}},
            r"bulk: cannot merge states with different binning: meta \('pt_edges', 'y_edges'\)",
        ),
    ],
)
def test_malformed_states_are_refused(
    name: str, state: Any, message: str, parts: tuple[list[dict[str, Any]], dict[str, Any]]
) -> None:
    states, _ = parts
    with pytest.raises(ValueError, match=message):
        merge_states(name, [states[0][name], state])


@pytest.mark.parametrize(
    ("counts", "message"),
    [
        (lambda c: [*c[:5], "3", *c[6:]], r"^bulk: species 211: add_counts: count 5 is not a number$"),
        (lambda c: [*c[:5], True, *c[6:]], r"^bulk: species 211: add_counts: count 5 is not a number$"),
        (lambda c: np.asarray(c, dtype=np.float32), None),
        (lambda c: tuple(c), None),
    ],
    ids=["a string", "a boolean", "a float32 array", "a tuple"],
)
def test_bulk_counts_are_added_from_lists_and_arrays(
    counts: Callable[[list[float]], Any],
    message: str | None,
    parts: tuple[list[dict[str, Any]], dict[str, Any]],
) -> None:
    states, _ = parts
    first, second = copy.deepcopy(states[0]["bulk"]), copy.deepcopy(states[1]["bulk"])
    second["spectra"][211]["counts"] = counts(second["spectra"][211]["counts"])
    if message is not None:
        with pytest.raises(ValueError, match=message):
            merge_states("bulk", [first, second])
        return
    merged = merge_states("bulk", [first, second])["spectra"][211]["counts"]
    expected = np.add(first["spectra"][211]["counts"], states[1]["bulk"]["spectra"][211]["counts"])
    assert isinstance(merged, list)
    np.testing.assert_array_equal(merged, expected)


def test_finalized_centrality_states_are_refused(parts: tuple[list[dict[str, Any]], dict[str, Any]]) -> None:
    states, _ = parts
    done = finalize({"g": {"centrality": copy.deepcopy(states[0]["centrality"])}})["g"]["centrality"]
    with pytest.raises(ValueError, match="state 1 is already finalized"):
        merge_states("centrality", [states[1]["centrality"], done])


def test_nothing_to_merge_is_an_error() -> None:
    with pytest.raises(ValueError, match="bulk: no states to merge"):
        merge_states("bulk", [])


# --- the generic rule -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("states", "expected"),
    [
        ([{"n": 1, "w": 0.5}, {"n": 2, "w": 0.25}], {"n": 3, "w": 0.75}),
        ([{"c": [1, 2, 3]}, {"c": [10, 20, 30]}, {"c": [100, 200, 300]}], {"c": [111, 222, 333]}),
        ([{"c": [1.5, [1, 2]]}, {"c": [1.0, [3, 4]]}], {"c": [2.5, [4, 6]]}),
        ([{"t": (1, 2)}, {"t": (3, 4)}], {"t": (4, 6)}),
        (
            [{"d": {"a": 1, "b": {"x": 1}}}, {"d": {"b": {"x": 2, "y": 5}, "c": 7}}],
            {"d": {"a": 1, "b": {"x": 3, "y": 5}, "c": 7}},
        ),
        ([{"spectra": {211: [1, 0]}}, {"spectra": {321: [0, 1]}}], {"spectra": {211: [1, 0], 321: [0, 1]}}),
        (
            [{"meta": {"edges": [0, 1, 2]}, "n": 1}, {"meta": {"edges": [0, 1, 2]}, "n": 1}],
            {"meta": {"edges": [0, 1, 2]}, "n": 2},
        ),
        (
            [{"pt_edges": [0.0, 0.5], "x_bins": 1}, {"pt_edges": [0.0, 0.5], "x_bins": 1}],
            {"pt_edges": [0.0, 0.5], "x_bins": 1},
        ),
        (
            [{"label": "pions", "flag": True, "none": None}, {"label": "pions", "flag": True, "none": None}],
            {"label": "pions", "flag": True, "none": None},
        ),
    ],
)
def test_generic_rule(states: list[dict[str, Any]], expected: dict[str, Any]) -> None:
    before = copy.deepcopy(states)
    assert merge_states("my-analysis", states) == expected
    assert states == before


def test_generic_rule_adds_arrays_into_a_new_array() -> None:
    a, b = np.arange(4.0), np.ones(4)
    merged = merge_generic([{"h": {"counts": a}}, {"h": {"counts": b}}])
    np.testing.assert_array_equal(merged["h"]["counts"], [1.0, 2.0, 3.0, 4.0])
    np.testing.assert_array_equal(a, np.arange(4.0))
    assert merged["h"]["counts"] is not a


def test_generic_rule_copies_binning_it_does_not_share_it() -> None:
    states = [{"meta": {"edges": [0, 1]}}, {"meta": {"edges": [0, 1]}}]
    merged = merge_generic(states)
    merged["meta"]["edges"].append(2)
    assert states[0]["meta"]["edges"] == [0, 1]


@pytest.mark.parametrize(
    ("states", "message"),
    [
        ([{"meta": {"edges": [0, 1]}}, {"meta": {"edges": [0, 2]}}], r"state\['meta'\]: the binning differs"),
        (
            [{"y_edges": np.arange(3.0)}, {"y_edges": np.arange(4.0)}],
            r"state\['y_edges'\]: the binning differs",
        ),
        ([{"n_bins": 4}, {"n_bins": 5}], r"state\['n_bins'\]: the binning differs"),
        (
            [{"h": {"c": [1, 2]}}, {"h": {"c": [1, 2, 3]}}],
            r"state\['h'\]\['c'\]: sequences of different lengths",
        ),
        ([{"a": np.zeros(2)}, {"a": np.zeros(3)}], r"state\['a'\]: arrays of different shapes"),
        ([{"label": "pions"}, {"label": "kaons"}], r"state\['label'\]: the value differs"),
        ([{"flag": True}, {"flag": False}], r"state\['flag'\]: the value differs"),
        ([{"x": 1}, {"x": "1"}], r"state\['x'\]: the value differs"),
    ],
)
def test_generic_rule_refuses(states: list[dict[str, Any]], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        merge_generic(states)


# --- custom merge functions -------------------------------------------------------------


def keep_largest(states: Any) -> dict[str, Any]:
    return {"n": max(s["n"] for s in states)}


@pytest.fixture
def registered() -> Iterator[str]:
    register_merge("largest", keep_largest)
    yield "largest"
    register_merge("largest", None)


def test_a_registered_merge_function_replaces_the_generic_rule(registered: str) -> None:
    states = [{"n": 3}, {"n": 5}, {"n": 4}]
    assert merge_states(registered, states) == {"n": 5}
    assert merge_states("another", states) == {"n": 12}


def test_a_merge_function_given_directly_wins(registered: str) -> None:
    assert merge_states(registered, [{"n": 3}, {"n": 5}], merge=merge_generic) == {"n": 8}


def test_unregistering_restores_the_generic_rule(registered: str) -> None:
    register_merge(registered, None)
    assert merge_states(registered, [{"n": 3}, {"n": 5}]) == {"n": 8}
