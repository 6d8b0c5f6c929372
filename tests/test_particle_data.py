"""Particle data from the PDG tables of the `particle` package, and plot styles that keep
species apart."""

from __future__ import annotations

import ast
from pathlib import Path

import pytest
from conftest import run_python

import vetch
from vetch import _pdg as pdg
from vetch._plots import species_styles
from vetch.classes import summarize_classes

pytest.importorskip("particle")


@pytest.mark.parametrize(
    ("code", "name", "label", "charge", "mass"),
    [
        (211, "pi+", r"$\pi^{+}$", 1.0, 0.13957),
        (-2212, "p~", r"$\overline{p}$", -1.0, 0.93827),
        (-3312, "Xi~+", r"$\overline{\Xi}^{+}$", 1.0, 1.32171),
        (2224, "Delta(1232)++", r"$\Delta(1232)^{++}$", 2.0, 1.232),  # not among the generator's
        (1000010020, "D2", r"$^{2}\mathrm{D}$", 1.0, 1.87612),
        (1000822080, "Pb208", r"$^{208}\mathrm{Pb}$", 82.0, 193.729),
        (-1000822500, "anti-nucleus A=250 Z=82", "anti-nucleus A=250 Z=82", -82.0, None),  # not in the tables
        (99999999, "99999999", "PDG 99999999", None, None),
    ],
)
def test_names_labels_charges_and_masses(
    code: int, name: str, label: str, charge: float | None, mass: float | None
) -> None:
    assert (pdg.name(code), pdg.label(code), pdg.charge(code)) == (name, label, charge)
    assert pdg.mass(code) == (None if mass is None else pytest.approx(mass, abs=1e-4))


def test_the_generator_species_agree_with_the_tables() -> None:
    # The hand-kept species of the generator and the value checks must not contradict the PDG.
    for code, species in pdg.SPECIES.items():
        assert pdg.charge(code) == species.charge, code
        assert pdg.mass(code) == pytest.approx(species.mass, abs=2e-4), code


def test_summaries_name_species_from_the_tables() -> None:
    bins = 4 * 5
    state = {
        "n_events": 2,
        "meta": {"pt_edges": [0.0, 0.5, 1.0, 1.5, 2.0], "y_edges": [-1.0, -0.5, 0.0, 0.5, 1.0, 1.5]},
        "spectra": {
            code: {"x_edges": [0.0, 0.5, 1.0, 1.5, 2.0], "y_edges": [-1.0, -0.5, 0.0, 0.5, 1.0, 1.5],
                   "counts": [1.0] * bins, "x_bins": 4, "y_bins": 5}
            for code in (1000010020, -3122)
        },
    }  # fmt: skip
    species = vetch.results.kind("bulk").summarize(state, None)["species"]
    assert {key: entry["name"] for key, entry in species.items()} == {"1000010020": "D2", "-3122": "Lambda~"}


def test_styles_keep_every_species_apart() -> None:
    codes = [*pdg.SPECIES, 1000010020, -1000010020, 2224, 3324, 4122, 5122, 421, 411]
    styles = species_styles(codes)
    looks = [(s["color"], s["marker"], s.get("markerfacecolor", "filled")) for s in styles]
    assert len(set(looks)) == len(codes)
    by_code = dict(zip(codes, styles, strict=True))
    # Alike in abundance and sign, but not in colour.
    assert by_code[-211]["color"] != by_code[3312]["color"]
    # A species and its antiparticle share a colour; the antiparticle's marker is open.
    assert by_code[2212]["color"] == by_code[-2212]["color"]
    assert "markerfacecolor" not in by_code[2212] and by_code[-2212]["markerfacecolor"] == "none"
    # Up for positive, down for negative charge.
    assert (by_code[211]["marker"], by_code[-211]["marker"], by_code[2112]["marker"]) == ("^", "v", "o")
    # A species looks the same whatever else is in the plot.
    assert species_styles([3312, 211]) == [by_code[3312], by_code[211]]


def test_class_summaries_name_their_species(tmp_path: Path) -> None:
    path = tmp_path / "sample.bin"
    vetch.generate(path, 4, seed=2, particles_per_event=400)
    results = vetch.finalize(vetch.run([path], vetch.STANDARD_QUANTITIES, ["spectra"], progress=False))
    summary = summarize_classes(results["all"]["classes"])["classes"]["all"]["species"]
    assert {code: entry["name"] for code, entry in summary.items()} == {
        "211": "pi+", "-211": "pi-", "321": "K+", "-321": "K-", "2212": "p", "-2212": "p~",
    }  # fmt: skip


def test_the_particle_tables_load_whole_for_every_thread() -> None:
    # Threads that check values at once each ask for the tables while they load row by row.
    out = run_python(
        """
        import threading
        from vetch import _checks

        sizes = []
        start = threading.Barrier(8)

        def check():
            start.wait()
            sizes.append(len(_checks.known_codes.__wrapped__()[0]))

        threads = [threading.Thread(target=check) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(sorted(set(sizes)))
        """
    )
    sizes = ast.literal_eval(out.stdout)
    assert len(sizes) == 1 and sizes[0] > 2000


def test_a_load_of_the_tables_cut_by_an_interrupt_is_done_again() -> None:
    out = run_python(
        """
        import csv
        import particle.particle.particle as module
        from vetch import _pdg

        class Interrupting(csv.DictReader):
            rows = 0

            def __next__(self):
                Interrupting.rows += 1
                if Interrupting.rows == 100:
                    raise KeyboardInterrupt
                return super().__next__()

        module.csv.DictReader = Interrupting
        try:
            _pdg.particle_class()
        except KeyboardInterrupt:
            print("interrupted")
        module.csv.DictReader = csv.DictReader
        print(len(_pdg.particle_class().all()))
        """
    )
    first, count = out.stdout.split()
    assert first == "interrupted" and int(count) > 2000
