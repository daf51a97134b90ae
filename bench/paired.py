"""Old against new: two bench_field binaries (or one with two option sets) run in alternation,
in random order, pinned to one core, for ROUNDS rounds; per benchmark the median points per
second of each side, their ratio and the spread of the ratio over the rounds.

    python3 bench/paired.py --rounds 15 --core 9 --filter 'ours/.*/(20|70|200)$' \\
        OLD_BINARY[:OPTIONS] NEW_BINARY[:OPTIONS]

OPTIONS are passed to the binary (e.g. new/bench_field:--isa=avx2). Times are the machine's at
that moment; only the ratios of one run mean anything on a shared machine.

Each round runs a fresh copy of each binary. Where a file's pages land in memory can slow one
benchmark of every run of that file (seen: 2.2 times, the same bytes copied ran at full speed);
copies kept until the end (each in pages of its own) make that one round's draw instead of the
whole comparison's.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import tempfile


def run(side, core, bench_filter, min_time, copy):
    binary, _, options = side.partition(":")
    shutil.copy2(binary, copy)
    command = ["taskset", "-c", str(core), copy, f"--benchmark_filter={bench_filter}",
               f"--benchmark_min_time={min_time}", "--benchmark_format=json"]
    command += [o for o in options.split(",") if o]
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        rates[b["name"]] = b.get("items_per_second", 0.0)
    return rates


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--core", type=int, default=9)
    parser.add_argument("--filter", default="ours/")
    parser.add_argument("--min-time", default="0.05")
    args = parser.parse_args()
    rates = {"old": [], "new": []}
    with tempfile.TemporaryDirectory() as folder:
        for round_ in range(args.rounds):
            order = ["old", "new"]
            random.shuffle(order)
            for side in order:
                copy = os.path.join(folder, f"{side}-{round_}")
                rates[side].append(run(getattr(args, side), args.core, args.filter,
                                       args.min_time, copy))
    names = [n for n in rates["new"][0] if n in rates["old"][0]]
    print(f"{args.rounds} rounds, core {args.core}; old = {args.old}, new = {args.new}")
    print("| benchmark | old points/s (median) | new points/s (median) | new / old median | "
          "ratio per round, min-max |")
    print("|---|---|---|---|---|")
    for name in names:
        old = [r[name] for r in rates["old"]]
        new = [r[name] for r in rates["new"]]
        ratios = [n / o for n, o in zip(new, old) if o > 0]
        print(f"| {name} | {statistics.median(old):,.0f} | {statistics.median(new):,.0f} | "
              f"{statistics.median(new) / statistics.median(old):.3f} | "
              f"{min(ratios):.2f}-{max(ratios):.2f} |")


if __name__ == "__main__":
    main()
