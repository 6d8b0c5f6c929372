"""Python analyses to start from.

``vetch analyze ... -a vetch.examples:ChargedMultiplicity`` is block-wise: it histograms
the number of charged particles per event and sums the transverse momentum of charged
particles. Its state is plain numbers, lists and edges, so the generic merge rule of
`vetch.merge` combines partial runs; `finalize` adds the mean multiplicity and mean pT.

``vetch analyze ... -a species=vetch.examples:SpeciesMeanPt`` is columnar (see
`vetch.columnar`): it gets chunks of particles as NumPy columns and sums, per species, the
particles and their transverse momenta; `finalize` adds the mean pT and the multiplicity per
event of each species.
"""

from __future__ import annotations

from typing import Any, ClassVar

import numpy as np

#: Marks the states of this analysis, whatever name it was registered under.
KIND = "charged-multiplicity"


class ChargedMultiplicity:
    multiplicity_edges: ClassVar[list[float]] = [float(edge) for edge in np.linspace(0.0, 6000.0, 61)]

    def __init__(self) -> None:
        self.counts = np.zeros(len(self.multiplicity_edges) - 1, dtype=np.int64)
        self.n_events = 0
        self.n_charged = 0
        self.sum_pt = 0.0

    def on_particle_block(self, block: Any, accessor: Any, opts: dict[str, Any]) -> None:
        # The accessor is a fresh copy per call: pick the fields to gather every time.
        accessor.set_resolved_fields(["charge", "px", "py"])
        columns = dict(accessor.gather_block_arrays(block))
        charged = columns["charge"] != 0
        n = int(np.count_nonzero(charged))
        self.n_events += 1
        self.n_charged += n
        self.sum_pt += float(np.hypot(columns["px"][charged], columns["py"][charged]).sum())
        self.counts += np.histogram([n], bins=self.multiplicity_edges)[0]

    def on_interaction_block(self, block: Any, accessor: Any, opts: dict[str, Any]) -> None:
        pass

    def on_end_block(self, block: Any, accessor: Any, opts: dict[str, Any]) -> None:
        pass

    def to_state_dict(self) -> dict[str, Any]:
        return {
            "kind": KIND,
            "n_events": self.n_events,
            "n_charged": self.n_charged,
            "sum_pt": self.sum_pt,
            "multiplicity_edges": list(self.multiplicity_edges),
            "counts": self.counts.tolist(),
        }

    def finalize(self, results: dict[str, Any]) -> None:
        for group in results.values():
            for state in group.values():
                if isinstance(state, dict) and state.get("kind") == KIND and state["n_events"]:
                    state["mean_n_charged"] = state["n_charged"] / state["n_events"]
                    state["mean_pt"] = state["sum_pt"] / state["n_charged"] if state["n_charged"] else 0.0


SPECIES_KIND = "species-mean-pt"


class SpeciesMeanPt:
    """Mean transverse momentum and multiplicity per species, from chunks of columns."""

    library = "np"
    fields = ("px", "py", "pdg")

    def process(self, chunk: Any) -> dict[str, Any]:
        species, which = np.unique(chunk["pdg"], return_inverse=True)
        counts = np.bincount(which, minlength=len(species))
        sum_pt = np.bincount(which, weights=np.hypot(chunk["px"], chunk["py"]), minlength=len(species))
        return {
            "kind": SPECIES_KIND,
            "n_events": len(chunk.events),
            "species": {
                int(code): {"count": int(n), "sum_pt": float(s)}
                for code, n, s in zip(species, counts, sum_pt, strict=True)
            },
        }

    def finalize(self, results: dict[str, Any]) -> None:
        for group in results.values():
            for state in group.values():
                if isinstance(state, dict) and state.get("kind") == SPECIES_KIND:
                    for entry in state["species"].values():
                        entry["mean_pt"] = entry["sum_pt"] / entry["count"]
                        entry["per_event"] = entry["count"] / state["n_events"] if state["n_events"] else 0.0
