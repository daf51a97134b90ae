"""Wall times of the scaled pass against the plain one at high degree: bench/instruction_counts
(which prints the seconds of its evaluations alone) at radius 1 and at a larger radius, for one
or two builds, in interleaved rounds in random order on one pinned core; per configuration the
median seconds per point, the spread over the rounds, and the ratio of the medians.

    python3 bench/scaled_times.py PROGRAM [PROGRAM ...] [--core 11] [--rounds 15] \\
        [--degree 2190] [--radius 1.5] [--points 16] [--orders 1] [--modes point,lanes,batch]

Times are the machine's at that moment; on a shared machine only the ratios of one run compare.
"""
import argparse
import random
import re
import statistics
import subprocess


def seconds(program, core, degree, order, mode, radius, points):
    run = subprocess.run(["taskset", "-c", str(core), program, str(degree), str(order), mode, "1",
                          str(radius), str(points)], capture_output=True, text=True, check=True)
    return float(re.search(r"seconds ([0-9.e+-]+)", run.stderr).group(1)) / points


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("programs", nargs="+")
    parser.add_argument("--core", type=int, default=11)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--degree", type=int, default=2190)
    parser.add_argument("--radius", type=float, default=1.5)
    parser.add_argument("--points", type=int, default=16)
    parser.add_argument("--orders", default="1")
    parser.add_argument("--modes", default="point,lanes,batch")
    args = parser.parse_args()
    configs = [(p, int(o), mode, r) for p in args.programs for o in args.orders.split(",")
               for mode in args.modes.split(",") for r in (1.0, args.radius)]
    times = {c: [] for c in configs}
    for _ in range(args.rounds):
        order = list(configs)
        random.shuffle(order)
        for c in order:
            times[c].append(seconds(c[0], args.core, args.degree, c[1], c[2], c[3], args.points))
    print(f"Seconds per point at degree {args.degree}, {args.rounds} interleaved rounds on core "
          f"{args.core}, {args.points} positions: median (min-max)")
    print(f"| program | N | path | r = 1 | r = {args.radius} | ratio of medians |")
    print("|---|---|---|---|---|---|")
    for p in args.programs:
        for o in args.orders.split(","):
            for mode in args.modes.split(","):
                plain, scaled = times[(p, int(o), mode, 1.0)], times[(p, int(o), mode, args.radius)]
                print(f"| {p} | {o} | {mode} | {statistics.median(plain):.4f} "
                      f"({min(plain):.4f}-{max(plain):.4f}) | {statistics.median(scaled):.4f} "
                      f"({min(scaled):.4f}-{max(scaled):.4f}) | "
                      f"{statistics.median(scaled) / statistics.median(plain):.2f} |")


if __name__ == "__main__":
    main()
