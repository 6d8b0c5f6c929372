"""Synthetic heavy-ion events: the built-in sample that the demo, tests and benchmarks read.

Each event is a Pb+Pb-like collision at a fixed impact parameter:

* produced hadrons and photons in a thermal mix of species, with Boltzmann transverse-mass
  spectra whose slope grows with the mass (a crude radial flow), a rapidity plateau with
  Gaussian tails and Bjorken-like freeze-out positions;
* spectator nucleons (``ncoll == 0``) flying along the beam with the beam momentum and a
  Fermi-motion transverse momentum;
* optionally a few interaction blocks made of the event's particles;
* optionally (``flow=Flow()``) anisotropic flow of the produced particles around the
  reaction plane: the impact parameter lies along the +x axis (the projectile, flying to
  +z, sits at x = +b/2), so the reaction-plane angle is 0, and azimuths follow
  dN/dphi ~ 1 + 2 v1(y) cos(phi) + 2 v2(pT, b) cos(2 phi) with the input values that
  `Flow` documents. Without it the azimuths are isotropic.

The impact parameter of every event is minimum-bias within its range (b distributed as
b db between ``Collision.b_min`` and ``Collision.b_max``; `Collision.minimum_bias` spans
the whole range of the two nuclei) and written to the event's end block. The number of
produced particles follows the overlap area of the two nuclei, so it falls with b.

Every quantity of the quantity table is filled consistently (``p0 = sqrt(m^2 + p^2)``,
``mt``, rapidities, ``tau``...), so any quantity list can be written. Each event draws from
its own random stream keyed by ``(seed, event number)``: a file of events 10 to 19 holds
exactly the events 10 to 19 of a longer file written with the same seed.
"""

from __future__ import annotations

import json
import math
import os
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ._pdg import SPECIES
from .quantities import STANDARD_QUANTITIES, check_quantities, record_dtype
from .writer import ParticleFileWriter

#: Relative abundances of the produced species (central collisions at SPS-like energies).
ABUNDANCES: dict[int, float] = {
    211: 0.200, -211: 0.210, 111: 0.205, 22: 0.080,
    321: 0.035, -321: 0.020, 310: 0.027, 130: 0.027, 221: 0.020, 223: 0.010,
    2212: 0.060, -2212: 0.004, 2112: 0.065, -2112: 0.004,
    3122: 0.020, -3122: 0.002, 3222: 0.005, 3212: 0.006, 3112: 0.005,
    3312: 0.0015, 3322: 0.0015, -3312: 0.0003, 3334: 0.0002, -3334: 0.0001,
}  # fmt: skip

#: Parent species written as ``pdg_mother1`` of particles that come from a decay.
_DECAY_PARENTS: dict[int, int] = {
    211: 113, -211: 113, 111: 223, 22: 111, 321: 323, -321: -323, 310: 313, 130: 313,
    2212: 2214, -2212: -2214, 2112: 2114, -2112: -2114, 3122: 3212, -3122: -3212,
}  # fmt: skip

# proc_type_origin codes of produced particles: elastic, 2->1, 2->2, decay, soft string.
_PROCESS_TYPES = np.array([1, 2, 3, 5, 41], dtype=np.int32)
_PROCESS_WEIGHTS = np.array([0.15, 0.25, 0.10, 0.35, 0.15])

NUCLEON_MASS = 0.938


