"""The mean transverse momentum of all particles, written both ways, for `bench/columns.py`."""

from __future__ import annotations

from typing import Any

import numpy as np


class ColumnarMeanPt:
    """As a columnar analysis: one NumPy expression per chunk of columns."""

    fields = ("px", "py")

    def process(self, chunk: Any) -> dict[str, Any]:
        pt = np.hypot(chunk["px"], chunk["py"])
        return {"n": int(pt.size), "sum_pt": float(pt.sum())}


class AccessorMeanPt:
    """As a block-wise Python analysis: the two fields gathered from every particle block."""

    def __init__(self) -> None:
        self.n = 0
        self.sum_pt = 0.0

    def on_particle_block(self, block: Any, accessor: Any, opts: dict[str, Any]) -> None:
        accessor.set_resolved_fields(["px", "py"])
        (_, px), (_, py) = accessor.gather_block_arrays(block)
        pt = np.hypot(px, py)
        self.n += int(pt.size)
        self.sum_pt += float(pt.sum())

    def on_interaction_block(self, block: Any, accessor: Any, opts: dict[str, Any]) -> None:
        pass

    def on_end_block(self, block: Any, accessor: Any, opts: dict[str, Any]) -> None:
        pass

    def to_state_dict(self) -> dict[str, Any]:
        return {"n": self.n, "sum_pt": self.sum_pt}
