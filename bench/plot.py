"""Throughput against file size, from the results file that run.py writes.

python bench/plot.py [bench/results/full.json] [bench/throughput.png]
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

BENCH_DIR = Path(__file__).resolve().parent
STYLES = {
    "raw readinto": ("k", "--", "raw readinto (limit)"),
    "decode only": ("tab:blue", "-", "decode only (native)"),
    "bulk+centrality native": ("tab:green", "-", "bulk + centrality, native"),
    "bulk+centrality numpy": ("tab:red", "-", "bulk + centrality, NumPy"),
}


def draw(results: Path, out: Path) -> Path:
    report = json.loads(results.read_text())
    curve = sorted(report["curve"], key=lambda p: p["size"])
    sizes = [p["size"] / 1e6 for p in curve]
    fig, ax = plt.subplots(figsize=(7, 4.2), dpi=110)
    for name, (colour, line, label) in STYLES.items():
        ax.plot(sizes, [p[name] / 1e9 for p in curve], line, color=colour, marker="o", label=label)
    ax.set_xscale("log")
    ax.set_xlabel("file size (MB)")
    ax.set_ylabel("throughput (GB/s of file)")
    kind = "quick" if report["quick"] else "full"
    ax.set_title(f"Throughput against file size ({kind} run, warm page cache, medians)")
    ax.set_ylim(bottom=0)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="best", fontsize=8)
    fig.tight_layout()
    fig.savefig(out)
    plt.close(fig)
    return out


if __name__ == "__main__":
    src = Path(sys.argv[1]) if len(sys.argv) > 1 else BENCH_DIR / "results" / "full.json"
    dst = Path(sys.argv[2]) if len(sys.argv) > 2 else BENCH_DIR / "throughput.png"
    print(draw(src, dst))