@dataclass(frozen=True)
class Collision:
    """The physics knobs of the sample; the defaults describe central Pb+Pb at 17.3 GeV."""

    mass_number: int = 208
    proton_number: int = 82
    nuclear_radius: float = 6.62  # fm
    sqrt_s_nn: float = 17.3  # GeV
    temperature: float = 0.150  # GeV
    mean_flow: float = 0.45  # mean transverse flow velocity, in c
    b_min: float = 0.0  # fm
    b_max: float = 8.0  # fm
    y_plateau: float = 0.8  # half width of the flat part of dN/dy
    y_sigma: float = 0.9  # width of its Gaussian tails
    fermi_momentum: float = 0.06  # GeV, per component, of the spectators

    @property
    def beam_momentum(self) -> float:
        """Momentum of a beam nucleon in the centre-of-mass frame."""
        half = self.sqrt_s_nn / 2
        return math.sqrt(half * half - NUCLEON_MASS * NUCLEON_MASS)

    def overlap(self, b: np.ndarray | float) -> np.ndarray:
        """Overlap area of the two nuclei at impact parameter b, as a fraction of one."""
        r = self.nuclear_radius
        b = np.clip(np.asarray(b, dtype=float), 0.0, 2 * r)
        area = 2 * r * r * np.arccos(b / (2 * r)) - b / 2 * np.sqrt(4 * r * r - b * b)
        return area / (math.pi * r * r)

    def mean_overlap(self) -> float:
        """Mean overlap for impact parameters distributed as b db in [b_min, b_max]."""
        b = np.linspace(self.b_min, self.b_max, 2001)
        weights = b if self.b_max > self.b_min else np.ones_like(b)
        return float(np.sum(self.overlap(b) * weights) / np.sum(weights)) or 1.0

    @classmethod
    def minimum_bias(cls) -> Collision:
        """Impact parameters over the whole range where the nuclei touch, 0 to 2R."""
        return cls(b_max=2 * cls.nuclear_radius)

    def accepted_mean(
        self, code: int, particles_per_event: float, b: float, window: dict[str, float]
    ) -> float:
        """The mean number of produced particles of species `code` per event of impact parameter
        b in ``window["y_min"] <= y < window["y_max"]``, ``window["pt_min"] <= pT <
        window["pt_max"]``, as `generate` draws them (flow turns only azimuths; non-flow pairs
        move rapidities). At a fixed b the produced number is Poisson and each particle's
        species, rapidity and pT independent: the count of every species in a window is an
        independent Poisson number of this mean."""
        mass = SPECIES[code].mass
        produced = particles_per_event / self.mean_overlap() * float(self.overlap(b))
        share = ABUNDANCES.get(code, 0.0) / sum(ABUNDANCES.values())
        # Rapidity: uniform in +-y_plateau plus a Gaussian of y_sigma; the integral of
        # Phi((c - u) / s) over u in [-a, a] is G(c + a) - G(c - a), G(t) = s (z Phi(z) + phi(z)).
        a, s = self.y_plateau, self.y_sigma

        def g(t: float) -> float:
            z = t / s
            return s * (
                z * 0.5 * math.erfc(-z / math.sqrt(2)) + math.exp(-z * z / 2) / math.sqrt(2 * math.pi)
            )

        edges = ((1, window["y_max"]), (-1, window["y_min"]))
        in_y = sum(sign * (g(c + a) - g(c - a)) for sign, c in edges) / (2 * a)
        # pT: m_T - m is a mixture of Gamma(1), Gamma(2), Gamma(3) of the slope (see _produced).
        slope = self.temperature + mass * self.mean_flow**2
        weights = np.array([mass * mass * slope, 2 * mass * slope**2, 2 * slope**3])

        def below(pt: float) -> float:
            x = (math.sqrt(mass * mass + pt * pt) - mass) / slope
            terms = np.cumsum([x**j / math.factorial(j) for j in range(3)])
            return float(np.sum(weights * (1.0 - math.exp(-x) * terms)) / weights.sum())

        return produced * share * in_y * (below(window["pt_max"]) - below(window["pt_min"]))

    def skellam_cumulants(
        self, quantity: str, particles_per_event: float, window: dict[str, float] | None = None
    ) -> list[float]:
        """C1 ... C6 of a number of the "fluctuations" analysis (``net_proton``, ``proton``,
        ``net_charge``, ``net_kaon``) in its acceptance `window` (settings ``y_min``, ``y_max``,
        ``pt_min``, ``pt_max``; its defaults otherwise) at this fixed impact parameter
        (``b_min == b_max``): a difference of independent Poisson numbers, whose odd cumulants
        are the difference of the two means and even ones their sum."""
        if self.b_min != self.b_max:
            raise ValueError("the cumulants are known only at a fixed impact parameter (b_min == b_max)")
        w = {"y_min": -0.5, "y_max": 0.5, "pt_min": 0.4, "pt_max": 2.0, **(window or {})}
        sign = {"net_proton": 2212, "proton": 2212, "net_kaon": 321, "net_charge": 0}[quantity]
        charge = {c: SPECIES[c].charge if not sign else (c == sign) - (c == -sign) for c in ABUNDANCES}
        if quantity == "proton":
            charge[-2212] = 0
        plus, minus = (
            sum(self.accepted_mean(c, particles_per_event, self.b_min, w) for c in charge if charge[c] == q)
            for q in (1, -1)
        )
        return [plus - minus, plus + minus] * 3


