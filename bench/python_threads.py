"""Speed-up of 4 Python threads over 1 on the stand-in host's many-point methods, beside the
machine's own 4-thread ceiling measured in the same run.

Each thread does the same work W: one call of a many-point method on points of its own, on one
shared degree-70 field (random Kaula-like coefficients, positions at radius 1 to 2). The speed-up
is 4 t1 / t4, t1 the time of W on one thread and t4 the wall time of four threads doing W each at
once. The ceiling is the same ratio for asset_asrl._asset._multiply_adds, register-only arithmetic
without the GIL: what four threads of pure computation gain on this machine at this moment (its
vCPUs are shared with other work), with nothing of the host or the field in it. Repetitions are
interleaved and the medians printed.

Usage: .venv/bin/python bench/python_threads.py [--repetitions N] [--threads T]
(`make bench-threads`).
"""

from __future__ import annotations

import argparse
import statistics
import threading
import time

import numpy as np
from asset_asrl import _asset
from pelorin_harmonics_native import acceleration_function

DEGREE = 70
# Points per thread for each method: about 0.5 to 1 s of work at degree 70.
WORK = {"compute_many": 100_000, "jacobian_many": 20_000, "adjointhessian_many": 8_000}


def kaula_field(degree, seed=1):
    rng = np.random.default_rng(seed)
    n = np.arange(degree + 1, dtype=float)[:, None]
    scale = 1e-5 / np.maximum(n, 1.0) ** 2
    C = np.tril(rng.normal(size=(degree + 1, degree + 1))) * scale
    S = np.tril(rng.normal(size=(degree + 1, degree + 1))) * scale
    S[:, 0] = 0.0
    return acceleration_function(C, S, degree, degree)


def points(n, seed):
    rng = np.random.default_rng(seed)
    directions = rng.normal(size=(n, 3))
    return directions / np.linalg.norm(directions, axis=1, keepdims=True) * rng.uniform(
        1.0, 2.0, size=(n, 1)
    )


def wall_time(jobs):
    """Wall time of running every job at once, one thread each (a single job runs on its own)."""
    threads = [threading.Thread(target=job) for job in jobs]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start


def speedup(make_job, threads):
    one = wall_time([make_job(0)])
    many = wall_time([make_job(t) for t in range(threads)])
    return threads * one / many


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    T = args.threads

    f = kaula_field(DEGREE)
    inputs = {
        method: [(points(n, 100 + t), np.sin(points(n, 200 + t))) for t in range(T)]
        for method, n in WORK.items()
    }
    calls = {
        "compute_many": lambda X, L: f.compute_many(X),
        "jacobian_many": lambda X, L: f.jacobian_many(X),
        "adjointhessian_many": lambda X, L: f.adjointhessian_many(X, L),
    }

    # Multiply-add rounds for about as long as one compute_many call.
    rounds = 1_000_000
    while True:
        start = time.perf_counter()
        _asset._multiply_adds(rounds)
        if time.perf_counter() - start > 0.2:
            break
        rounds *= 4

    def ceiling_job(t):
        return lambda: _asset._multiply_adds(rounds)

    def method_job(method):
        return lambda t: lambda: calls[method](*inputs[method][t])

    results = {name: [] for name in ["ceiling", *WORK]}
    for _ in range(args.repetitions):
        results["ceiling"].append(speedup(ceiling_job, T))
        for method in WORK:
            results[method].append(speedup(method_job(method), T))

    ceiling = statistics.median(results["ceiling"])
    print(
        f"{T} Python threads over 1, degree {DEGREE}, medians of {args.repetitions} interleaved "
        "repetitions"
    )
    print(f"{'work per thread':<40} {'speed-up':>9} {'/ ceiling':>10}")
    print(f"{'machine ceiling: register multiply-adds':<40} {ceiling:9.2f} {'':>10}")
    for method, n in WORK.items():
        s = statistics.median(results[method])
        label = f"{method}, {n:,} points"
        print(f"{label:<40} {s:9.2f} {s / ceiling:10.2f}")
    spread = ", ".join(f"{v:.2f}" for v in results["ceiling"])
    print(f"ceiling per repetition: {spread}")


if __name__ == "__main__":
    main()
