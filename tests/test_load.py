"""Leaks and load: thousands of read cycles keep memory and reference counts
flat, and readers on several threads at once give what sequential reads give."""

from __future__ import annotations

import json
import os
import threading
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from conftest import particles, run_python, write_file

import _vetch

Q = ["t", "pdg", "x", "p0", "px", "py", "pz", "ncoll", "charge"]
SANITIZED = bool(os.environ.get("VETCH_SANITIZED"))


def events_file(tmp_path: Path, name: str, n_events: int, seed: int) -> str:
    rng = np.random.default_rng(seed)
    blocks: list[Any] = []
    for k in range(n_events):
        n = int(rng.integers(20, 60))
        cols = particles(Q, n)
        cols.update(
            pdg=rng.choice([211, -211, 2212, 2112, 321], n).astype(np.int32),
            px=rng.normal(0, 0.5, n), py=rng.normal(0, 0.5, n), pz=rng.normal(0, 1.0, n),
            ncoll=rng.integers(0, 3, n).astype(np.int32), charge=rng.integers(-1, 2, n).astype(np.int32),
        )  # fmt: skip
        cols["p0"] = np.sqrt(cols["px"] ** 2 + cols["py"] ** 2 + cols["pz"] ** 2 + 0.02)
        blocks += [("p", k, cols), ("i", particles(Q, 2), particles(Q, 3)), ("f", k, 1.5)]
    return write_file(tmp_path, Q, *blocks, name=name)


# One read cycle with every kind of consumer, shared by the soak child and the
# thread test: a Python accessor that gathers, and a dispatcher with both
# built-in analyses and a Python analysis that gathers too.
CYCLE = """
import _vetch
import numpy as np

class Gatherer(_vetch.Accessor):
    def __init__(self):
        super().__init__()
        self.total = 0.0
    def on_particle_block(self, block):
        self.total += sum(float(np.sum(a)) for _, a in self.gather_block_arrays(block))
    def on_interaction_block(self, block):
        self.total += sum(len(a) for _, a in self.gather_incoming_arrays(block))
        self.total += sum(len(a) for _, a in self.gather_outgoing_arrays(block))

class Summing:
    def __init__(self):
        self.sum = 0.0
    def on_particle_block(self, block, accessor, opts):
        self.sum += float(np.sum(dict(accessor.gather_block_arrays(block))["px"]))
    def on_interaction_block(self, block, accessor, opts):
        pass
    def on_end_block(self, block, accessor, opts):
        opts["ends"] = opts.get("ends", 0) + 1
    def to_state_dict(self):
        return {"sum": self.sum}

def cycle(path, quantities):
    gatherer = Gatherer()
    _vetch.BinaryReader(path, quantities, gatherer).read()
    dispatcher = _vetch.DispatchingAccessor()
    analyses = [_vetch.create_analysis(name) for name in ("bulk", "centrality", "load_summing")]
    for analysis in analyses:
        dispatcher.register_analysis(analysis)
    _vetch.BinaryReader(path, quantities, dispatcher).read()
    states = [analysis.to_state_dict() for analysis in analyses]
    for analysis, state in zip(analyses, states):
        analysis.finalize({"g": {analysis_name(state): state}})
    return gatherer.total, states

def analysis_name(state):
    return "bulk" if "spectra" in state else "centrality" if "dNch_deta" in state else "load_summing"
"""


SOAK = (
    CYCLE
    + """
import gc, json, sys

def rss_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4

opts = {}
_vetch.register_python_analysis("load_summing", Summing, opts)
path, quantities, cycles = sys.argv[1], sys.argv[2].split(","), int(sys.argv[3])
watched = {"opts": opts, "Summing": Summing, "Gatherer": Gatherer, "path": path}
refs, rss, objects = [], [], []
for k in range(cycles):
    cycle(path, quantities)
    if k % (cycles // 4) == cycles // 4 - 1:
        gc.collect()
        rss.append(rss_kib())
        objects.append(len(gc.get_objects()))
        refs.append({name: sys.getrefcount(obj) for name, obj in watched.items()})
print(json.dumps({"rss": rss, "objects": objects, "refs": refs, "ends": opts["ends"]}))
"""
)


@pytest.fixture(scope="module")
def soak(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    path = events_file(tmp_path_factory.mktemp("soak"), "soak.bin", 4, seed=1)
    cycles = 400 if SANITIZED else 2000
    result = run_python(SOAK, path, ",".join(Q), str(cycles))
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["ends"] == 4 * cycles
    return report


@pytest.mark.slow
def test_read_cycles_keep_reference_counts_and_objects_flat(soak: dict[str, Any]) -> None:
    # Quarter marks 2 to 4: anything that leaks one reference or one object per
    # cycle would grow by hundreds between them.
    refs = soak["refs"]
    assert refs[1] == refs[2] == refs[3], refs
    objects = soak["objects"]
    assert max(objects[1:]) - min(objects[1:]) < 50, objects


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="ASan's shadow memory and quarantine make RSS meaningless")
def test_read_cycles_keep_resident_memory_flat(soak: dict[str, Any]) -> None:
    # 1500 cycles lie between the 2nd and the last quarter mark; each makes
    # dozens of arrays, blocks and analyses, so a leak of any of them per cycle
    # would show as megabytes.
    rss = soak["rss"]
    assert rss[3] - rss[1] < 4096, f"RSS grew from {rss[1]} KiB to {rss[3]} KiB"


def cycle_namespace() -> dict[str, Any]:
    namespace: dict[str, Any] = {}
    exec(CYCLE, namespace)
    if "load_summing" not in _vetch.list_analyses():
        _vetch.register_python_analysis("load_summing", namespace["Summing"], {})
    return namespace


def comparable(value: Any) -> Any:
    if isinstance(value, dict):
        return {k: comparable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [comparable(v) for v in value]
    if isinstance(value, np.ndarray):
        return value.tolist()
    return value


@pytest.mark.slow
def test_readers_on_several_threads_match_sequential_reads(tmp_path: Path) -> None:
    namespace = cycle_namespace()
    _vetch.register_python_analysis("load_summing", namespace["Summing"], {})
    paths = [events_file(tmp_path, f"t{k}.bin", 6, seed=10 + k) for k in range(4)]
    sequential = [comparable(namespace["cycle"](path, Q)) for path in paths]
    rounds = 3 if SANITIZED else 10
    barrier = threading.Barrier(len(paths))
    results: dict[int, list[Any]] = {}
    errors: list[BaseException] = []

    def worker(k: int) -> None:
        try:
            barrier.wait()
            results[k] = [comparable(namespace["cycle"](paths[k], Q)) for _ in range(rounds)]
        except BaseException as exc:
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(len(paths))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    for k, path_results in results.items():
        assert path_results == [sequential[k]] * rounds
    # Distinct files give distinct results, so a mix-up between threads shows.
    assert len({json.dumps(r, sort_keys=True, default=str) for r in sequential}) == len(paths)