@dataclass(frozen=True)
class Flow:
    """Input flow of the produced particles, relative to the reaction plane (phi = 0).

    * directed flow, odd in rapidity: v1(y) = v1_slope * clip(y, -v1_y_max, v1_y_max);
    * elliptic flow, rising linearly with pT up to `pt_saturation` and with the impact
      parameter: v2(pT, b) = v2_slope * min(pT, pt_saturation) * b / (2 R), R being the
      nuclear radius of the collision;
    * no triangular flow around the reaction plane: ``v3`` (0 unless given) is the same for
      every produced particle around a plane of its own, Psi_3, drawn uniformly per event, so
      that v3 relative to the reaction plane averages to zero while v3{2} recovers ``v3``;
    * ``v2_fluctuation`` (0 unless given): each event's v2 is multiplied by a factor
      f = clip(N(1, v2_fluctuation), 0, 1.5), so that v2{2} and v2{4} differ as
      <v2^2>^(1/2) and (2 <v2^2>^2 - <v2^4>)^(1/4);
    * ``nonflow_pairs`` (0 unless given): that fraction of the produced particles comes in
      pairs at almost the same azimuth and rapidity (spreads of 0.05), like the daughters of
      a decay: a correlation at small |delta eta| that is not flow.

    With any of the last three, `generate` writes the truth beside the file (`truth_path`):
    per event its impact parameter, v2 factor f and Psi_3, and the inputs.
    """

    v1_slope: float = -0.02
    v1_y_max: float = 3.0
    v2_slope: float = 0.15  # per GeV
    pt_saturation: float = 1.5  # GeV
    v3: float = 0.0
    v2_fluctuation: float = 0.0
    nonflow_pairs: float = 0.0

    #: The largest factor of an event's v2 when it fluctuates.
    MAX_FACTOR = 1.5

    def __post_init__(self) -> None:
        factor = self.MAX_FACTOR if self.v2_fluctuation else 1.0
        largest = (
            2 * abs(self.v1_slope) * self.v1_y_max
            + 2 * abs(self.v2_slope) * self.pt_saturation * factor
            + 2 * abs(self.v3)
        )
        if self.v1_y_max < 0 or self.pt_saturation < 0 or largest >= 1.0:
            raise ValueError(
                "flow too strong: 2 |v1| + 2 |v2| + 2 |v3| must stay below 1 so that dN/dphi stays positive"
            )
        if not 0.0 <= self.v2_fluctuation <= 0.5 or not 0.0 <= self.nonflow_pairs <= 1.0:
            raise ValueError("v2_fluctuation must lie in 0 to 0.5 and nonflow_pairs in 0 to 1")

    @property
    def has_truth(self) -> bool:
        """Whether events draw values of their own (Psi_3, the v2 factor) or non-flow pairs."""
        return bool(self.v3 or self.v2_fluctuation or self.nonflow_pairs)

    def v1(self, rapidity: np.ndarray | float) -> np.ndarray:
        """Directed flow at rapidity y."""
        clipped: np.ndarray = np.clip(np.asarray(rapidity, dtype=float), -self.v1_y_max, self.v1_y_max)
        return self.v1_slope * clipped

    def v2(self, pt: np.ndarray | float, b: np.ndarray | float, nuclear_radius: float = 6.62) -> np.ndarray:
        """Elliptic flow at transverse momentum pT (GeV) and impact parameter b (fm)."""
        pt = np.minimum(np.asarray(pt, dtype=float), self.pt_saturation)
        return self.v2_slope * pt * np.minimum(np.asarray(b, dtype=float) / (2 * nuclear_radius), 1.0)

    def azimuths(
        self,
        rng: np.random.Generator,
        rapidity: np.ndarray,
        pt: np.ndarray,
        b: float,
        nuclear_radius: float,
        event: EventFlow | None = None,
    ) -> np.ndarray:
        """Azimuths drawn from 1 + 2 v1 cos(phi) + 2 f v2 cos(2 phi) + 2 v3 cos(3 (phi - Psi_3)),
        by acceptance and rejection (f and Psi_3 those of `event`)."""
        event = event or EventFlow()
        v1 = self.v1(rapidity)
        v2 = self.v2(pt, b, nuclear_radius) * event.v2_factor
        v3 = self.v3
        ceiling = 1.0 + 2 * np.abs(v1) + 2 * np.abs(v2) + 2 * abs(v3)
        phi = np.empty(len(pt))
        todo = np.arange(len(pt))
        while len(todo):
            trial = rng.uniform(0.0, 2 * math.pi, len(todo))
            density = 1.0 + 2 * v1[todo] * np.cos(trial) + 2 * v2[todo] * np.cos(2 * trial)
            if v3:
                density += 2 * v3 * np.cos(3 * (trial - event.psi3))
            accepted = rng.uniform(0.0, ceiling[todo]) < density
            phi[todo[accepted]] = trial[accepted]
            todo = todo[~accepted]
        return phi


