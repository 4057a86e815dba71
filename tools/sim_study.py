"""Compares variants of the controller with corvane-sim, over draws of the sampled keys.

Runs the `make sim` inputs (every trace, the synthetic workloads, unit and
Pareto costs, five sizes) with the controller alone, once per sampling salt
(a draw of the sampled keys) and per variant, and compares each variant with
a reference, cell by cell (trace, cost model, size): the mean over the draws
of the hit ratio (unit costs) and of the miss-cost ratio (every cost model).
Single cells move by points with sampling luck; means over draws do not.

A variant is a simulator binary plus arguments. Two studies are built in:

  ghost caps (--caps): one binary run with each --ghost-cap; the reference is
  uncapped ghosts. A cell binds a cap when its uncapped ghosts are larger.
  The answer is the smallest cap whose binding cells all stay within the
  tolerance.

  binaries (--variant NAME=PATH, --reference NAME=PATH): e.g. builds with
  other frequency sketches against the engine they change. A cell binds when
  its capacity is above --binding-above; the cells at or below it must give
  byte-identical results (every figure the JSON records for them). The answer
  is every variant that stays within the tolerance.

With --sketch-salts every run also gets --sketch-salt equal to its sampling
salt, so that each draw is also one of the frequency sketch's hashing: where
true counts tie (a loop over more keys than the cache holds), which keys
collide decides what the cost-aware block keeps, and one hashing is as
lucky as a coin. Every binary then needs the option.

Runs one simulator at a time (each with --threads, 2 by default) and keeps
each run's JSON in --runs-dir, so an interrupted study resumes where it
stopped; delete a variant's files there after rebuilding it.

    .venv/bin/python tools/sim_study.py --caps 256,512,1024 --out build/ghost_caps.md
    .venv/bin/python tools/sim_study.py --reference main=/tmp/main/corvane-sim \\
        --variant narrow=build/corvane-sim --binding-above 256 --out build/sketch.md
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NUM_QUANTA = 16
GHOST_SHRINK = 4
# A cap above the ghosts of any size: the uncapped reference.
NO_CAP = 1 << 40
WORKLOADS = ["zipf:s=0.6", "zipf:s=0.8", "zipf:s=1.0", "zipf:s=1.2", "loop", "scan", "shift"]

Cell = tuple[str, str, int]  # (trace, cost model, capacity)


@dataclass
class Variant:
    name: str
    sim: Path
    extra: list[str] = field(default_factory=list)
    # Whether a cell is judged against the reference.
    binds: Callable[[Cell], bool] = lambda cell: True
    # The ghost cap the JSON must record, if the variant sets one.
    ghost_cap: int | None = None


def uncapped_ghost_capacity(capacity: int) -> int:
    quantum = capacity // NUM_QUANTA
    return NUM_QUANTA * -(-quantum // GHOST_SHRINK)


def sim_args(args: argparse.Namespace) -> list[str]:
    out = ["--trace-dir", str(args.trace_dir)] if args.trace_dir else []
    for w in args.workloads.split(",") if args.workloads else []:
        out += ["--workload", w]
    return out + [
        "--requests",
        str(args.requests),
        "--costs",
        "unit,pareto",
        "--sizes",
        args.sizes,
        "--policies",
        "corvane",
        "--no-bound",
        "--threads",
        str(args.threads),
        "--quiet",
    ]


def run_once(args: argparse.Namespace, variant: Variant, salt: int) -> Path:
    sketch = ["--sketch-salt", str(salt)] if args.sketch_salts else []
    path = args.runs_dir / f"{variant.name}-{args.inputs_tag}salt-{salt}{'-sketch' if sketch else ''}.json"
    if path.exists():
        return path
    tmp = path.with_suffix(".part")
    cmd = [
        str(variant.sim),
        *sim_args(args),
        *variant.extra,
        "--sampling-salt",
        str(salt),
        *sketch,
        "--json",
        str(tmp),
    ]
    start = time.monotonic()
    subprocess.run(cmd, check=True)
    tmp.rename(path)
    print(f"  {variant.name}, salt {salt}: {time.monotonic() - start:.0f} s", flush=True)
    return path


# cell -> the Corvane record of that cell
Records = dict[Cell, dict]


def read_records(path: Path, variant: Variant) -> Records:
    data = json.loads(path.read_text())
    recorded = data["engine"]["max_ghost_capacity"]
    if variant.ghost_cap is not None and recorded != variant.ghost_cap:
        sys.exit(f"{path}: ran with ghost cap {recorded}, expected {variant.ghost_cap}")
    records: Records = {}
    for run in data["runs"]:
        for size in run["sizes"]:
            (corvane,) = [p for p in size["policies"] if p["policy"] == "Corvane"]
            records[(run["trace"], run["cost_model"], size["capacity"])] = corvane
    return records


def mean(xs: list[float]) -> float:
    return sum(xs) / len(xs)


def cell_name(cell: Cell) -> str:
    return f"{cell[0]} {cell[1]} {cell[2]:,}"


def summarize(variant: Variant, draws: list[Records], reference: list[Records]) -> dict:
    """Per-variant figures, in percentage points, over the cells it binds."""
    binding = [c for c in reference[0] if variant.binds(c)]
    # Per measure, (delta, cell) of the largest |delta| and of the worst
    # loss: the lowest hit-ratio delta, the highest miss-cost delta.
    row = {
        "name": variant.name,
        "binding": len(binding),
        "hit": (0.0, None),
        "cost": (0.0, None),
        "hit_loss": (0.0, None),
        "cost_loss": (0.0, None),
        "hit_spread": 0.0,
        "cost_spread": 0.0,
        "ref_hit_spread": 0.0,
        "ref_cost_spread": 0.0,
        "mean_hit": 0.0,
        "mean_cost": 0.0,
        "mean_abs_hit": 0.0,
        "mean_abs_cost": 0.0,
        "identical": None,
    }
    deltas: dict[str, list[float]] = {"hit": [], "cost": []}
    for cell in binding:
        measures = [("cost", "miss_cost_ratio", "cost_spread", "ref_cost_spread")]
        if cell[1] == "unit":
            measures.append(("hit", "hit_ratio", "hit_spread", "ref_hit_spread"))
        for key, figure, spread_key, ref_spread_key in measures:
            ours = [d[cell][figure] for d in draws]
            theirs = [d[cell][figure] for d in reference]
            delta = 100.0 * (mean(ours) - mean(theirs))
            deltas[key].append(delta)
            if abs(delta) > abs(row[key][0]) or row[key][1] is None:
                row[key] = (delta, cell)
            loss = -delta if key == "hit" else delta
            worst = row[f"{key}_loss"]
            if worst[1] is None or loss > (-worst[0] if key == "hit" else worst[0]):
                row[f"{key}_loss"] = (delta, cell)
            row[spread_key] = max(row[spread_key], 100.0 * (max(ours) - min(ours)))
            row[ref_spread_key] = max(row[ref_spread_key], 100.0 * (max(theirs) - min(theirs)))
    for key in ("hit", "cost"):
        if deltas[key]:
            row[f"mean_{key}"] = mean(deltas[key])
            row[f"mean_abs_{key}"] = mean([abs(d) for d in deltas[key]])
    unbound = [c for c in reference[0] if not variant.binds(c)]
    if unbound:
        row["identical"] = all(d[c] == r[c] for d, r in zip(draws, reference) for c in unbound)
    return row


def worse_by(row: dict) -> float:
    """The largest loss against the reference, in points: a lower hit ratio
    or a higher miss cost (a gain is no loss)."""
    return max(-row["hit_loss"][0], row["cost_loss"][0], 0.0)


def table(rows: list[dict], tolerance: float, either_way: bool) -> str:
    # Either way: the largest |delta|; otherwise the worst loss.
    hit_key, cost_key = ("hit", "cost") if either_way else ("hit_loss", "cost_loss")
    what = "largest" if either_way else "worst"
    lines = [
        f"| variant | judged cells | {what} hit-ratio delta (pp) | cell | {what} miss-cost delta (pp) | cell "
        "| mean delta hit / cost (pp) | mean abs delta hit / cost (pp) | draw spread: hit / cost (pp) "
        "| reference draw spread: hit / cost (pp) | other cells identical | within tolerance |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        hit, cost = r[hit_key], r[cost_key]
        hit_cell = cell_name(hit[1]) if hit[1] else "-"
        cost_cell = cell_name(cost[1]) if cost[1] else "-"
        identical = "-" if r["identical"] is None else ("yes" if r["identical"] else "NO")
        lines.append(
            f"| {r['name']} | {r['binding']} | {hit[0]:+.2f} | {hit_cell} | {cost[0]:+.2f} | {cost_cell} "
            f"| {r['mean_hit']:+.2f} / {r['mean_cost']:+.2f} "
            f"| {r['mean_abs_hit']:.2f} / {r['mean_abs_cost']:.2f} "
            f"| {r['hit_spread']:.2f} / {r['cost_spread']:.2f} "
            f"| {r['ref_hit_spread']:.2f} / {r['ref_cost_spread']:.2f} | {identical} "
            f"| {'yes' if passes(r, tolerance, either_way) else 'no'} |"
        )
    return "\n".join(lines)


def passes(row: dict, tolerance: float, either_way: bool) -> bool:
    if row["identical"] is False:
        return False
    if either_way:
        return abs(row["hit"][0]) <= tolerance and abs(row["cost"][0]) <= tolerance
    return worse_by(row) <= tolerance


def named_path(text: str) -> tuple[str, Path]:
    name, sep, path = text.partition("=")
    if not sep or not name or "/" in name:
        raise argparse.ArgumentTypeError(f"expected NAME=PATH, got {text!r}")
    return name, Path(path)


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="\n".join(__doc__.splitlines()[2:]),
    )
    parser.add_argument(
        "--sim", type=Path, default=ROOT / "build" / "corvane-sim", help="the binary of a ghost-cap study"
    )
    parser.add_argument(
        "--trace-dir", default=str(ROOT.parent / "shared" / "data" / "traces"), help="'' for none"
    )
    parser.add_argument(
        "--workloads", default=",".join(WORKLOADS), help="comma-separated synthetic workloads ('' for none)"
    )
    parser.add_argument("--runs-dir", type=Path, default=ROOT / "build" / "sim-study-runs")
    parser.add_argument(
        "--reference-runs-dir", type=Path, help="where the reference runs are (default: --runs-dir)"
    )
    parser.add_argument("--caps", help="a ghost-cap study of these caps, e.g. 256,512,1024")
    parser.add_argument(
        "--reference", type=named_path, metavar="NAME=PATH", help="the binary the variants are compared with"
    )
    parser.add_argument("--variant", type=named_path, action="append", default=[], metavar="NAME=PATH")
    parser.add_argument(
        "--binding-above",
        type=int,
        default=0,
        help="binary variants: judge cells above this capacity; the rest must be identical",
    )
    parser.add_argument("--salts", default="0,1,2,3,4", help="comma-separated, or a range FIRST-LAST")
    parser.add_argument(
        "--sketch-salts",
        action="store_true",
        help="also draw the sketch's hashing (--sketch-salt) with each salt",
    )
    parser.add_argument("--sizes", default="1%,2%,5%,10%,25%")
    parser.add_argument("--requests", type=int, default=1_000_000)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--tolerance", type=float, default=0.5, help="percentage points")
    parser.add_argument("--out", type=Path, help="write the table as markdown here")
    args = parser.parse_args()
    if "-" in args.salts:
        first, last = (int(x) for x in args.salts.split("-"))
        salts = list(range(first, last + 1))
    else:
        salts = [int(s) for s in args.salts.split(",")]
    # Runs over other inputs than `make sim`'s are kept apart.
    default_inputs = args.workloads == ",".join(WORKLOADS) and args.trace_dir == str(
        ROOT.parent / "shared" / "data" / "traces"
    )
    args.inputs_tag = (
        ""
        if default_inputs
        else (
            "custom-"
            + "".join(ch if ch.isalnum() else "_" for ch in args.workloads + args.trace_dir)[:40]
            + "-"
        )
    )
    args.runs_dir.mkdir(parents=True, exist_ok=True)
    ref_dir = args.reference_runs_dir or args.runs_dir

    if args.caps:
        if args.reference or args.variant:
            sys.exit("--caps compares one binary's caps; --reference and --variant compare binaries")
        caps = sorted(int(c) for c in args.caps.split(","))
        if any(c <= 0 or c % NUM_QUANTA for c in caps):
            sys.exit(f"caps must be positive multiples of {NUM_QUANTA}")
        reference = Variant("cap-none", args.sim, ["--ghost-cap", str(NO_CAP)], ghost_cap=NO_CAP)
        variants = [
            Variant(
                f"cap-{c}",
                args.sim,
                ["--ghost-cap", str(c)],
                binds=lambda cell, c=c: uncapped_ghost_capacity(cell[2]) > c,
                ghost_cap=c,
            )
            for c in caps
        ]
        either_way = True  # a cap should change nothing, better or worse
    else:
        if not args.reference or not args.variant:
            sys.exit("give --caps, or --reference and at least one --variant")
        reference = Variant(*args.reference)
        above = args.binding_above
        variants = [Variant(name, path, binds=lambda cell: cell[2] > above) for name, path in args.variant]
        either_way = False  # a variant may gain

    print(f"{reference.name} (reference):", flush=True)
    ref_args = argparse.Namespace(**{**vars(args), "runs_dir": ref_dir})
    ref_records = [read_records(run_once(ref_args, reference, s), reference) for s in salts]

    rows = []
    for variant in variants:
        if not any(variant.binds(c) for c in ref_records[0]):
            print(f"{variant.name}: binds no cell; skipped")
            continue
        print(f"{variant.name}:", flush=True)
        draws = [read_records(run_once(args, variant, s), variant) for s in salts]
        rows.append(summarize(variant, draws, ref_records))

    accepted = [r["name"] for r in rows if passes(r, args.tolerance, either_way)]
    judged = "|delta|" if either_way else "a loss (lower hit ratio, higher miss cost)"
    draws = f"salts {args.salts}" + (" (sampling and sketch)" if args.sketch_salts else "")
    text = (
        f"Study: mean over {draws} of each cell, variant minus {reference.name}, in "
        f"percentage points, over the cells each variant is judged on. Hit ratio: unit costs; "
        f"miss-cost ratio: unit and Pareto. Spread: the largest max - min over the draws among "
        f"those cells. Within tolerance: {judged} of at most {args.tolerance} in every judged "
        f"cell, and the other cells identical.\n\n"
        f"Command per run: `corvane-sim {' '.join(sim_args(args))} [VARIANT ARGS] "
        f"--sampling-salt SALT{' --sketch-salt SALT' if args.sketch_salts else ''}`\n\n{table(rows, args.tolerance, either_way)}\n\n"
        f"Within tolerance: {', '.join(accepted) if accepted else 'none'}\n"
    )
    print()
    print(text)
    if args.out:
        args.out.parent.mkdir(parents=True, exist_ok=True)
        args.out.write_text(text)


if __name__ == "__main__":
    main()
