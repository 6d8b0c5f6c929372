"""Particle species by PDG code: names, labels, charges and masses, and the generator's species.

Names, LaTeX labels, charges and masses come from the `particle` package (the PDG's tables,
nuclei such as 1000010020 included), a dependency of vetch; where it cannot be imported, the
species of the sample generator (`SPECIES`) are known and other codes are shown as numbers.
`SPECIES` itself stays: the generator draws from it. The value checks take their charges from
both (`vetch._checks.known_codes`).
"""

from __future__ import annotations

import functools
import threading
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class Species:
    pdg: int
    name: str
    label: str  # matplotlib mathtext
    mass: float  # GeV
    charge: int
    baryon_number: int
    strangeness: int


SPECIES: dict[int, Species] = {
    s.pdg: s
    for s in (
        Species(22, "gamma", r"$\gamma$", 0.0, 0, 0, 0),
        Species(211, "pi+", r"$\pi^+$", 0.13957, 1, 0, 0),
        Species(-211, "pi-", r"$\pi^-$", 0.13957, -1, 0, 0),
        Species(111, "pi0", r"$\pi^0$", 0.13498, 0, 0, 0),
        Species(321, "K+", r"$K^+$", 0.49368, 1, 0, 1),
        Species(-321, "K-", r"$K^-$", 0.49368, -1, 0, -1),
        Species(310, "K0S", r"$K^0_S$", 0.49761, 0, 0, 0),
        Species(130, "K0L", r"$K^0_L$", 0.49761, 0, 0, 0),
        Species(221, "eta", r"$\eta$", 0.54786, 0, 0, 0),
        Species(223, "omega", r"$\omega$", 0.78266, 0, 0, 0),
        Species(2212, "p", r"$p$", 0.93827, 1, 1, 0),
        Species(-2212, "pbar", r"$\bar{p}$", 0.93827, -1, -1, 0),
        Species(2112, "n", r"$n$", 0.93957, 0, 1, 0),
        Species(-2112, "nbar", r"$\bar{n}$", 0.93957, 0, -1, 0),
        Species(3122, "Lambda", r"$\Lambda$", 1.11568, 0, 1, -1),
        Species(-3122, "Lambdabar", r"$\bar{\Lambda}$", 1.11568, 0, -1, 1),
        Species(3222, "Sigma+", r"$\Sigma^+$", 1.18937, 1, 1, -1),
        Species(3212, "Sigma0", r"$\Sigma^0$", 1.19264, 0, 1, -1),
        Species(3112, "Sigma-", r"$\Sigma^-$", 1.19745, -1, 1, -1),
        Species(3312, "Xi-", r"$\Xi^-$", 1.32171, -1, 1, -2),
        Species(3322, "Xi0", r"$\Xi^0$", 1.31486, 0, 1, -2),
        Species(-3312, "Xibar+", r"$\bar{\Xi}^+$", 1.32171, 1, -1, 2),
        Species(3334, "Omega-", r"$\Omega^-$", 1.67245, -1, 1, -3),
        Species(-3334, "Omegabar+", r"$\bar{\Omega}^+$", 1.67245, 1, -1, 3),
    )
}


def name(pdg: int) -> str:
    """A short plain-text name ("pi+", "p~", "D2"); unknown codes are shown as the number."""
    found = _particle(pdg)
    if found is not None:
        return str(found.name)
    species = SPECIES.get(pdg)
    return species.name if species else _nucleus(pdg) or str(pdg)


def label(pdg: int) -> str:
    """A matplotlib label ("$\\pi^{+}$"); unknown codes are shown as "PDG <code>"."""
    found = _particle(pdg)
    if found is not None:
        return f"${found.latex_name}$"
    species = SPECIES.get(pdg)
    return species.label if species else _nucleus(pdg) or f"PDG {pdg}"


def _nucleus(pdg: int) -> str | None:
    """ "A=<A> Z=<Z>" for a nucleus code (10LZZZAAAI) that the tables do not name."""
    code = abs(pdg)
    if code // 10**9 != 1 or code % 10 != 0:  # ground states of nuclei only
        return None
    z, a = (code // 10000) % 1000, (code // 10) % 1000
    prefix = "anti-" if pdg < 0 else ""
    return f"{prefix}nucleus A={a} Z={z}" if 0 < z <= a else None


def charge(pdg: int) -> float | None:
    """The electric charge in units of e, or None for an unknown code."""
    found = _particle(pdg)
    if found is not None and found.charge is not None:
        return float(found.charge)
    species = SPECIES.get(pdg)
    if species:
        return float(species.charge)
    code = abs(pdg)
    if _nucleus(pdg) is not None:  # the charge of a nucleus is in its code: Z
        return float((code // 10000) % 1000) * (1 if pdg > 0 else -1)
    return None


def mass(pdg: int) -> float | None:
    """The mass in GeV, or None for an unknown code (or one whose mass the tables lack)."""
    found = _particle(pdg)
    if found is not None and found.mass is not None:
        return float(found.mass) / 1000.0  # the tables are in MeV
    species = SPECIES.get(pdg)
    return species.mass if species else None


def key(pdg: int) -> str:
    """A name for histogram keys and file paths that does not depend on the installed tables:
    the generator's names for its species ("pbar"), else "pdg<code>"."""
    species = SPECIES.get(pdg)
    return species.name if species else f"pdg{pdg}"


_TABLE_LOCK = threading.Lock()
_table_whole = False


def particle_class() -> Any:
    """`particle.Particle` with its tables loaded whole.

    `Particle` loads its tables row by row into a class attribute that says "loaded" from the
    first row on: a thread that looks meanwhile sees part of the table, and an interrupt in the
    middle leaves a part for good. The tables are loaded here once, under a lock, and again
    after a load that did not finish. Raises ImportError without the package."""
    global _table_whole
    from particle import Particle

    if not _table_whole:
        with _TABLE_LOCK:
            if not _table_whole:
                Particle.load_table()
                _table_whole = True
    return Particle


@functools.lru_cache(maxsize=1024)
def _particle(pdg: int) -> Any:
    """The `particle.Particle` of a code, or None (unknown code, or the package not installed)."""
    try:
        Particle = particle_class()
    except ImportError:
        return None
    try:
        return Particle.from_pdgid(int(pdg))
    except Exception:  # ParticleNotFound, InvalidParticle: not in the tables
        return None