@dataclass(frozen=True)
class EventFlow:
    """What one event draws for its flow: the factor of its v2 and its plane Psi_3."""

    v2_factor: float = 1.0
    psi3: float = 0.0


def truth_path(path: str | os.PathLike[str]) -> Path:
    """Where `generate` writes the truth of a sample with flow that varies by event."""
    return Path(os.fspath(path) + ".truth.json")


@dataclass(frozen=True)
class SampleInfo:
    """What `generate` wrote."""

    path: str
    events: int
    particles: int
    interactions: int
    size: int  # bytes


_CODES = np.array(list(ABUNDANCES), dtype=np.int32)
_WEIGHTS = np.array(list(ABUNDANCES.values())) / sum(ABUNDANCES.values())
_MASS = np.array([SPECIES[c].mass for c in _CODES])
_CHARGE = np.array([SPECIES[c].charge for c in _CODES], dtype=np.int32)
_BARYON = np.array([SPECIES[c].baryon_number for c in _CODES], dtype=np.int32)
_STRANGENESS = np.array([SPECIES[c].strangeness for c in _CODES], dtype=np.int32)
_PARENT = np.array([_DECAY_PARENTS.get(c, 0) for c in _CODES], dtype=np.int32)


def generate(
    path: str | os.PathLike[str],
    events: int = 10,
    *,
    seed: int = 0,
    particles_per_event: int = 3000,
    quantities: Sequence[str] = STANDARD_QUANTITIES,
    interactions_per_event: int = 0,
    first_event: int = 0,
    collision: Collision | None = None,
    flow: Flow | None = None,
) -> SampleInfo:
    """Write a sample file of `events` events, numbered from `first_event`.

    `particles_per_event` is the mean number of produced particles over the impact-parameter
    range of `collision`; each event varies around it with its impact parameter, and
    spectator nucleons come on top. `flow` gives the produced particles anisotropic flow
    around the reaction plane (the x axis); without it they are isotropic.
    """
    if events < 0 or particles_per_event < 0 or interactions_per_event < 0 or first_event < 0:
        raise ValueError(
            "events, particles_per_event, interactions_per_event and first_event must not be negative"
        )
    if seed < 0:
        raise ValueError("seed must not be negative")
    names = check_quantities(quantities)
    physics = collision or Collision()
    scale = particles_per_event / physics.mean_overlap()
    text = (
        f"generator=vetch,system=PbPb,sqrt_s_nn={physics.sqrt_s_nn},"
        f"temperature={physics.temperature},seed={seed},events={events},first_event={first_event}"
    )
    particles = interactions = 0
    truth: list[dict[str, float]] = []
    with ParticleFileWriter(path, names, magic=b"VTCH", text=text) as writer:
        for event in range(first_event, first_event + events):
            rng = np.random.default_rng([seed, event])
            columns, b, drawn = _event_columns(rng, physics, scale, flow)
            truth.append({"event": event, "b": b, "v2_factor": drawn.v2_factor, "psi3": drawn.psi3})
            records = _records(columns, writer.dtype)
            for _ in range(interactions_per_event):
                _interaction(writer, rng, records)
            interactions += interactions_per_event
            writer.particle_block(event, records)
            writer.end_block(event, impact_parameter=b)
            particles += len(records)
    if flow is not None and flow.has_truth:
        inputs = {
            key: getattr(flow, key)
            for key in (
                "v1_slope",
                "v1_y_max",
                "v2_slope",
                "pt_saturation",
                "v3",
                "v2_fluctuation",
                "nonflow_pairs",
            )
        }
        inputs["nuclear_radius"] = physics.nuclear_radius
        truth_path(path).write_text(json.dumps({"flow": inputs, "events": truth}) + "\n")
    return SampleInfo(os.fspath(path), events, particles, interactions, os.path.getsize(path))


