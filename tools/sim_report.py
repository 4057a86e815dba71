"""Writes docs/results.md and its plots from corvane-sim's JSON output.

    python tools/sim_report.py --study build/sim/study.json --speed build/sim/speed.json --out docs

The study JSON holds every trace and cost model at every size; the speed JSON
(optional) is a --timing run whose throughput goes into its own section. Plots
go to OUT/results/, the report to OUT/results.md.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import statistics
import sys
from collections import defaultdict
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

BASELINES = ["LRU", "FIFO", "LFU", "ARC", "W-TinyLFU", "W-TinyLFU HC", "GDSF", "Corvane-reference"]
ONLINE = BASELINES + ["Corvane"]
STYLE = {
    "LRU": ("tab:gray", "o"),
    "FIFO": ("tab:brown", "v"),
    "LFU": ("tab:olive", "^"),
    "ARC": ("tab:blue", "s"),
    "W-TinyLFU": ("tab:green", "D"),
    "W-TinyLFU HC": ("tab:cyan", "d"),
    "GDSF": ("tab:purple", "P"),
    "Corvane": ("tab:red", "*"),
    "Corvane-reference": ("tab:pink", "x"),
    "Belady": ("black", "_"),
    "CostOPT": ("black", "_"),
}
BLOCKS = ["FIFO", "ALRU", "CA-LFU"]
BLOCK_COLOURS = ["#f4a261", "#8ecae6", "#3d2c8d"]
# Traces published under CC BY 4.0, whose licence asks for this credit.
CREDITED = {"trace-mt-20121220", "trace-mt-20130703"}
CREDIT = "headissue GmbH, Jens Wilke"

Run = dict[str, Any]


def load(path: Path) -> dict[str, Any]:
    with path.open() as f:
        return json.load(f)


def policy(size: dict[str, Any], name: str) -> dict[str, Any] | None:
    return next((p for p in size["policies"] if p["policy"] == name), None)


def bound_ok(size: dict[str, Any]) -> bool:
    return bool(size["bound"]) and size["bound"]["status"] == "ok"


def pct(x: float | None, digits: int = 1) -> str:
    return "–" if x is None else f"{100 * x:.{digits}f}"


def group_runs(study: dict[str, Any]) -> dict[str, dict[str, Run]]:
    """trace name -> cost model -> run, in the order the study ran them."""
    grouped: dict[str, dict[str, Run]] = {}
    for run in study["runs"]:
        grouped.setdefault(run["trace"], {})[run["cost_model"]] = run
    return grouped


def slug(name: str) -> str:
    return "".join(c if c.isalnum() or c in "-." else "_" for c in name)


# --- plots -----------------------------------------------------------------


def plot_curves(trace: str, runs: dict[str, Run], out: Path) -> str:
    """Hit ratio (unit costs) and miss-cost ratio (Pareto costs) against capacity."""
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2))
    panels = [
        ("unit", "hit_ratio", "Belady", "hit ratio (unit costs)"),
        ("pareto", "miss_cost_ratio", "CostOPT", "miss cost / total cost (Pareto costs)"),
    ]
    for ax, (model, metric, optimum, title) in zip(axes, panels):
        run = runs.get(model)
        if run is None:
            ax.set_visible(False)
            continue
        caps = [s["capacity"] for s in run["sizes"]]
        for name in ONLINE:
            ys = [policy(s, name)[metric] if policy(s, name) else math.nan for s in run["sizes"]]
            colour, marker = STYLE[name]
            ax.plot(caps, ys, color=colour, marker=marker, label=name, lw=2.2 if name == "Corvane" else 1.2)
        if optimum == "Belady":
            ys = [policy(s, "Belady")["hit_ratio"] if policy(s, "Belady") else math.nan for s in run["sizes"]]
        else:
            ys = [s["bound"]["miss_cost_ratio"] if bound_ok(s) else math.nan for s in run["sizes"]]
        if not all(math.isnan(y) for y in ys):
            ax.plot(caps, ys, color="black", ls="--", lw=1.2, label=f"{optimum} (offline)")
        ax.set_xscale("log")
        ax.set_xticks(caps, [str(c) for c in caps])
        ax.minorticks_off()
        ax.tick_params(axis="x", labelsize=8)
        ax.set_xlabel("capacity (entries)")
        ax.set_title(title, fontsize=10)
        ax.grid(True, which="both", alpha=0.3)
    axes[0].legend(fontsize=8, loc="best")
    fig.suptitle(trace)
    fig.tight_layout()
    name = f"{slug(trace)}.png"
    fig.savefig(out / name, dpi=90)
    plt.close(fig)
    return name


def plot_allocation(trace: str, runs: dict[str, Run], out: Path) -> str | None:
    """Corvane's quanta per block over the trace: a row per cost model, a column per size."""
    models = [m for m in ("unit", "pareto") if m in runs]
    if not models:
        return None
    sizes = max(len(runs[m]["sizes"]) for m in models)
    fig, axes = plt.subplots(
        len(models), sizes, figsize=(2.3 * sizes, 2.0 * len(models) + 0.6), sharey=True, squeeze=False
    )
    drawn = False
    for row, model in enumerate(models):
        for col, size in enumerate(runs[model]["sizes"]):
            ax = axes[row][col]
            corvane = policy(size, "Corvane")
            if corvane is None:
                ax.set_visible(False)
                continue
            samples = corvane["allocation"]["samples"]
            xs = [s[0] / 1000 for s in samples]
            ax.stackplot(
                xs,
                *[[s[1 + b] for s in samples] for b in range(3)],
                colors=BLOCK_COLOURS,
                labels=BLOCKS,
                step="post",
            )
            ax.set_ylim(0, 16)
            ax.set_title(
                f"{model}, {size['capacity']} entries\n{corvane['adaptations']} adaptations", fontsize=8
            )
            ax.tick_params(labelsize=7)
            if row == len(models) - 1:
                ax.set_xlabel("thousand requests", fontsize=7)
            drawn = True
    if not drawn:
        plt.close(fig)
        return None
    axes[0][0].set_ylabel("quanta of 16")
    axes[0][0].legend(fontsize=7, loc="lower left")
    fig.suptitle(f"{trace}: Corvane allocation over requests", fontsize=10)
    fig.tight_layout()
    name = f"{slug(trace)}-allocation.png"
    fig.savefig(out / name, dpi=80)
    plt.close(fig)
    return name


