"""Coverage of the uncertainties: pulls of every kind of figure over independent samples.

    python bench/coverage.py [--seeds 20] [--events 300] [--particles 1000]
                             [--fluctuation-seeds 12] [--fluctuation-events 20000] [--only fluctuations]

Each seed is one minimum-bias sample with flow. Per kind of figure the script prints the number
of pulls, their rms width (1 when the errors are right), the largest |pull| and how many lie
beyond 4 sigma. Truth is the generator's input where it is known (flow: per particle its input
v1 or v2, averaged as each estimator averages, for c2{4} and v2{4} from two and three subevents
too), else the weighted mean over all samples (yields,
spectra, mean pT, inverse slopes), whose own share of each pull is taken out. It also prints
the ratio of each quoted per-event uncertainty to the event-by-event standard error computed
here from the particles.

Fluctuations: samples at a fixed impact parameter, where each of the four numbers is a
difference of independent Poisson numbers whose means the generator knows
(`Collision.skellam_cumulants`); per kind (pooled, cbwc) and figure (C1 ... C6, the ratios)
the pulls of all four numbers, their rms width and 68 % half-width (the |pull| that 68 % stay
below: 1 for a Gaussian, less moved by a few far pulls), mean, largest |pull| and how many lie
beyond 4 sigma.
"""

from __future__ import annotations

import argparse
import math
import tempfile
from collections import defaultdict
from pathlib import Path
from typing import Any

import numpy as np

import vetch
from vetch.generator import Collision, Flow, generate

Q = list(vetch.STANDARD_QUANTITIES)
COLLISION = Collision.minimum_bias()
FLOW = Flow()
SPECIES = (211, -211, 321, 2212)


def particles(path: Path) -> dict[str, np.ndarray]:
    a = vetch.arrays(path, Q, ["p0", "px", "py", "pz", "pdg", "charge", "ncoll"])
    n = len(a["block_n_particles"])
    event = np.repeat(np.arange(n), a["block_n_particles"])
    pt = np.hypot(a["px"], a["py"])
    return {
        **a,
        "n": n,
        "event": event,
        "b": a["end_impact_parameter"][a["block_end_index"]][event],
        "pt": pt,
        "eta": np.arctanh(a["pz"] / np.sqrt(pt**2 + a["pz"] ** 2)),
        "y": 0.5 * np.log((a["p0"] + a["pz"]) / (a["p0"] - a["pz"])),
        "produced": a["ncoll"] > 0,
    }


def power_sums(event: np.ndarray, v: np.ndarray, n: int) -> list[np.ndarray]:
    return [np.bincount(event, weights=v**k, minlength=n) for k in range(5)]


def reference_truth(p: dict[str, Any]) -> tuple[float, float, np.ndarray, np.ndarray]:
    """c2{2}, c2{4} of the input v2 of the reference particles, and per pT bin of charged
    particles in |eta| < 1 the input <v2 v2_ref> (for v2'{2})."""
    charged = (p["charge"] != 0) & p["produced"] & (np.abs(p["eta"]) < 1)
    ref = charged & (p["pt"] >= 0.2) & (p["pt"] < 3.0)
    v = FLOW.v2(p["pt"], p["b"], COLLISION.nuclear_radius)
    m, s1, s2, s3, s4 = power_sums(p["event"][ref], v[ref], p["n"])
    pairs = m * (m - 1)
    quads = m * (m - 1) * (m - 2) * (m - 3)
    two = np.sum(s1**2 - s2) / pairs.sum()
    four = np.sum(s1**4 - 6 * s1**2 * s2 + 3 * s2**2 + 8 * s1 * s3 - 6 * s4) / quads.sum()
    edges = np.linspace(0, 3, 16)
    bins = np.digitize(p["pt"], edges) - 1
    poi = charged & (bins >= 0) & (bins < 15)
    # Per bin: sum over events of v_poi (S_ref - v_poi if the poi is a reference particle).
    s_ref = s1[p["event"]]
    own = np.where(ref, v, 0.0)
    pair_sum = np.bincount(bins[poi], weights=(v * (s_ref - own))[poi], minlength=15)
    pair_count = np.bincount(bins[poi], weights=(m[p["event"]] - ref)[poi], minlength=15)
    with np.errstate(invalid="ignore", divide="ignore"):
        return two, four - 2 * two * two, pair_sum / pair_count, edges


