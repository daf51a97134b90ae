"""Points per second and speed ratios from Google Benchmark's JSON (build/bench.json).

Usage: python bench/report.py [build/bench.json] [--check]

Prints, for every degree, the median points per second of each benchmark, and the ratios that
the performance targets are stated in, each marked when it falls below its target. With --check
the exit status is 1 when a target fails at degree 20, 70 or 200.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

DEGREES = (2, 8, 20, 70, 200)

# (description, numerator, denominator, factor, minimum ratio)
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
)


def medians(path: Path) -> dict[str, float]:
    """items_per_second of each benchmark: the median aggregate, else the single run."""
    report = json.loads(path.read_text())
    rates: dict[str, float] = {}
    for b in report["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                rates[name] = b["items_per_second"]
        else:
            rates.setdefault(name, b["items_per_second"])
    return rates


def main() -> int:
    args = [a for a in sys.argv[1:] if a != "--check"]
    path = Path(args[0] if args else "build/bench.json")
    rates = medians(path)
    context = json.loads(path.read_text())["context"]
    print(f"{context.get('num_cpus')} CPUs at {context.get('mhz_per_cpu')} MHz, {context['date']}")
    print("\nMedian points per second")
    header = "| benchmark | " + " | ".join(f"D = {d}" for d in DEGREES) + " |"
    print(header)
    print("|---" * (len(DEGREES) + 1) + "|")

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

    print("\nRatios (target in brackets)")
    print("| ratio | " + " | ".join(f"D = {d}" for d in DEGREES) + " |")
    print("|---" * (len(DEGREES) + 1) + "|")
    failed = False
    for text, top, bottom, factor, minimum in TARGETS:
        cells = []
        for d in DEGREES:
            a, b = rates.get(top.format(d=d)), rates.get(bottom.format(d=d))
            if a is None or b is None:
                cells.append("")
                continue
            ratio = a / (factor * b)
            holds = ratio >= minimum
            if d in (20, 70, 200) and not holds:
                failed = True
            cells.append(f"{ratio:.2f}" + ("" if holds else " (below)"))
        print(f"| {text} [{minimum}] | " + " | ".join(cells) + " |")
    one, eight = (
        rates.get("machine/fma_shares/threads:1"),
        rates.get("machine/fma_shares/threads:8"),
    )
    if one and eight:
        print(
            f"\nThe machine's own 8-thread ceiling in this run (equal shares of register-only "
            f"multiply-adds): {eight / (8 * one):.2f} of 8 x its 1-thread rate."
        )
    return 1 if failed and "--check" in sys.argv else 0


if __name__ == "__main__":
    sys.exit(main())
