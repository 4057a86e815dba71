"""Chooses the controller's ghost cap with corvane-sim.

Runs the `make sim` inputs (every trace, the synthetic workloads, unit and
Pareto costs, five sizes) with the controller alone, once per sampling salt
(draws of the sampled keys) and per ghost cap, the first set of runs without a
cap (ghosts a quarter of the cache at every size). A cell (trace, cost model,
size) is binding for a cap when its uncapped ghosts are larger than the cap.
Per cap, it compares the mean over the draws of the hit ratio (unit costs) and
of the miss-cost ratio (every cost model) with the uncapped mean, cell by
cell, and picks the smallest cap whose binding cells all stay within the
tolerance on both.

Runs one simulator at a time (each with --threads, 2 by default) and keeps
each run's JSON in --runs-dir, so an interrupted study resumes where it
stopped. Caps that no cell exceeds are not run.

    .venv/bin/python tools/ghost_cap_study.py --out build/ghost_cap_study.md
"""

from __future__ import annotations

import argparse
import json
import math
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NUM_QUANTA = 16
GHOST_SHRINK = 4
# A cap above the ghosts of any size: the uncapped reference.
NO_CAP = 1 << 40
WORKLOADS = ["zipf:s=0.6", "zipf:s=0.8", "zipf:s=1.0", "zipf:s=1.2", "loop", "scan", "shift"]