def subevent_truth(p: dict[str, Any], meta: dict[str, Any]) -> dict[str, float]:
    """c2{4} of the input v2 from two and from three subevents, with the windows of `meta`
    (the flow state's "measured" settings), averaged as the analysis averages."""
    ref = (p["charge"] != 0) & p["produced"] & (p["pt"] >= 0.2) & (p["pt"] < 3.0)
    v = FLOW.v2(p["pt"], p["b"], COLLISION.nuclear_radius)
    reach, half_gap = meta["subevent_eta_max"], meta["gap"] / 2
    middle, outer = meta["middle_eta"], meta["middle_eta"] + meta["middle_gap"]

    def sums(low: float, high: float, closed: bool = False) -> list[np.ndarray]:
        inside = ref & (p["eta"] >= low) & ((p["eta"] <= high) if closed else (p["eta"] < high))
        return power_sums(p["event"][inside], v[inside], p["n"])[:3]

    (ma, a1, a2), (mb, b1, b2) = sums(-reach, -half_gap, True), sums(half_gap, reach)
    use = (ma >= 2) & (mb >= 2)
    four = np.sum(((a1**2 - a2) * (b1**2 - b2))[use]) / np.sum((ma * (ma - 1) * mb * (mb - 1))[use])
    two = np.sum((a1 * b1)[use]) / np.sum((ma * mb)[use])
    truth = {"4,2-sub": float(four - 2 * two**2)}
    (ma, a1, _), (mb, b1, b2), (mc, c1, _) = (
        sums(-reach, -outer, True),
        sums(-middle, middle),
        sums(outer, reach),
    )
    use = (ma >= 1) & (mb >= 2) & (mc >= 1)
    four = np.sum(((b1**2 - b2) * a1 * c1)[use]) / np.sum((mb * (mb - 1) * ma * mc)[use])
    two_ba = np.sum((b1 * a1)[use]) / np.sum((mb * ma)[use])
    two_bc = np.sum((b1 * c1)[use]) / np.sum((mb * mc)[use])
    truth["4,3-sub"] = float(four - 2 * two_ba * two_bc)
    return truth


