"""A fixed order for reading and merging, so that the same files give bit-identical states.

Floating-point sums depend on the order of their terms. The files of a run are therefore cut
into chunks that depend on the file list alone (consecutive files of one group, up to
CHUNK_FILES files or CHUNK_BYTES, and no more files than make MIN_CHUNKS chunks, so that
a short list still spreads over many workers), each chunk is read in file order by one set of analyses,
and the chunk states are merged in a tree fixed by chunk position: node (level, k) merges
nodes (level - 1, k * fan_in) ... in that order. Workers merge the complete nodes of their
own batches, the caller the rest; where a merge happens and in which order results arrive
changes nothing.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

#: A chunk ends after this many files, or once it holds this many bytes: a chunk costs a
#: state and a merge (milliseconds for the built-in analyses and their spreads), which its
#: reading should outweigh many times; and a run of few files still makes up to MIN_CHUNKS
#: chunks, for that many threads or workers.
CHUNK_FILES = 256
CHUNK_BYTES = 64 * 2**20
MIN_CHUNKS = 8

#: States of one merge-tree node: {group: {analysis name: state}}.
Value = dict[str, dict[str, Any]]


def plan_chunks(groups: Sequence[str], sizes: Sequence[int]) -> list[list[int]]:
    """The file indices of each chunk: consecutive files of one group."""
    per_chunk = min(CHUNK_FILES, max(1, -(-len(sizes) // MIN_CHUNKS)))
    chunks: list[list[int]] = []
    chunk: list[int] = []
    filled = 0
    for index, (group, size) in enumerate(zip(groups, sizes, strict=True)):
        if chunk and (groups[chunk[0]] != group or len(chunk) >= per_chunk or filled >= CHUNK_BYTES):
            chunks.append(chunk)
            chunk, filled = [], 0
        chunk.append(index)
        filled += size
    if chunk:
        chunks.append(chunk)
    return chunks


class MergeTree:
    """Merges chunk states in the tree fixed by chunk position, whatever order they come in.

    `count` is the number of chunks of the whole run. `add` takes a node (a chunk at level 0,
    or a node merged elsewhere); a node whose siblings are all there is merged with them into
    its parent. A chunk that gave no state is added as ``{}``.
    """

    def __init__(self, count: int, fan_in: int, merge: Callable[[str, list[Any]], Any]) -> None:
        self._count = max(count, 1)
        self._fan_in = max(fan_in, 2)
        self._merge = merge
        self._nodes: dict[tuple[int, int], Value] = {}

    def add(self, level: int, index: int, value: Value) -> None:
        while True:
            self._nodes[(level, index)] = value
            width = self._width(level)
            if width == 1:
                return  # the root
            parent = index // self._fan_in
            keys = [(level, i) for i in range(parent * self._fan_in, min((parent + 1) * self._fan_in, width))]
            if any(key not in self._nodes for key in keys):
                return
            value = self._merged([self._nodes.pop(key) for key in keys])
            level, index = level + 1, parent

    def nodes(self) -> list[tuple[int, int, Value]]:
        """The nodes not yet merged into a parent (for a worker: what it sends back)."""
        return [(level, index, value) for (level, index), value in sorted(self._nodes.items())]

    def result(self) -> Value:
        """The root; when chunks are missing (files not read), what there is, by position."""
        ordered = sorted(self._nodes.items(), key=lambda item: item[0][1] * self._fan_in ** item[0][0])
        values = [value for _, value in ordered]
        return values[0] if len(values) == 1 else self._merged(values)

    def _width(self, level: int) -> int:
        span: int = self._fan_in**level
        return -(-self._count // span)

    def _merged(self, values: list[Value]) -> Value:
        groups: dict[str, dict[str, list[Any]]] = {}
        for value in values:
            for group, states in value.items():
                slots = groups.setdefault(group, {})
                for name, state in states.items():
                    slots.setdefault(name, []).append(state)
        return {
            group: {
                name: states[0] if len(states) == 1 else self._merge(name, states)
                for name, states in slots.items()
            }
            for group, slots in groups.items()
        }