# --- summaries -------------------------------------------------------------


def summary_rows(study: dict[str, Any], model: str, measure: str) -> list[tuple[str, ...]]:
    """Per policy, over every trace and size of one cost model: geometric mean of
    its misses (or miss cost) relative to LRU's, the mean share of the LRU-to-
    optimum gap it closes, and Corvane's wins/ties/losses against it."""
    rel: dict[str, list[float]] = defaultdict(list)
    gaps: dict[str, list[float]] = defaultdict(list)
    record: dict[str, list[int]] = defaultdict(lambda: [0, 0, 0])
    cells = 0
    for run in study["runs"]:
        if run["cost_model"] != model:
            continue
        for size in run["sizes"]:
            lru = policy(size, "LRU")
            corvane = policy(size, "Corvane")
            if lru is None or corvane is None:
                continue
            cells += 1

            def loss(p: dict[str, Any]) -> float:
                return (1 - p["hit_ratio"]) if measure == "hits" else p["miss_cost"]

            for name in ONLINE:
                p = policy(size, name)
                if p is None:
                    continue
                if loss(lru) > 0:
                    rel[name].append(max(loss(p), 1e-12) / loss(lru))
                gap = p["hit_gap_closed"] if measure == "hits" else p["cost_gap_closed"]
                if gap is not None:
                    gaps[name].append(gap)
                if name != "Corvane":
                    a, b = loss(corvane), loss(p)
                    tol = 1e-9 * max(a, b, 1e-300)
                    record[name][0 if a < b - tol else (1 if abs(a - b) <= tol else 2)] += 1
    rows = []
    for name in ONLINE:
        if not rel[name]:
            continue
        geo = math.exp(statistics.fmean(math.log(x) for x in rel[name]))
        mean_gap = statistics.fmean(gaps[name]) if gaps[name] else None
        median_gap = statistics.median(gaps[name]) if gaps[name] else None
        wins, ties, losses = record[name] if name != "Corvane" else ("", "", "")
        rows.append(
            (
                name,
                f"{geo:.3f}",
                pct(median_gap),
                pct(mean_gap),
                str(len(gaps[name])),
                f"{wins} / {ties} / {losses}" if name != "Corvane" else "–",
            )
        )
    return rows


