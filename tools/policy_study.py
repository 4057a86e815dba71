"""Judges policy options of the package's engine against the peers, over draws of the sampled keys.

Runs the `make sim` inputs (every trace, the synthetic workloads, unit and
Pareto costs, five sizes) once with the peers (their results do not depend on
the engine's sampling), then once per variant and sampling salt with the
controller alone. A variant is a --tuning list of corvane-sim (all, none, or
option names, which may follow all: all,door-age=0). Each cell's controller
figures are the mean over the draws.

Per variant it reports the summary rows that decide whether an option stays:
the geometric mean of misses (unit) and miss cost (Pareto) against LRU, W-TinyLFU
(the better of the fixed and the hill-climbing window per cell, when the
simulator has both) and GDSF; the cells more than 1 point of hit ratio below
LRU (unit) or above LRU's miss cost (Pareto); and the cells more than 5 points
from the best online peer. With --moved N it also lists, for every variant
after the first, the N cells per cost model that moved its ratio to the
better W-TinyLFU (unit) or to GDSF (Pareto) most each way against the first
variant: where a change of the summary rows comes from.

    .venv/bin/python tools/policy_study.py --variant none --variant all \\
        --variant refuse-ties,lru-door --salts 0,1,2 --out build/policy_study.md

Keeps every run's JSON in --runs-dir, named after the variant, the salt and a
digest of the simulator's binary, so an interrupted study resumes and a
rebuilt simulator runs afresh instead of reusing an older build's runs.
"""

from __future__ import annotations

import argparse
import functools
import hashlib
import json
import math
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORKLOADS = ["zipf:s=0.6", "zipf:s=0.8", "zipf:s=1.0", "zipf:s=1.2", "loop", "scan", "shift"]
PEERS = ["lru", "fifo", "lfu", "arc", "w-tinylfu", "w-tinylfu-hc", "gdsf"]

Cell = tuple[str, str, int]  # (trace, cost model, capacity)


def sim_args(args: argparse.Namespace) -> list[str]:
    out = ["--trace-dir", str(args.trace_dir)]
    for w in args.workloads.split(","):
        out += ["--workload", w]
    return out + [
        "--requests",
        str(args.requests),
        "--costs",
        "unit,pareto",
        "--sizes",
        args.sizes,
        "--no-bound",
        "--threads",
        str(args.threads),
        "--quiet",
        "--allocation-samples",
        "0",
    ]


@functools.cache
def binary_digest(sim: Path) -> str:
    """What tells one build of the simulator from another, for the runs' names."""
    return hashlib.sha256(sim.read_bytes()).hexdigest()[:12]


def run(args: argparse.Namespace, name: str, extra: list[str]) -> Path:
    path = args.runs_dir / f"{name}-{binary_digest(args.sim.resolve())}.json"
    if path.exists():
        return path
    tmp = path.with_suffix(".part")
    start = time.monotonic()
    subprocess.run([str(args.sim), *sim_args(args), *extra, "--json", str(tmp)], check=True)
    tmp.rename(path)
    print(f"  {name}: {time.monotonic() - start:.0f} s", flush=True)
    return path


def records(path: Path) -> dict[Cell, dict[str, dict]]:
    """cell -> policy name -> record."""
    data = json.loads(path.read_text())
    out: dict[Cell, dict[str, dict]] = {}
    for r in data["runs"]:
        for size in r["sizes"]:
            out[(r["trace"], r["cost_model"], size["capacity"])] = {p["policy"]: p for p in size["policies"]}
    return out


def supported_peers(sim: Path) -> list[str]:
    usage = subprocess.run([str(sim), "--help"], capture_output=True, text=True).stdout
    return [p for p in PEERS if p != "w-tinylfu-hc" or "w-tinylfu-hc" in usage]


def geomean(xs: list[float]) -> float:
    return math.exp(sum(math.log(x) for x in xs) / len(xs))


def figure(cell: Cell, rec: dict) -> float:
    """What the cell is judged by: misses (unit) or miss cost (Pareto), as a ratio of all requests."""
    return 1.0 - rec["hit_ratio"] if cell[1] == "unit" else rec["miss_cost_ratio"]


