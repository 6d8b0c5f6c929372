"""``vetch demo``: the built-in sample from generation to plots, in a few printed steps."""

from __future__ import annotations

import tempfile
from pathlib import Path

import numpy as np

import _vetch

from ._report import save_run
from ._run import run
from .generator import generate
from .quantities import STANDARD_QUANTITIES

MOMENTA = ["p0", "px", "py", "pz"]


class PrintingAccessor(_vetch.Accessor):
    """Prints every block; shows the momenta of the first particles of the first blocks."""

    def __init__(self, shown_blocks: int = 3, shown_particles: int = 4, max_lines: int = 16) -> None:
        super().__init__()
        self.shown_blocks = shown_blocks
        self.shown_particles = shown_particles
        self.max_lines = max_lines
        self.blocks = 0

    def on_particle_block(self, block: _vetch.ParticleBlock) -> None:
        columns = dict(self.gather_block_arrays(block))
        count = len(next(iter(columns.values()))) if columns else 0
        self._line("particle", f"event {block.event_number}, {count} particles")
        if self.shown_blocks > 0 and self.blocks <= self.max_lines:
            self.shown_blocks -= 1
            for name in MOMENTA:
                values = np.array2string(
                    columns[name][: self.shown_particles], precision=4, suppress_small=True
                )
                print(f"      {name:>3} = {values}  (first {self.shown_particles}, GeV)")

    def on_interaction_block(self, block: _vetch.InteractionBlock) -> None:
        self._line(
            "interaction",
            f"{max(block.n_in, 0)} in, {max(block.n_out, 0)} out, process {block.process}, "
            f"sigma {block.sigma:.1f} mb",
        )

    def on_end_block(self, block: _vetch.EndBlock) -> None:
        self._line("end", f"event {block.event_number}, impact parameter {block.impact_parameter:.2f} fm")

    def _line(self, kind: str, text: str) -> None:
        self.blocks += 1
        if self.blocks <= self.max_lines:
            print(f"  {self.blocks:3d}  {kind:<11} {text}")

    def summary(self) -> str:
        hidden = self.blocks - self.max_lines
        return f"  ... and {hidden} more blocks" if hidden > 0 else ""


def demo(outdir: str | Path | None = None, *, events: int = 20, particles_per_event: int = 3000) -> Path:
    """Generate two sample files, print the first block by block, analyse both and plot."""
    out = Path(outdir) if outdir is not None else Path(tempfile.mkdtemp(prefix="vetch-demo-"))
    out.mkdir(parents=True, exist_ok=True)
    quantities = list(STANDARD_QUANTITIES)

    first_half = (events + 1) // 2
    parts = [(out / "sample-1.bin", first_half, 0), (out / "sample-2.bin", events - first_half, first_half)]
    parts = [part for part in parts if part[1] > 0]
    print(f"1. Generating the built-in sample: Pb+Pb events with {particles_per_event} particles on average")
    for path, count, first in parts:
        info = generate(
            path,
            count,
            seed=2024,
            particles_per_event=particles_per_event,
            first_event=first,
            interactions_per_event=2,
        )
        print(
            f"   {info.path}: events {first} to {first + count - 1}, {info.particles} particles, "
            f"{info.interactions} interactions, {info.size / 2**20:.1f} MiB"
        )

    sample = str(parts[0][0])
    print(f"\n2. Reading {sample} with a Python accessor (kind and size of every block):")
    accessor = PrintingAccessor()
    reader = _vetch.BinaryReader(sample, quantities, accessor)
    accessor.set_resolved_fields(MOMENTA)
    reader.read()
    if accessor.summary():
        print(accessor.summary())

    files = [str(path) for path, _, _ in parts]
    print(
        f"\n3. Analysing {len(files)} files on {len(files)} threads with 'bulk' and 'centrality', "
        "merging, finalizing"
    )
    result = run(files, quantities, ["bulk", "centrality"], jobs=len(files), progress=False)
    report = save_run(result, out / "results", quantities=quantities, analyses=["bulk", "centrality"])
    groups = report.summary["groups"]["all"]
    centrality = groups["centrality"]
    charged, spectators, density = (
        centrality[key] for key in ("mean_n_charged", "spectators_per_event", "dNch/deta")
    )
    print(
        f"   {centrality['n_events']} events: mean charged multiplicity "
        f"{charged['value']:.1f} ± {charged['uncertainty']:.1f}, "
        f"dNch/deta at midrapidity {density['value']:.1f} ± {density['uncertainty']:.1f}, "
        f"spectators per event {spectators['value']:.1f} ± {spectators['uncertainty']:.1f}"
    )
    species = sorted(groups["bulk"]["species"].values(), key=lambda s: -s["dN/dy"]["value"])[:6]
    print(
        f"   dN/dy at midrapidity ({groups['bulk']['ranges']['dN/dy'].split(' (')[0]}): "
        + ", ".join(
            f"{s['name']} {s['dN/dy']['value']:.1f} ± {s['dN/dy']['uncertainty']:.1f}" for s in species
        )
    )
    for note in report.notes:
        print(f"   {note}")

    print(f"\nOutputs in {out}:")
    for path in report.files:
        print(f"   {path}")
    return out
