"""Memory and time of a field by degree: the bytes a field holds, the peak of building it, and the
time of one point per Taylor order.

    .venv/bin/python bench/field_memory.py [--time] [--gravity] DEGREE [DEGREE ...]

For each degree, C and S are random full-order float64 matrices (the inputs). The process's peak
resident size is reset (/proc/self/clear_refs) just before the call that builds the field
(`acceleration_function`, or with --gravity `pelorin_harmonics._gravity.Field`), and read after
it: "peak" is that peak over the resident size before the call, "held" what the call leaves
resident, both in bytes, and "whole" the process's peak with the inputs. With --time, the one-point
time of each Taylor order (compute, jacobian, computeall: orders 1, 2, 3) at a point of latitude
45 degrees, r = 1.001, the best of a few calls. One JSON line per degree.
"""

from __future__ import annotations

import argparse
import json
import time

import numpy as np


def status(key: str) -> int:
    """A /proc/self/status entry in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def reset_peak() -> None:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def inputs(degree: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(degree)
    size = degree + 1
    C = rng.standard_normal((size, size))
    S = rng.standard_normal((size, size))
    return C, S


def build(degree: int, gravity: bool, C: np.ndarray, S: np.ndarray):
    if gravity:
        from pelorin_harmonics import _gravity

        return _gravity.Field(C, S, degree, degree, 3.986004415e14, 6378136.3, True, 0.0)
    import asset_asrl  # noqa: F401  (the host registers its classes)
    import pelorin_harmonics_native as native

    return native.acceleration_function(C, S, degree, degree)


def one_point_seconds(function, rounds: int) -> dict[str, float]:
    latitude, longitude = np.radians(45.0), 0.3
    c = np.cos(latitude)
    x = 1.001 * np.array([c * np.cos(longitude), c * np.sin(longitude), np.sin(latitude)])
    lm = np.array([0.3, -1.1, 0.7])
    calls = {
        "order 1": lambda: function.compute(x),
        "order 2": lambda: function.jacobian(x),
        "order 3": lambda: function.computeall(x, lm),
    }
    best = {}
    for name, call in calls.items():
        call()
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
        best[name] = min(times)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("degrees", type=int, nargs="+")
    parser.add_argument("--time", action="store_true", help="time one point per Taylor order")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--gravity", action="store_true", help="build _gravity.Field instead")
    args = parser.parse_args()
    for degree in args.degrees:
        C, S = inputs(degree)
        before = status("VmRSS")
        reset_peak()
        start = time.perf_counter()
        field = build(degree, args.gravity, C, S)
        seconds = time.perf_counter() - start
        whole = status("VmHWM")
        after = status("VmRSS")
        row = {
            "degree": degree,
            "inputs": C.nbytes + S.nbytes,
            "held": after - before,
            "peak": whole - before,
            "peak/held": round((whole - before) / max(after - before, 1), 4),
            "whole": whole,
            "build seconds": round(seconds, 3),
        }
        if args.time and not args.gravity:
            row["one point seconds"] = one_point_seconds(field, args.rounds)
        print(json.dumps(row), flush=True)
        del field, C, S


if __name__ == "__main__":
    main()
