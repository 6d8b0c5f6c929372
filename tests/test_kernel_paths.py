"""The vector builds of the built-in analyses' particle loops against the portable one.

A vector build decides most particles with a fast logarithm and hands those
within its error bound of a cut or bin edge to the portable arithmetic; the
states of each must agree bit for bit with the portable build's. The files mix random particles with
rapidities, pseudorapidities and transverse momenta placed on every cut and bin
edge and a few ulps to either side of it, plus values no loop can bin (NaN,
infinities, E = |pz|, momenta along the beam).
"""

from __future__ import annotations

import math
import struct
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import _vetch
from vetch import STANDARD_QUANTITIES, _native
from vetch.writer import ParticleFileWriter

# The kernels load e, px, py, pz with one wide load per record where they lie next
# to each other, and the PDG code, charge and collisions where they lie within 16
# bytes; field by field otherwise. Each layout takes another combination.
LAYOUTS = {
    # Neither: the fields apart and out of order.
    "scattered": ["t", "pdg", "px", "x", "charge", "pz", "p0", "ncoll", "py", "mass"],
    # Both, as in most files.
    "standard": list(STANDARD_QUANTITIES),
    # px, py, pz together but not after p0; the 32-bit fields apart.
    "momenta apart from p0": ["px", "py", "pz", "pdg", "t", "p0", "charge", "x", "ncoll", "mass"],
    # The 32-bit fields together at the start, and p0 to pz the last 32 bytes of
    # each record: the wide loads of the last record end where the block ends.
    "momenta at the end": ["pdg", "charge", "ncoll", "p0", "px", "py", "pz"],
    # The 32-bit fields together, the momenta apart.
    "only the integers together": ["pz", "pdg", "charge", "ncoll", "px", "p0", "py", "mass"],
}
SPECIES = np.array([211, -211, 111, 321, 2212, -2212, 2112, 22, 3122, 11])

VECTOR_BUILDS = ["avx512", "avx2"]


def around(values: np.ndarray, ulps: int) -> np.ndarray:
    """Every value and its neighbours up to `ulps` doubles away on either side."""
    out = [values]
    up, down = values.copy(), values.copy()
    for _ in range(ulps):
        up, down = np.nextafter(up, np.inf), np.nextafter(down, -np.inf)
        out += [up, down]
    return np.concatenate(out)


def edge_particles(rng: np.random.Generator) -> dict[str, np.ndarray]:
    """Particles whose rapidity, pseudorapidity or transverse momentum lies on or
    within a few ulps of a cut or bin edge (and of the quick tests' limits a bin
    width below the lower edges)."""
    y_edges = np.concatenate([np.linspace(-4.0, 4.0, 31), [-4.0 - 8.0 / 30, 4.0 + 8.0 / 30]])
    eta_edges = np.linspace(-6.0, 6.0, 121)
    pt_edges = np.concatenate([np.linspace(0.0, 3.0, 31), [3.1]])
    y = around(y_edges, 6)
    eta = around(eta_edges, 6)
    pt = around(pt_edges, 6)
    n = max(len(y), len(eta), len(pt))
    y, eta, pt = (np.resize(rng.permutation(v), n) for v in (y, eta, pt))
    # Rapidity from E and pz of transverse mass 1; pseudorapidity from pz of
    # transverse momentum pt; pt itself as px with py = 0, or split over both.
    mass_t = np.sqrt(1.0 + pt**2)
    pz = np.where(rng.random(n) < 0.5, mass_t * np.sinh(y), pt * np.sinh(eta))
    e = np.where(rng.random(n) < 0.5, mass_t * np.cosh(y), np.sqrt(mass_t**2 + pz**2))
    split = rng.random(n) < 0.3
    px = np.where(split, pt * 0.6, pt)
    py = np.where(split, pt * 0.8, 0.0)
    return {"p0": e, "px": px, "py": py, "pz": pz}


def random_particles(rng: np.random.Generator, n: int) -> dict[str, np.ndarray]:
    mass = rng.choice([0.0, 0.138, 0.494, 0.938], n)
    pt = rng.exponential(0.6, n)
    phi = rng.uniform(0.0, 2 * np.pi, n)
    y = rng.uniform(-7.0, 7.0, n)
    mt = np.sqrt(mass**2 + pt**2)
    px, py, pz, e = pt * np.cos(phi), pt * np.sin(phi), mt * np.sinh(y), mt * np.cosh(y)
    kind = rng.integers(0, 40, n)
    px[kind == 0] = py[kind == 0] = 0.0  # along the beam
    e[kind == 1] = np.abs(pz[kind == 1])  # E = |pz|
    pz[kind == 2] = 0.0
    e[kind == 3] = np.nan
    px[kind == 4] = np.inf
    pz[kind == 5] = -np.inf
    e[kind == 6] = np.inf
    pz[kind == 7] = 1e-320  # subnormal
    e[kind == 8], pz[kind == 8] = 1e300, -1e300 * (1 - 2**-52)  # a ratio beyond the range
    return {"p0": e, "px": px, "py": py, "pz": pz}