def targets(study: dict[str, Any]) -> list[str]:
    """The package policy's targets, cell by cell: misses against the better
    W-TinyLFU (unit), miss cost against GDSF (Pareto), no cell worse than LRU
    by more than a point of hit ratio (unit) or at all in miss cost (Pareto),
    and every cell within 5 points of the best online policy."""
    ratios: dict[str, list[float]] = defaultdict(list)
    below_lru: list[str] = []
    far: list[str] = []
    for run in study["runs"]:
        model = run["cost_model"]
        for size in run["sizes"]:
            ours = policy(size, "Corvane")
            if ours is None or policy(size, "LRU") is None:
                continue

            def figure(p: dict[str, Any], model: str = model) -> float:
                return 1 - p["hit_ratio"] if model == "unit" else p["miss_cost_ratio"]

            others = [policy(size, n) for n in ONLINE if n != "Corvane" and policy(size, n)]
            cell = f"{run['trace']} {model} {size['capacity']}"
            if model == "unit":
                tiny = [policy(size, n) for n in ("W-TinyLFU", "W-TinyLFU HC") if policy(size, n)]
                if tiny:
                    ratios["unit"].append(figure(ours) / min(figure(p) for p in tiny))
                if figure(ours) - figure(policy(size, "LRU")) > 0.01:
                    below_lru.append(cell)
            else:
                if policy(size, "GDSF"):
                    ratios["pareto"].append(figure(ours) / figure(policy(size, "GDSF")))
                if figure(ours) > figure(policy(size, "LRU")):
                    below_lru.append(cell)
            if others and figure(ours) - min(figure(p) for p in others) > 0.05:
                far.append(cell)

    def geo(xs: list[float]) -> str:
        return f"{math.exp(statistics.fmean(math.log(x) for x in xs)):.3f}" if xs else "–"

    rows = [
        (
            "unit: misses vs the better W-TinyLFU per cell (geometric mean)",
            "at most 0.970",
            geo(ratios["unit"]),
        ),
        ("Pareto: miss cost vs GDSF (geometric mean)", "at most 0.970", geo(ratios["pareto"])),
        (
            "cells worse than LRU (unit by more than 1 point of hit ratio; Pareto at all)",
            "0",
            f"{len(below_lru)}" + (f": {', '.join(below_lru)}" if below_lru else ""),
        ),
        (
            "cells more than 5 points from the best online policy",
            "0",
            f"{len(far)}" + (f": {', '.join(far)}" if far else ""),
        ),
    ]
    return [md_table(["target of the package's policy", "target", "this study"], rows), ""]


