"""The inertial variational_rhs (Gravity.inertial(frames.earth(), ...)) against the body-fixed
one at degree 70, in paired rounds that alternate which runs first; pin it to one core:

    taskset -c 9 .venv/bin/python bench/inertial_speed.py [ROUNDS]

Each round calls both 20,000 times at times 10 s apart (as an integrator's stages come), and
prints the medians, the spread and the ratio inertial / body-fixed.
"""

import statistics
import sys
import time
from datetime import UTC, datetime

import numpy as np

import pelorin_harmonics as ph
from pelorin_harmonics import frames

g = ph.Gravity(ph.load_model("JGM3"), 70)
gi = g.inertial(frames.earth(), datetime(2026, 6, 1, tzinfo=UTC))
y = np.concatenate([[7e6, 1e5, 1e6], [0, 7.5e3, 0], np.eye(6).ravel()])
# Times as an integrator takes them: a step of 60 s, six stages each.
ts = np.arange(20000) * 10.0


def body():
    f = g.variational_rhs
    for t in ts:
        f(t, y)


def inertial():
    f = gi.variational_rhs
    for t in ts:
        f(t, y)


body()
inertial()
rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 15
ratios, tb, ti = [], [], []
for k in range(rounds):
    pair = [("b", body), ("i", inertial)] if k % 2 == 0 else [("i", inertial), ("b", body)]
    out = {}
    for name, fn in pair:
        t0 = time.perf_counter()
        fn()
        out[name] = (time.perf_counter() - t0) / len(ts)
    tb.append(out["b"])
    ti.append(out["i"])
    ratios.append(out["i"] / out["b"])


def line(label, values, scale=1e6, unit=" us"):
    middle, low, high = statistics.median(values), min(values), max(values)
    return f"{label:<11} median {middle * scale:.3f}{unit}  [{low * scale:.3f}, {high * scale:.3f}]"


print(line("body-fixed", tb))
print(line("inertial", ti))
print(line("ratio", ratios, 1.0, "") + f" over {rounds} rounds")
