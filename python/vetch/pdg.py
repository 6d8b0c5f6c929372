"""Particle species that the sample generator emits and the plots label, by PDG code."""

from __future__ import annotations

from dataclasses import dataclass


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
    """A short plain-text name; unknown codes are shown as the number."""
    species = SPECIES.get(pdg)
    return species.name if species else str(pdg)


def label(pdg: int) -> str:
    """A matplotlib label; unknown codes are shown as the number."""
    species = SPECIES.get(pdg)
    return species.label if species else f"PDG {pdg}"