def binned_truth(p: dict[str, Any], select: np.ndarray, values: np.ndarray, x: np.ndarray, edges: np.ndarray):
    bins = np.digitize(x, edges) - 1
    keep = select & (bins >= 0) & (bins < len(edges) - 1)
    total = np.bincount(bins[keep], weights=values[keep], minlength=len(edges) - 1)
    count = np.bincount(bins[keep], minlength=len(edges) - 1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return total / count


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--events", type=int, default=300)
    parser.add_argument("--particles", type=int, default=1000)
    parser.add_argument("--fluctuation-seeds", type=int, default=12)
    parser.add_argument("--fluctuation-events", type=int, default=20000)
    parser.add_argument("--fluctuation-particles", type=int, default=400)
    parser.add_argument("--only", choices=("flow", "fluctuations"))
    args = parser.parse_args()
    if args.only != "flow":
        fluctuation_coverage(args.fluctuation_seeds, args.fluctuation_events, args.fluctuation_particles)
    if args.only != "fluctuations":
        flow_coverage(args)


def fluctuation_coverage(seeds: int, events: int, particles: int) -> None:
    collision = Collision(b_min=4.0, b_max=4.0)
    orders = ("C1", "C2", "C3", "C4", "C5", "C6")
    pulls: dict[str, list[float]] = defaultdict(list)
    with tempfile.TemporaryDirectory() as folder:
        for seed in range(seeds):
            path = Path(folder) / f"f{seed}.bin"
            generate(path, events, seed=1000 + seed, particles_per_event=particles, collision=collision)
            run = vetch.run([path], Q, ["fluctuations"], progress=False)
            path.unlink()
            final = vetch.finalize(run)["all"]["classes"]["classes"]["all"]["fluctuations"]
            for quantity, entry in final["quantities"].items():
                truth = dict(zip(orders, collision.skellam_cumulants(quantity, particles), strict=True))
                for kind in ("pooled", "cbwc"):
                    for figure, measured in entry[kind].items():
                        top, _, bottom = figure.partition("/")
                        expected = truth[top] / truth[bottom] if bottom else truth[top]
                        pulls[f"{kind} {figure}"].append((measured["value"] - expected) / measured["error"])
    print(
        f"fluctuations: {seeds} samples of {events} events at b = 4 fm, {particles} particles per event;"
        " pulls of net-proton, proton, net-charge, net-kaon against the generator's Skellam truth"
    )
    print(f"{'figure':<16} {'pulls':>6} {'width':>6} {'68%':>6} {'mean':>6} {'max|p|':>7} {'>4σ':>4}")
    for name, values in pulls.items():
        p = np.array(values)
        print(
            f"{name:<16} {p.size:>6} {math.sqrt(np.mean(p**2)):>6.2f} {np.quantile(np.abs(p), 0.6827):>6.2f}"
            f" {p.mean():>6.2f} {np.abs(p).max():>7.2f} {int(np.sum(np.abs(p) > 4)):>4}"
        )
    print()


def flow_coverage(args: argparse.Namespace) -> None:
    truth_pulls: dict[str, list[float]] = defaultdict(list)
    pooled: dict[str, list[tuple[np.ndarray, np.ndarray]]] = defaultdict(list)
    ratios: dict[str, list[float]] = defaultdict(list)
    with tempfile.TemporaryDirectory() as folder:
        for seed in range(args.seeds):
            path = Path(folder) / f"s{seed}.bin"
            generate(
                path,
                args.events,
                seed=seed,
                particles_per_event=args.particles,
                collision=COLLISION,
                flow=FLOW,
            )
            p = particles(path)
            run = vetch.run([path], Q, ["bulk", "centrality", "flow", "spectra"], progress=False)
            states = run["all"]
            summary = {n: vetch._report.summarize(n, states[n], states) for n in ("bulk", "centrality")}
            final = vetch.finalize(run)["all"]["classes"]["classes"]["all"]
            # Quoted per-event uncertainties against the event-by-event standard error.
            charged = np.bincount(p["event"], weights=p["charge"] != 0, minlength=p["n"])
            ratios["mean N_ch"].append(
                summary["centrality"]["mean_n_charged"]["uncertainty"]
                / (charged.std(ddof=1) / math.sqrt(p["n"]))
            )
            for code in SPECIES:
                inside = (p["pdg"] == code) & (np.abs(p["y"]) < 4) & (p["pt"] < 3)
                counts = np.bincount(p["event"][inside], minlength=p["n"])
                quoted = summary["bulk"]["species"][str(code)]["yield_per_event"]["uncertainty"]
                ratios[f"yield {code}"].append(quoted / (counts.std(ddof=1) / math.sqrt(p["n"])))
                for key in ("yield_per_event", "dN/dy", "mean_pt"):
                    m = summary["bulk"]["species"][str(code)][key]
                    pooled[f"bulk {key} {code}"].append(
                        (np.array([m["value"]]), np.array([m["uncertainty"]]))
                    )
            for key in ("mean_n_charged", "spectators_per_event", "dNch/deta"):
                m = summary["centrality"][key]
                pooled[f"centrality {key}"].append((np.array([m["value"]]), np.array([m["uncertainty"]])))
            flow = final["flow"]
            # Reaction plane: v2(pT) and v1(y) of charged particles and pi+, truth from the inputs.
            charged_mask = (p["charge"] != 0) & p["produced"]
            v2_in = np.where(p["produced"], FLOW.v2(p["pt"], p["b"], COLLISION.nuclear_radius), 0.0)
            v1_in = np.where(p["produced"], FLOW.v1(p["y"]), 0.0)
            pt_edges = np.asarray(flow["meta"]["pt_edges"])
            y_edges = np.asarray(flow["meta"]["y_edges"])
            window = np.abs(p["eta"]) < 1
            for key, mask in (("charged", charged_mask), (211, p["pdg"] == 211)):
                entry = flow["species"][key]
                for harmonic, values, x, edges, select in (
                    ("v2(pT)", v2_in, p["pt"], pt_edges, mask & window),
                    ("v1(y)", v1_in, p["y"], y_edges, mask),
                ):
                    name = "v2" if harmonic == "v2(pT)" else "v1"
                    truth = binned_truth(p, select, values, x, edges)
                    measured = entry[name]
                    ok = np.isfinite(measured["value"])
                    truth_pulls[f"flow RP {harmonic} {key}"] += list(
                        (measured["value"][ok] - truth[ok]) / measured["error"][ok]
                    )
            c2, c4, d2, _ = reference_truth(p)
            reference = flow["reference"]
            truth_pulls["flow c2{2}"].append((reference["c2{2}"] - c2) / reference["c2{2}_error"])
            truth_pulls["flow c2{4}"].append((reference["c2{4}"] - c4) / reference["c2{4}_error"])
            if reference["v2{2}_missing"] is None:
                truth_pulls["flow v2{2}"].append(
                    (reference["v2{2}"] - math.sqrt(c2)) / reference["v2{2}_error"]
                )
            if reference["v2{4}_missing"] is None and c4 < 0:
                truth_pulls["flow v2{4}"].append(
                    (reference["v2{4}"] - (-c4) ** 0.25) / reference["v2{4}_error"]
                )
            for method, c4_sub in subevent_truth(p, flow["meta"]["measured"]).items():
                figure = flow["measured"][f"c2{{{method}}}"]
                truth_pulls[f"flow c2{{{method}}}"].append((figure["value"] - c4_sub) / figure["error"])
                root = flow["measured"][f"v2{{{method}}}"]
                if root["missing"] is None and c4_sub < 0:
                    truth_pulls[f"flow v2{{{method}}}"].append(
                        (root["value"] - (-c4_sub) ** 0.25) / root["error"]
                    )
            differential = flow["species"]["charged"]["v2{2}"]
            ok = np.isfinite(differential["value"])
            truth_pulls["flow v2{2}(pT)"] += list(
                (differential["value"][ok] - d2[ok] / math.sqrt(c2)) / differential["error"][ok]
            )
            spectra = final["spectra"]["species"]
            for code in SPECIES:
                entry = spectra[code]
                for key in ("dN/dy", "invariant_yield"):
                    pooled[f"spectra {key} {code}"].append((entry[key]["value"], entry[key]["error"]))
                pooled[f"spectra mean_pt {code}"].append(
                    (np.array([entry["mean_pt"]]), np.array([entry["mean_pt_error"]]))
                )
                pooled[f"spectra inverse_slope {code}"].append(
                    (np.array([entry["inverse_slope"]]), np.array([entry["inverse_slope_error"]]))
                )
    print(f"{args.seeds} minimum-bias samples of {args.events} events, {args.particles} particles per event")
    print("\nquoted per-event uncertainty / event-by-event standard error")
    for name, values in ratios.items():
        print(f"  {name:<24} min {min(values):.4f}  max {max(values):.4f}")
    print(f"\n{'figure':<40} {'pulls':>6} {'width':>6} {'max|p|':>7} {'>4σ':>4}")
    for name, pulls in truth_pulls.items():
        _row(f"{name} (truth: input)", np.array(pulls))
    for name, entries in pooled.items():
        values = np.array([v for v, _ in entries])
        errors = np.array([e for _, e in entries])
        ok = np.all(np.isfinite(values) & np.isfinite(errors) & (errors > 0), axis=0)
        if not ok.any():
            continue
        values, errors = values[:, ok], errors[:, ok]
        weights = 1 / errors**2
        truth = (weights * values).sum(axis=0) / weights.sum(axis=0)
        k = values.shape[0]
        pulls = ((values - truth) / errors * math.sqrt(k / (k - 1))).ravel()
        _row(f"{name} (truth: pooled)", pulls)


def _row(name: str, pulls: np.ndarray) -> None:
    if pulls.size == 0:
        print(f"{name:<40} {0:>6}")
        return
    width = float(np.sqrt(np.mean(pulls**2)))
    beyond = int(np.sum(np.abs(pulls) > 4))
    print(f"{name:<40} {pulls.size:>6} {width:>6.2f} {np.abs(pulls).max():>7.2f} {beyond:>4}")


if __name__ == "__main__":
    main()
