"""The scaled pass against the plain one at high degree, in instructions per point counted by
valgrind's callgrind: every position at radius 1 and at a larger radius, per Taylor order and
path, and the ratio of the two. At degree 2190 and r = 1 only the orders m with u^m < 2^-600
(u = cos(latitude)) run scaled, the highest orders of positions above about 34 degrees; at
r = 1.5 most orders of every position do.

    python3 bench/scaled_counts.py build-release/bench/instruction_counts \\
        [--degree 2190] [--radius 1.5] [--points 8] [--orders 1,2,3] \\
        [--modes point,lanes] [--cores 7,8,9,10,11] [--once]

Each count is (total at 2 repetitions - total at 1) / points, like bench/instructions.py, or with
--once the total at 1 repetition / points (callgrind collects inside the timed loop only, so the
two differ by the loop's own few instructions; at high degree one run takes minutes). The runs
are spread over the given cores, one valgrind per core (taskset outside valgrind). Under valgrind
(AVX2) a batch is four points, the same instance as the four lanes.
"""
import argparse
import concurrent.futures
import re
import subprocess
import sys
import threading


def collected(program, core, degree, order, mode, reps, radius, points):
    command = ["taskset", "-c", str(core), "valgrind", "--tool=callgrind",
               "--callgrind-out-file=/dev/null", "--collect-atstart=no",
               "--toggle-collect=*::run<*", program, str(degree), str(order), mode, str(reps),
               str(radius), str(points)]
    run = subprocess.run(command, capture_output=True, text=True)
    match = re.search(r"Collected : (\d+)", run.stderr)
    if run.returncode != 0 or not match:
        sys.exit(f"no instruction count from callgrind (exit {run.returncode}):\n{run.stderr}")
    return int(match.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--degree", type=int, default=2190)
    parser.add_argument("--radius", type=float, default=1.5)
    parser.add_argument("--points", type=int, default=8)
    parser.add_argument("--orders", default="1,2,3")
    parser.add_argument("--modes", default="point,lanes")
    parser.add_argument("--cores", default="7,8,9,10,11")
    parser.add_argument("--once", action="store_true")
    args = parser.parse_args()
    orders = [int(o) for o in args.orders.split(",")]
    modes = args.modes.split(",")
    cores = [int(c) for c in args.cores.split(",")]
    free = list(cores)
    lock = threading.Lock()

    def count(job):
        with lock:
            core = free.pop()
        try:
            return collected(args.program, core, args.degree, *job, args.points)
        finally:
            with lock:
                free.append(core)

    jobs = [(order, mode, reps, radius) for order in orders for mode in modes
            for radius in (1.0, args.radius) for reps in ((1,) if args.once else (1, 2))]
    with concurrent.futures.ThreadPoolExecutor(len(cores)) as pool:
        totals = dict(zip(jobs, pool.map(count, jobs)))

    def per_point(order, mode, radius):
        if args.once:
            return totals[(order, mode, 1, radius)] / args.points
        return (totals[(order, mode, 2, radius)] - totals[(order, mode, 1, radius)]) / args.points

    print(f"Instructions per point at degree {args.degree} (callgrind, {args.points} positions, "
          f"{'1 repetition' if args.once else 'difference of 2 and 1 repetitions'}): radius 1 against radius {args.radius}")
    print(f"| N | path | r = 1 | r = {args.radius} | ratio |")
    print("|---|---|---|---|---|")
    for order in orders:
        for mode in modes:
            plain = per_point(order, mode, 1.0)
            scaled = per_point(order, mode, args.radius)
            print(f"| {order} | {mode} | {plain:,.0f} | {scaled:,.0f} | {scaled / plain:.2f} |")


if __name__ == "__main__":
    main()