def events_for_size(
    size: int, particles_per_event: int = 3000, quantities: Sequence[str] = STANDARD_QUANTITIES
) -> int:
    """About how many events make a file of `size` bytes (spectators included)."""
    record = record_dtype(quantities).itemsize
    spectators = 2 * Collision().mass_number * (1.0 - Collision().mean_overlap())
    return max(1, math.ceil(size / ((particles_per_event + spectators) * record + 30)))


def _records(columns: dict[str, np.ndarray], dtype: np.dtype) -> np.ndarray:
    records = np.empty(len(columns["pdg"]), dtype=dtype)
    assert dtype.names is not None
    for field in dtype.names:
        records[field] = columns[field.split("#")[0]]
    return records


def _interaction(writer: ParticleFileWriter, rng: np.random.Generator, records: np.ndarray) -> None:
    if len(records) == 0:
        writer.interaction_block(None, None)
        return
    n_out = int(rng.integers(1, 4))
    picks = rng.integers(0, len(records), size=2 + n_out)
    sigma = float(rng.uniform(5.0, 40.0))
    writer.interaction_block(
        records[picks[:2]],
        records[picks[2:]],
        rho=float(rng.uniform(0.05, 1.0)),
        sigma=sigma,
        sigma_p=sigma * float(rng.uniform(0.1, 1.0)),
        process=int(rng.choice(_PROCESS_TYPES)),
    )


def _event_columns(
    rng: np.random.Generator, physics: Collision, scale: float, flow: Flow | None = None
) -> tuple[dict[str, np.ndarray], float, EventFlow]:
    b = math.sqrt(rng.uniform(physics.b_min**2, physics.b_max**2))
    overlap = float(physics.overlap(b))
    nucleons = 2 * physics.mass_number
    participants = int(rng.binomial(nucleons, min(overlap, 1.0)))  # 1 + rounding at b = 0
    produced = _produced(rng, physics, int(rng.poisson(scale * overlap)), participants, overlap)
    spectators = _spectators(rng, physics, nucleons - participants, b)
    drawn = EventFlow()
    if flow is not None:  # drawn last: every other value is that of the event without flow
        drawn = _add_flow(rng, flow, produced, physics, b)
    columns = {key: np.concatenate([produced[key], spectators[key]]) for key in produced}
    _derived(columns)
    columns["id"] = np.arange(len(columns["pdg"]), dtype=np.int32)
    return columns, b, drawn


