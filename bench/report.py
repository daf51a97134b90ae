"""Points per second and speed ratios from Google Benchmark's JSON (build/bench.json).

Usage: python bench/report.py [build/bench.json] [--check]

Prints, for every degree, the median points per second of each benchmark, and the ratios that
the performance targets are stated in, each marked when it falls below its target; then the
machine's own rates measured in the same run (one core's register-only vector operations, eight
threads' together), the fraction of the one-core peak that each one-point and four-lane benchmark
reaches, and the solver's 8-thread scaling against the machine's. With --check the exit status is
1 when a target fails at a degree it applies to.

The fraction of the peak: ops_per_point (the benchmark's counter, the expansion's multiplies,
adds and fused multiply-adds, each counted as one, computed in bench/operation_count.hpp from the
product table and the degree) times points per second, over four lanes times the vector
operations per second of machine/peak/fma. A four-lane benchmark at fraction 1 would keep both
fused multiply-add pipes busy with the plain reading's own operations and nothing else; a
one-point benchmark is held to the same four-lane peak.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

DEGREES = (2, 8, 20, 70, 200)
TARGET_DEGREES = (20, 70, 200)

# (description, numerator, denominator, factor, minimum ratio); the target applies at
# TARGET_DEGREES.
TARGETS = (
    (
        "four-lane acceleration / GeographicLib gradient",
        "ours/accel/lanes/{d}",
        "geographiclib/gradient/{d}",
        1,
        2.5,
    ),
    (
        "one-point acceleration / GeographicLib gradient",
        "ours/accel/point/{d}",
        "geographiclib/gradient/{d}",
        1,
        1.0,
    ),
    (
        "four-lane Jacobian / GeographicLib FD Jacobian",
        "ours/jacobian/lanes/{d}",
        "geographiclib/fd_jacobian/{d}",
        1,
        4.0,
    ),
    (
        "one-point Jacobian / literal Jacobian",
        "ours/jacobian/point/{d}",
        "literal/jacobian/{d}",
        1,
        5.0,
    ),
    (
        "one-point adjoint Hessian / literal",
        "ours/hessian/point/{d}",
        "literal/hessian/{d}",
        1,
        6.0,
    ),
    (
        "four-lane adjoint Hessian / literal",
        "ours/hessian/lanes/{d}",
        "literal/hessian/{d}",
        1,
        12.0,
    ),
    (
        "solver, 8 threads / (8 x 1 thread)",
        "ours/solver/{d}/threads:8",
        "ours/solver/{d}/threads:1",
        8,
        0.7,
    ),
    # One point against the four-lane path's per-point rate: within 1.3 x its time.
    (
        "one-point acceleration / four-lane, per point",
        "ours/accel/point/{d}",
        "ours/accel/lanes/{d}",
        1,
        round(1 / 1.3, 2),
    ),
    (
        "one-point Jacobian / four-lane, per point",
        "ours/jacobian/point/{d}",
        "ours/jacobian/lanes/{d}",
        1,
        round(1 / 1.3, 2),
    ),
    (
        "one-point adjoint Hessian / four-lane, per point",
        "ours/hessian/point/{d}",
        "ours/hessian/lanes/{d}",
        1,
        round(1 / 1.3, 2),
    ),
)

# Fraction of the one-core peak: (benchmark, target or None, degrees the target applies at).
PEAK_ROWS = (
    ("ours/accel/lanes", 0.85, (70,)),
    ("ours/jacobian/lanes", 0.87, (70,)),
    ("ours/hessian/lanes", 0.85, (70,)),
    ("ours/accel/point", None, ()),
    ("ours/jacobian/point", None, ()),
    ("ours/hessian/point", None, ()),
)
SOLVER_CEILING_TARGET = 0.9


def median_records(path: Path) -> dict[str, dict]:
    """Each benchmark's record (rates and counters): the median aggregate, else the single run."""
    report = json.loads(path.read_text())
    records: dict[str, dict] = {}
    for b in report["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                records[name] = b
        else:
            records.setdefault(name, b)
    return records


def table_header(first: str) -> None:
    print(f"| {first} | " + " | ".join(f"D = {d}" for d in DEGREES) + " |")
    print("|---" * (len(DEGREES) + 1) + "|")


def main() -> int:
    args = [a for a in sys.argv[1:] if a != "--check"]
    path = Path(args[0] if args else "build/bench.json")
    records = median_records(path)
    rates = {name: b["items_per_second"] for name, b in records.items()}
    context = json.loads(path.read_text())["context"]
    print(f"{context.get('num_cpus')} CPUs at {context.get('mhz_per_cpu')} MHz, {context['date']}")
    print("\nMedian points per second")
    table_header("benchmark")

    def with_degree(name: str, d: int | str) -> str:
        parts = name.split("/")
        return "/".join(str(d) if p == "D" else p for p in parts)

    rows = sorted({"/".join("D" if p.isdigit() else p for p in n.split("/")) for n in rates})
    rows = [row for row in rows if "D" in row.split("/")]  # the machine's rows are printed last
    for row in rows:
        cells = []
        for d in DEGREES:
            value = rates.get(with_degree(row, d))
            cells.append(f"{value:,.0f}" if value is not None else "")
        print(f"| {row} | " + " | ".join(cells) + " |")

    print("\nRatios (target in brackets, at D = " + ", ".join(map(str, TARGET_DEGREES)) + ")")
    table_header("ratio")
    failed = False
    for text, top, bottom, factor, minimum in TARGETS:
        cells = []
        for d in DEGREES:
            a, b = rates.get(top.format(d=d)), rates.get(bottom.format(d=d))
            if a is None or b is None:
                cells.append("")
                continue
            ratio = a / (factor * b)
            holds = ratio >= minimum or d not in TARGET_DEGREES
            failed = failed or not holds
            cells.append(f"{ratio:.2f}" + ("" if holds else " (below)"))
        print(f"| {text} [{minimum}] | " + " | ".join(cells) + " |")

    failed = print_peak(records) or failed
    failed = print_threads(rates) or failed
    return 1 if failed and "--check" in sys.argv else 0


def print_peak(records: dict[str, dict]) -> bool:
    """The one-core peak and each benchmark's fraction of it; True when a target fails."""
    peaks = {
        op: records[f"machine/peak/{op}"]["items_per_second"]
        for op in ("fma", "mul", "add", "fma_add")
        if f"machine/peak/{op}" in records
    }
    if "fma" not in peaks:
        print("\nNo machine/peak/fma in this run (no AVX2/FMA): no fraction of the peak.")
        return False
    print(
        "\nOne core's register-only AVX2 rate in this run, four-double vector operations per "
        "second (12 independent chains of one operation; fma_add: fused multiply-adds and adds "
        "side by side):"
    )
    print("  " + ", ".join(f"{op} {rate / 1e9:.3f} G/s" for op, rate in peaks.items()))
    peak = peaks["fma"]
    print(
        "\nFraction of that fma peak (4 lanes x "
        f"{peak / 1e9:.3f} G/s) reached with the plain reading's own operations (multiplies, "
        "adds and fused multiply-adds, each one operation) [target at D = 70]"
    )
    table_header("benchmark")
    failed = False
    for row, target, at in PEAK_ROWS:
        cells = []
        for d in DEGREES:
            b = records.get(f"{row}/{d}")
            if b is None or "ops_per_point" not in b:
                cells.append("")
                continue
            fraction = b["ops_per_point"] * b["items_per_second"] / (4 * peak)
            holds = target is None or d not in at or fraction >= target
            failed = failed or not holds
            cells.append(f"{fraction:.2f}" + ("" if holds else " (below)"))
        label = row if target is None else f"{row} [{target}]"
        print(f"| {label} | " + " | ".join(cells) + " |")
    counts = []
    for row in ("ours/accel/lanes", "ours/jacobian/lanes", "ours/hessian/lanes"):
        b = records.get(f"{row}/70")
        if b is not None and "ops_per_point" in b:
            counts.append(
                f"{row.split('/')[1]} {b['ops_per_point']:,.0f} ({b['fma_per_point']:,.0f} fma)"
            )
    if counts:
        print("Operations of one expansion at D = 70: " + ", ".join(counts) + ".")
    return failed


def print_threads(rates: dict[str, float]) -> bool:
    """The solver's 8-thread scaling against the machine's; True when the target fails."""
    one, eight = (
        rates.get("machine/fma_shares/threads:1"),
        rates.get("machine/fma_shares/threads:8"),
    )
    if not (one and eight):
        return False
    ceiling = eight / (8 * one)
    print(
        f"\nThe machine's own 8-thread ceiling in this run (equal shares of register-only "
        f"multiply-adds): {ceiling:.2f} of 8 x its 1-thread rate."
    )
    print(f"Solver pass, 8 threads, against that ceiling [target {SOLVER_CEILING_TARGET}]")
    table_header("solver")
    scaling, against = [], []
    failed = False
    for d in DEGREES:
        s1, s8 = rates.get(f"ours/solver/{d}/threads:1"), rates.get(f"ours/solver/{d}/threads:8")
        if not (s1 and s8):
            scaling.append("")
            against.append("")
            continue
        ratio = s8 / (8 * s1)
        holds = ratio / ceiling >= SOLVER_CEILING_TARGET or d not in TARGET_DEGREES
        failed = failed or not holds
        scaling.append(f"{ratio:.2f}")
        against.append(f"{ratio / ceiling:.2f}" + ("" if holds else " (below)"))
    print("| 8 threads / (8 x 1 thread) | " + " | ".join(scaling) + " |")
    print("| machine's ceiling | " + " | ".join(f"{ceiling:.2f}" for _ in DEGREES) + " |")
    print("| solver / machine's ceiling | " + " | ".join(against) + " |")
    return failed


if __name__ == "__main__":
    sys.exit(main())