def uncapped_ghost_capacity(capacity: int) -> int:
    quantum = capacity // NUM_QUANTA
    return NUM_QUANTA * -(-quantum // GHOST_SHRINK)


def sim_args(args: argparse.Namespace) -> list[str]:
    out = ["--trace-dir", str(args.trace_dir)]
    for w in WORKLOADS:
        out += ["--workload", w]
    return out + ["--requests", str(args.requests), "--costs", "unit,pareto", "--sizes", args.sizes,
                  "--policies", "corvane", "--no-bound", "--threads", str(args.threads), "--quiet"]


def run_once(args: argparse.Namespace, cap: int, salt: int) -> Path:
    name = "none" if cap == NO_CAP else str(cap)
    path = args.runs_dir / f"cap-{name}-salt-{salt}.json"
    if path.exists():
        return path
    tmp = path.with_suffix(".part")
    cmd = [str(args.sim), *sim_args(args), "--ghost-cap", str(cap), "--sampling-salt", str(salt),
           "--json", str(tmp)]
    start = time.monotonic()
    subprocess.run(cmd, check=True)
    tmp.rename(path)
    print(f"  cap {name}, salt {salt}: {time.monotonic() - start:.0f} s", flush=True)
    return path


# (trace, cost model, capacity) -> (hit ratio, miss-cost ratio)
Cells = dict[tuple[str, str, int], tuple[float, float]]


def read_cells(path: Path, cap: int) -> Cells:
    data = json.loads(path.read_text())
    recorded = data["engine"]["max_ghost_capacity"]
    if recorded != cap:
        sys.exit(f"{path}: ran with ghost cap {recorded}, expected {cap}")
    cells: Cells = {}
    for run in data["runs"]:
        for size in run["sizes"]:
            (corvane,) = [p for p in size["policies"] if p["policy"] == "Corvane"]
            cells[(run["trace"], run["cost_model"], size["capacity"])] = (
                corvane["hit_ratio"], corvane["miss_cost_ratio"])
    return cells


def mean(xs: list[float]) -> float:
    return sum(xs) / len(xs)


def cell_name(cell: tuple[str, str, int]) -> str:
    return f"{cell[0]} {cell[1]} {cell[2]:,}"


def summarize(cap: int, draws: list[Cells], reference: list[Cells]) -> dict:
    """Per-cap figures, in percentage points, over the cells the cap binds."""
    binding = [c for c in reference[0] if uncapped_ghost_capacity(c[2]) > cap]
    row = {"cap": cap, "binding": len(binding), "hit": (0.0, None), "cost": (0.0, None),
           "hit_spread": 0.0, "cost_spread": 0.0, "ref_hit_spread": 0.0, "ref_cost_spread": 0.0,
           "mean_abs_hit": 0.0, "mean_abs_cost": 0.0}
    abs_hit, abs_cost = [], []
    for cell in binding:
        measures = [("cost", 1, "cost_spread", "ref_cost_spread", abs_cost)]
        if cell[1] == "unit":
            measures.append(("hit", 0, "hit_spread", "ref_hit_spread", abs_hit))
        for key, i, spread_key, ref_spread_key, abs_list in measures:
            capped = [d[cell][i] for d in draws]
            uncapped = [d[cell][i] for d in reference]
            delta = 100.0 * (mean(capped) - mean(uncapped))
            abs_list.append(abs(delta))
            if abs(delta) > abs(row[key][0]) or row[key][1] is None:
                row[key] = (delta, cell)
            row[spread_key] = max(row[spread_key], 100.0 * (max(capped) - min(capped)))
            row[ref_spread_key] = max(row[ref_spread_key], 100.0 * (max(uncapped) - min(uncapped)))
    row["mean_abs_hit"] = mean(abs_hit) if abs_hit else 0.0
    row["mean_abs_cost"] = mean(abs_cost) if abs_cost else 0.0
    return row


def table(rows: list[dict], tolerance: float) -> str:
    lines = [
        "| cap | binding cells | largest hit-ratio delta (pp) | cell | largest miss-cost delta (pp) | cell "
        "| mean abs delta hit / cost (pp) | draw spread, capped: hit / cost (pp) "
        "| draw spread, uncapped: hit / cost (pp) | within tolerance |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        ok = abs(r["hit"][0]) <= tolerance and abs(r["cost"][0]) <= tolerance
        hit_cell = cell_name(r["hit"][1]) if r["hit"][1] else "-"
        cost_cell = cell_name(r["cost"][1]) if r["cost"][1] else "-"
        lines.append(
            f"| {r['cap']:,} | {r['binding']} | {r['hit'][0]:+.2f} | {hit_cell} | {r['cost'][0]:+.2f} | {cost_cell} "
            f"| {r['mean_abs_hit']:.2f} / {r['mean_abs_cost']:.2f} "
            f"| {r['hit_spread']:.2f} / {r['cost_spread']:.2f} "
            f"| {r['ref_hit_spread']:.2f} / {r['ref_cost_spread']:.2f} | {'yes' if ok else 'no'} |")
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", type=Path, default=ROOT / "build" / "corvane-sim")
    parser.add_argument("--trace-dir", type=Path, default=ROOT.parent / "shared" / "data" / "traces")
    parser.add_argument("--runs-dir", type=Path, default=ROOT / "build" / "ghost-cap-runs")
    parser.add_argument("--reference-runs-dir", type=Path,
                        help="where the uncapped runs are (default: --runs-dir)")
    parser.add_argument("--caps", default="256,512,1024,2048,4096,8192")
    parser.add_argument("--salts", default="0,1,2,3,4")
    parser.add_argument("--sizes", default="1%,2%,5%,10%,25%")
    parser.add_argument("--requests", type=int, default=1_000_000)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--tolerance", type=float, default=0.5, help="percentage points")
    parser.add_argument("--out", type=Path, help="write the table as markdown here")
    args = parser.parse_args()
    caps = sorted(int(c) for c in args.caps.split(","))
    salts = [int(s) for s in args.salts.split(",")]
    if any(c <= 0 or c % NUM_QUANTA for c in caps):
        sys.exit(f"caps must be positive multiples of {NUM_QUANTA}")
    args.runs_dir.mkdir(parents=True, exist_ok=True)
    ref_dir = args.reference_runs_dir or args.runs_dir

    print("uncapped:", flush=True)
    ref_args = argparse.Namespace(**{**vars(args), "runs_dir": ref_dir})
    reference = [read_cells(run_once(ref_args, NO_CAP, s), NO_CAP) for s in salts]
    largest_ghost = max(uncapped_ghost_capacity(c[2]) for c in reference[0])

    rows = []
    for cap in caps:
        if cap >= largest_ghost:
            print(f"cap {cap:,}: no cell has ghosts above it (largest {largest_ghost:,}); skipped")
            continue
        print(f"cap {cap:,}:", flush=True)
        draws = [read_cells(run_once(args, cap, s), cap) for s in salts]
        rows.append(summarize(cap, draws, reference))

    chosen = next((r["cap"] for r in rows
                   if abs(r["hit"][0]) <= args.tolerance and abs(r["cost"][0]) <= args.tolerance), None)
    text = (f"Ghost cap study: mean over salts {args.salts} of each cell, capped minus uncapped, in "
            f"percentage points, over the cells whose uncapped ghosts exceed the cap. Hit ratio: unit costs; "
            f"miss-cost ratio: unit and Pareto. Spread: the largest max - min over the draws among those "
            f"cells.\n\nCommand per run: `corvane-sim {' '.join(sim_args(args))} --ghost-cap CAP "
            f"--sampling-salt SALT`\n\n{table(rows, args.tolerance)}\n\n"
            f"Smallest cap within {args.tolerance} points: {f'{chosen:,}' if chosen else 'none'}\n")
    print()
    print(text)
    if args.out:
        args.out.parent.mkdir(parents=True, exist_ok=True)
        args.out.write_text(text)


if __name__ == "__main__":
    main()