def _produced(
    rng: np.random.Generator, physics: Collision, n: int, participants: int, overlap: float
) -> dict[str, np.ndarray]:
    kind = rng.choice(len(_CODES), size=n, p=_WEIGHTS)
    mass = _MASS[kind]
    # Boltzmann in m_T at each rapidity, dN/(m_T dm_T) ~ m_T exp(-m_T/T): in k = m_T - m the
    # density (m + k)^2 exp(-k/T) is a mixture of Gamma(1), Gamma(2) and Gamma(3).
    slope = physics.temperature + mass * physics.mean_flow**2
    weights = np.stack([mass * mass * slope, 2 * mass * slope**2, 2 * slope**3])
    cumulative = np.cumsum(weights / weights.sum(axis=0), axis=0)
    u = rng.random(n)
    shape = 1.0 + (u > cumulative[0]) + (u > cumulative[1])
    mt = mass + rng.gamma(shape, slope)
    pt = np.sqrt(np.maximum(mt * mt - mass * mass, 0.0))
    rap = rng.uniform(-physics.y_plateau, physics.y_plateau, n) + rng.normal(0.0, physics.y_sigma, n)
    phi = rng.uniform(0.0, 2 * math.pi, n)

    # Freeze-out on a Bjorken-like hypersurface: proper time, space-time rapidity near y,
    # transverse positions inside the expanded overlap zone.
    tau = 5.0 + rng.exponential(3.0, n)
    eta_s = rap + rng.normal(0.0, 0.3, n)
    radius = (physics.nuclear_radius * math.sqrt(overlap) + 2.0) * np.sqrt(rng.random(n))
    psi = rng.uniform(0.0, 2 * math.pi, n)
    t = tau * np.cosh(eta_s)

    process = rng.choice(_PROCESS_TYPES, size=n, p=_PROCESS_WEIGHTS)
    decayed = process == 5
    return {
        "t": t,
        "x": radius * np.cos(psi),
        "y": radius * np.sin(psi),
        "z": tau * np.sinh(eta_s),
        "mass": mass,
        "px": pt * np.cos(phi),
        "py": pt * np.sin(phi),
        "pz": mt * np.sinh(rap),
        "pdg": _CODES[kind],
        "charge": _CHARGE[kind],
        "ncoll": (1 + rng.poisson(1.5, n)).astype(np.int32),
        "form_time": t * rng.uniform(0.0, 0.2, n),
        "xsecfac": np.where(rng.random(n) < 0.03, 0.5, 1.0),
        "proc_id_origin": rng.integers(1, 40 * max(participants, 1) + 2, n, dtype=np.int32),
        "proc_type_origin": process,
        "time_last_coll": t * rng.uniform(0.5, 1.0, n),
        "pdg_mother1": np.where(decayed, _PARENT[kind], 0).astype(np.int32),
        "pdg_mother2": np.zeros(n, dtype=np.int32),
        "baryon_number": _BARYON[kind],
        "strangeness": _STRANGENESS[kind],
        "perturbative_weight": np.ones(n),
    }