def summarize(
    name: str, peers: dict[Cell, dict[str, dict]], draws: list[dict[Cell, dict[str, dict]]]
) -> dict:
    row: dict = {"name": name, "cells": {}}
    per_model: dict[str, dict[str, list[float]]] = {}
    lru_violations: list[str] = []
    far_cells: list[str] = []
    for cell, by_policy in peers.items():
        ours = sum(figure(cell, d[cell]["Corvane"]) for d in draws) / len(draws)
        lru = figure(cell, by_policy["LRU"])
        wtiny = min(figure(cell, by_policy[p]) for p in ("W-TinyLFU", "W-TinyLFU HC") if p in by_policy)
        gdsf = figure(cell, by_policy["GDSF"])
        best = min(figure(cell, rec) for rec in by_policy.values())
        ratios = per_model.setdefault(cell[1], {"lru": [], "wtiny": [], "gdsf": []})
        # A cell with no misses at all would divide by zero; none of the study's has.
        ratios["lru"].append(ours / lru)
        ratios["wtiny"].append(ours / wtiny)
        ratios["gdsf"].append(ours / gdsf)
        # (our figure, the peer of the summary row that judges this model's target)
        row["cells"][cell] = (ours, wtiny if cell[1] == "unit" else gdsf)
        tag = f"{cell[0]} {cell[1]} {cell[2]}"
        if cell[1] == "unit" and ours - lru > 0.01:
            lru_violations.append(f"{tag} ({100 * (lru - ours):+.1f})")
        if cell[1] != "unit" and ours > lru:
            lru_violations.append(f"{tag} ({100 * (lru - ours):+.1f})")
        if ours - best > 0.05:
            far_cells.append(f"{tag} ({100 * (ours - best):.1f})")
    for model, ratios in per_model.items():
        for peer, xs in ratios.items():
            row[f"{model}_{peer}"] = geomean(xs)
    row["lru_violations"] = lru_violations
    row["far_cells"] = far_cells
    return row


def moved_cells(base: dict, row: dict, n: int) -> list[str]:
    """The n cells per cost model whose ratio to the judging peer fell and rose most."""
    lines = [f"- {row['name']} against {base['name']}:"]
    for model in sorted({cell[1] for cell in row["cells"]}):
        changes = sorted(
            (math.log(row["cells"][c][0] / base["cells"][c][0]), c) for c in row["cells"] if c[1] == model
        )
        total = sum(change for change, _ in changes)
        peer_name = "W-TinyLFU" if model == "unit" else "GDSF"
        picked = changes[:n] + [x for x in changes[-n:][::-1] if x not in changes[:n]]
        described = []
        for change, cell in picked:
            ours, peer = row["cells"][cell]
            described.append(
                f"{cell[0]} {cell[2]} {100 * base['cells'][cell][0]:.1f} -> {100 * ours:.1f} "
                f"({peer_name} {100 * peer:.1f}, x{math.exp(change):.3f})"
            )
        lines.append(
            f"  - {model}: geometric mean x{math.exp(total / len(changes)):.4f}; " + "; ".join(described)
        )
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="\n".join(__doc__.splitlines()[2:]),
    )
    parser.add_argument("--sim", type=Path, default=ROOT / "build" / "corvane-sim")
    parser.add_argument("--trace-dir", default=str(ROOT.parent / "shared" / "data" / "traces"))
    parser.add_argument("--workloads", default=",".join(WORKLOADS))
    parser.add_argument("--runs-dir", type=Path, default=ROOT / "build" / "policy-study-runs")
    parser.add_argument("--variant", action="append", default=[], help="a --tuning list; repeatable")
    parser.add_argument("--salts", default="0,1,2")
    parser.add_argument("--sizes", default="1%,2%,5%,10%,25%")
    parser.add_argument("--requests", type=int, default=1_000_000)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--out", type=Path, help="write the table as markdown here")
    parser.add_argument("--moved", type=int, default=0, metavar="N", help="list the N cells that moved most")
    args = parser.parse_args()
    args.runs_dir.mkdir(parents=True, exist_ok=True)
    salts = [int(s) for s in args.salts.split(",")]

    peers = records(run(args, "peers", ["--policies", ",".join(supported_peers(args.sim))]))
    rows = []
    for variant in args.variant or ["all"]:
        tag = variant.replace(",", "+")
        draws = [
            records(
                run(
                    args,
                    f"{tag}-salt-{salt}",
                    ["--policies", "corvane", "--tuning", variant, "--sampling-salt", str(salt)],
                )
            )
            for salt in salts
        ]
        rows.append(summarize(variant, peers, draws))

    lines = [
        f"Mean of {len(salts)} draws of the sampled keys per cell; geometric means over "
        f"{len(peers) // 2} cells per cost model.",
        "",
        "| variant | unit vs LRU | unit vs W-TinyLFU | Pareto vs LRU | Pareto vs GDSF "
        "| cells worse than LRU | cells > 5 points from the best |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        lines.append(
            f"| {r['name']} | {r['unit_lru']:.3f} | {r['unit_wtiny']:.3f} | {r['pareto_lru']:.3f} "
            f"| {r['pareto_gdsf']:.3f} | {len(r['lru_violations'])} | {len(r['far_cells'])} |"
        )
    lines.append("")
    for r in rows:
        lines.append(
            f"- {r['name']}: worse than LRU: {', '.join(r['lru_violations']) or 'none'}; "
            f"far from the best: {', '.join(r['far_cells']) or 'none'}"
        )
    if args.moved > 0:
        lines.append("")
        for r in rows[1:]:
            lines += moved_cells(rows[0], r, args.moved)
    text = "\n".join(lines)
    print(text)
    if args.out:
        args.out.write_text(text + "\n")


if __name__ == "__main__":
    main()