def md_table(header: list[str], rows: list[tuple[str, ...]] | list[list[str]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def workload_tables(runs: dict[str, Run]) -> list[str]:
    """Hit ratio with unit costs and miss-cost ratio with Pareto costs, a row per
    policy and a column per capacity."""
    lines: list[str] = []
    for model, metric, optimum, what in (
        ("unit", "hit_ratio", "Belady", "Hit ratio %, unit costs"),
        ("pareto", "miss_cost_ratio", "CostOPT", "Miss cost as % of the total, Pareto costs"),
    ):
        run = runs.get(model)
        if run is None:
            continue
        header = [what] + [f"{s['capacity']}" for s in run["sizes"]]
        rows: list[list[str]] = []
        for name in ONLINE + ["Belady"]:
            cells = [pct(policy(s, name)[metric]) if policy(s, name) else "–" for s in run["sizes"]]
            label = f"{name} (offline)" if name == "Belady" else name
            if name == "Corvane":
                label, cells = "**Corvane**", [f"**{c}**" for c in cells]
            rows.append([label] + cells)
        if optimum == "CostOPT":
            rows.append(
                ["CostOPT (offline)"]
                + [pct(s["bound"][metric]) if bound_ok(s) else "skipped" for s in run["sizes"]]
            )
        lines += [md_table(header, rows), ""]
    return lines


def corvane_versus(runs: dict[str, Run]) -> str:
    """A sentence per cost model: where Corvane ranks among the online policies."""
    parts = []
    for model, metric, better in (("unit", "hit_ratio", max), ("pareto", "miss_cost", min)):
        run = runs.get(model)
        if not run:
            continue
        ranks = []
        for size in run["sizes"]:
            values = {n: policy(size, n)[metric] for n in ONLINE if policy(size, n)}
            order = sorted(values, key=lambda n: values[n], reverse=better is max)
            ranks.append(order.index("Corvane") + 1 if "Corvane" in values else None)
        parts.append(
            f"{model}: Corvane ranks {', '.join(str(r) for r in ranks)} of {len(ONLINE)} "
            f"({'hit ratio' if model == 'unit' else 'miss cost'}) across the sizes"
        )
    return "; ".join(parts) + "."


# --- report ----------------------------------------------------------------


def speed_section(speed: dict[str, Any]) -> list[str]:
    runs = speed["runs"]
    requests = runs[0]["requests"] if runs else 0
    sizes = [s["capacity"] for s in runs[0]["sizes"]] if runs else []
    lines = [
        "## Speed",
        "",
        f"`{runs[0]['trace'] if runs else '?'}`, {requests:,} requests, every online policy at "
        f"{len(sizes)} sizes ({', '.join(map(str, sizes))} entries), 2 threads: "
        f"**{speed.get('wall_seconds', float('nan')):.1f} s** wall time. Requests per second per policy "
        "(each policy's replays, summed over the sizes; the machine is shared, so these vary by tens of percent):",
        "",
    ]
    rows = [
        (t["policy"], f"{t['requests_per_second'] / 1e6:.2f} M", f"{t['seconds']:.2f}")
        for t in speed.get("throughput", [])
    ]
    lines += [md_table(["policy", "requests/s", "seconds"], rows), ""]
    return lines


def write_report(
    study: dict[str, Any],
    speed: dict[str, Any] | None,
    out: Path,
    study_seconds: float | None,
    command: str | None,
) -> None:
    plots = out / "results"
    plots.mkdir(parents=True, exist_ok=True)
    for old in plots.glob("*.png"):
        old.unlink()
    grouped = group_runs(study)
    skipped = sorted(
        {
            r["trace"]
            for r in study["runs"]
            for s in r["sizes"]
            if s["bound"] and s["bound"]["status"] == "skipped"
        }
    )

    lines = [
        "# Simulator results",
        "",
        "Generated by `make sim` (tools/sim_report.py from corvane-sim's JSON); do not edit by hand.",
        "",
        "Every trace and synthetic workload below is replayed through the engine's adaptive controller "
        "(`corvane::CorvaneCache`, cache-aside: read, and on a miss write and drain `popitem()`, one simulated "
        "millisecond per request), twice: **Corvane** runs the package's policy (`EngineOptions::tuned()`: a "
        "frequency door between the FIFO and the approximate-LRU block, which scores a victim unused for 3 x "
        "capacity operations by at most 4 accesses and is open to any newcomer once its victim went unused for "
        "8 x capacity, and stands aside while the cost-aware block has no capacity, ties refused by the "
        "cost-aware block, a newcomer counted one access less by both, four sketch columns per "
        "entry, adaptation against the baseline ghost with a noise test, early once a ghost's saving stands out "
        "by 3 standard errors, recency by operation count, costs scaled as the package scales them) and "
        "**Corvane-reference** the reference design of `_corvane_cache_impl`. Beside them, seven baselines: LRU, FIFO, LFU (in-cache counts, ties by recency), "
        "ARC, W-TinyLFU (1% window, count-min admission, SLRU 20/80), W-TinyLFU HC (the same with a window that "
        "hill-climbs between 1 entry and 80%: it moves every 10 x capacity requests, reversing when the hit ratio "
        "fell, by a step of 6.25% of the capacity that decays by 0.98 a period) and GDSF (priority L + frequency "
        "x cost), "
        "each at five sizes: 1%, 2%, 5%, 10% and 25% of the trace's distinct keys, rounded up as the controller "
        "rounds (a multiple of 16, at least 16); every policy gets that same capacity, the one shown. "
        "Two offline optima bound what any policy could do: Belady's MIN for hits (it may bypass, that is "
        "decline to store, a missed key) and CostOPT, the exact least total miss cost (min-cost flow, also with "
        "bypass).",
        "",
        "Costs: **unit** (every miss costs 1, so miss cost counts misses) and **Pareto** (a heavy-tailed cost "
        "fixed per key: Pareto alpha 1.2 from XXH3 of the key, minimum 1, capped at 1000; mean about 4.7). "
        "*Miss-cost ratio* is the miss cost over the cost of all requests. *Gap closed* is the share of the "
        "distance from LRU to the optimum that a policy covers: 100% is optimal, 0% is LRU, negative is worse "
        "than LRU.",
        "",
    ]
    if command:
        lines += ["Command:", "", "```sh", command, "```", ""]
    if study_seconds is not None:
        lines += [f"The whole study took {study_seconds:.0f} s on a machine of {os.cpu_count()} cores.", ""]
    if skipped:
        lines += [
            f"CostOPT was skipped, at some or all sizes, where the problem is above the solver's work "
            f"limit (it grows with the trace length and the cache size): {', '.join(skipped)}. "
            f"Cost-gap figures cover the solved cells only.",
            "",
        ]

    lines += ["## Summary", ""]
    lines += [
        "Over all traces and sizes. *vs LRU* is the geometric mean of the policy's misses (unit) or miss cost "
        "(Pareto) divided by LRU's on the same trace and size: below 1 is better than LRU. *Corvane vs it* "
        "counts the trace/size cells where Corvane is better / equal / worse than that policy.",
        "",
        "### Unit costs: misses",
        "",
        md_table(
            [
                "policy",
                "vs LRU",
                "median gap closed to Belady %",
                "mean gap closed %",
                "cells",
                "Corvane vs it (w / t / l)",
            ],
            summary_rows(study, "unit", "hits"),
        ),
        "",
        "### Pareto costs: miss cost",
        "",
        md_table(
            [
                "policy",
                "vs LRU",
                "median gap closed to CostOPT %",
                "mean gap closed %",
                "cells with bound",
                "Corvane vs it (w / t / l)",
            ],
            summary_rows(study, "pareto", "cost"),
        ),
        "",
    ]

    lines += ["### Targets of the package's policy", "", *targets(study)]

    lines += ["## Per trace", ""]
    for trace, runs in grouped.items():
        base = next(iter(runs.values()))
        lines += [f"### {trace}", ""]
        desc = f"{base['requests']:,} requests, {base['distinct_keys']:,} distinct keys."
        if trace in CREDITED:
            desc += f" Trace © {CREDIT}, CC BY 4.0."
        lines += [desc, "", corvane_versus(runs), ""]
        lines += [f"![{trace}](results/{plot_curves(trace, runs, plots)})", ""]
        lines += workload_tables(runs)
        alloc = plot_allocation(trace, runs, plots)
        if alloc:
            lines += [f"![{trace} allocation](results/{alloc})", ""]

    if speed:
        lines += speed_section(speed)

    lines += [
        "## Data",
        "",
        "The glimpse, cpp, multi2 and sprite traces are the classic LIRS traces (Apache License 2.0). "
        f"The trace-mt-20121220 and trace-mt-20130703 traces are © {CREDIT}, published under CC BY 4.0. "
        "Both sets come from `../shared/data/traces` beside the project (see its README and licence files).",
        "",
    ]
    (out / "results.md").write_text("\n".join(lines))


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--study", type=Path, required=True)
    parser.add_argument("--speed", type=Path)
    parser.add_argument("--out", type=Path, default=Path("docs"))
    parser.add_argument("--study-seconds", type=float)
    parser.add_argument("--command", help="the corvane-sim command line, quoted in the report")
    args = parser.parse_args(argv)
    study = load(args.study)
    speed = load(args.speed) if args.speed else None
    write_report(study, speed, args.out, args.study_seconds, args.command)
    print(f"wrote {args.out / 'results.md'} and {len(list((args.out / 'results').glob('*.png')))} plots")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