def _add_flow(
    rng: np.random.Generator, flow: Flow, produced: dict[str, np.ndarray], physics: Collision, b: float
) -> EventFlow:
    """Turns the produced particles' transverse momenta to azimuths drawn with flow; returns
    what the event drew (nothing more is drawn without v3, fluctuations or pairs, so that such
    samples stay as they were)."""
    px, py, pz = produced["px"], produced["py"], produced["pz"]
    pt = np.hypot(px, py)
    mt = np.sqrt(produced["mass"] ** 2 + pt * pt)
    rapidity = np.arcsinh(pz / mt)
    drawn = EventFlow()
    if flow.v2_fluctuation or flow.v3:
        factor = rng.normal(1.0, flow.v2_fluctuation) if flow.v2_fluctuation else 1.0
        drawn = EventFlow(float(np.clip(factor, 0.0, Flow.MAX_FACTOR)), float(rng.uniform(0, 2 * math.pi)))
    phi = flow.azimuths(rng, rapidity, pt, b, physics.nuclear_radius, drawn)
    if flow.nonflow_pairs:
        # Pairs: the second of each takes the first's azimuth and rapidity, slightly spread.
        n = len(pt)
        order = rng.permutation(n)[: 2 * int(flow.nonflow_pairs * n / 2)]
        first, second = order[0::2], order[1::2]
        phi[second] = phi[first] + rng.normal(0.0, 0.05, len(second))
        rapidity = rapidity.copy()
        rapidity[second] = rapidity[first] + rng.normal(0.0, 0.05, len(second))
        produced["pz"] = mt * np.sinh(rapidity)
    produced["px"] = pt * np.cos(phi)
    produced["py"] = pt * np.sin(phi)
    return drawn


def _spectators(rng: np.random.Generator, physics: Collision, n: int, b: float) -> dict[str, np.ndarray]:
    # The projectile's spectators fly to +z and sit at x = +b/2, the target's the other way.
    side = np.where(rng.random(n) < 0.5, 1.0, -1.0)
    proton = rng.random(n) < physics.proton_number / physics.mass_number
    mass = np.where(proton, SPECIES[2212].mass, SPECIES[2112].mass)
    fermi = physics.fermi_momentum
    beam = physics.beam_momentum
    radius = physics.nuclear_radius * np.sqrt(rng.random(n))
    psi = rng.uniform(0.0, 2 * math.pi, n)
    t = np.full(n, 20.0)
    beta = beam / math.hypot(beam, NUCLEON_MASS)
    ints = np.zeros(n, dtype=np.int32)
    return {
        "t": t,
        "x": side * b / 2 + radius * np.cos(psi),
        "y": radius * np.sin(psi),
        "z": side * beta * (t - rng.uniform(0.0, 1.0, n)),
        "mass": mass,
        "px": rng.normal(0.0, fermi, n),
        "py": rng.normal(0.0, fermi, n),
        "pz": side * (beam + rng.normal(0.0, fermi, n)),
        "pdg": np.where(proton, 2212, 2112).astype(np.int32),
        "charge": proton.astype(np.int32),
        "ncoll": ints,
        "form_time": np.zeros(n),
        "xsecfac": np.ones(n),
        "proc_id_origin": ints,
        "proc_type_origin": ints,
        "time_last_coll": np.zeros(n),
        "pdg_mother1": ints,
        "pdg_mother2": ints,
        "baryon_number": np.ones(n, dtype=np.int32),
        "strangeness": ints,
        "perturbative_weight": np.ones(n),
    }


def _derived(c: dict[str, np.ndarray]) -> None:
    """Quantities that follow from the others, computed once for all particles."""
    pt2 = c["px"] ** 2 + c["py"] ** 2
    p = np.sqrt(pt2 + c["pz"] ** 2)
    c["p0"] = np.sqrt(c["mass"] ** 2 + p * p)
    c["mt"] = np.sqrt(c["mass"] ** 2 + pt2)
    with np.errstate(divide="ignore", invalid="ignore"):
        rap = 0.5 * np.log((c["p0"] + c["pz"]) / (c["p0"] - c["pz"]))
        c["eta"] = 0.5 * np.log((p + c["pz"]) / (p - c["pz"]))
        c["eta_s"] = 0.5 * np.log((c["t"] + c["z"]) / (c["t"] - c["z"]))
    c["Rap"] = rap
    c["y_rap"] = rap
    c["tau"] = np.sqrt(np.maximum(c["t"] ** 2 - c["z"] ** 2, 0.0))