def write_file(path: Path, seed: int, layout: list[str]) -> str:
    rng = np.random.default_rng(seed)
    edges = edge_particles(rng)
    with ParticleFileWriter(path, layout) as writer:
        for number in range(6):
            if number == 2:
                writer.particle_block(number, {name: np.zeros(0) for name in layout})
                continue
            part = edges if number == 0 else random_particles(rng, int(rng.integers(300, 2000)))
            n = len(part["p0"])
            columns = {name: np.full(n, 7.0) for name in layout} | part
            columns["pdg"] = rng.choice(SPECIES, n).astype(np.int32)
            columns["charge"] = rng.choice([-1, 0, 0, 1, 2], n).astype(np.int32)
            columns["ncoll"] = rng.choice([0, 0, 1, 3], n).astype(np.int32)
            writer.particle_block(number, columns)
            writer.end_block(number, impact_parameter=1.0)
    return str(path)


@pytest.fixture
def restore_kernel_path() -> Iterator[None]:
    yield
    _native.set_kernel_path("avx512")


def states(path: str, layout: list[str]) -> tuple[dict[str, Any], dict[str, Any]]:
    bulk, centrality = _vetch.create_analysis("bulk"), _vetch.create_analysis("centrality")
    accessor = _vetch.DispatchingAccessor()
    accessor.register_analysis(bulk)
    accessor.register_analysis(centrality)
    _vetch.BinaryReader(path, layout, accessor).read()
    return bulk.to_state_dict(), centrality.to_state_dict()


def as_bits(value: Any) -> Any:
    """A state with every float replaced by its bytes and every dict by its items
    in order, so that == compares bit for bit, -0.0 and key order included."""
    if isinstance(value, dict):
        return [(as_bits(k), as_bits(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [as_bits(v) for v in value]
    if isinstance(value, float):
        return struct.pack("<d", value)
    if isinstance(value, np.ndarray):
        return (value.dtype.str, value.shape, value.tobytes())
    return value


@pytest.mark.usefixtures("restore_kernel_path")
@pytest.mark.parametrize("build", VECTOR_BUILDS)
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_vector_and_portable_loops_give_the_same_bits(
    tmp_path: Path, seed: int, layout: str, build: str
) -> None:
    if build not in _native.kernel_paths():
        pytest.skip(f"the processor does not run the {build} build")
    names = LAYOUTS[layout]
    path = write_file(tmp_path / "edges.bin", seed, names)
    _native.set_kernel_path(build)
    assert _native.kernel_path() == build
    vector = states(path, names)
    _native.set_kernel_path("portable")
    assert _native.kernel_path() == "portable"
    reference = states(path, names)
    assert as_bits(vector[0]) == as_bits(reference[0])
    assert as_bits(vector[1]) == as_bits(reference[1])
    # The files reach every kind of decision: counts in most bins, species
    # created, particles in the histograms' first and last bins.
    bulk, centrality = reference
    assert len(bulk["spectra"]) == len(SPECIES)
    counts = centrality["dNch_deta"]["counts"]
    assert counts[0] > 0 and counts[-1] > 0
    assert sum(math.fsum(s["counts"]) for s in bulk["spectra"].values()) > 1000


@pytest.mark.usefixtures("restore_kernel_path")
def test_kernel_path_can_be_capped() -> None:
    paths = _native.kernel_paths()
    assert paths[-1] == "portable" and set(paths) <= {"avx512", "avx2", "portable"}
    assert _native.kernel_path() == paths[0]
    _native.set_kernel_path("portable")
    assert _native.kernel_path() == "portable"
    _native.set_kernel_path("avx2")
    assert _native.kernel_path() == ("avx2" if "avx2" in paths else "portable")
    with pytest.raises(ValueError, match=r"^kernel path must be 'avx512', 'avx2' or 'portable', not 'sse'$"):
        _native.set_kernel_path("sse")
    assert _native.kernel_path() == ("avx2" if "avx2" in paths else "portable")
