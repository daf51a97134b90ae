"""Every evaluation on a thread of 128 KiB stack (Python's own threads and musl's default have no
more; hosts and users evaluate on threads of their own): the stand-in host's function and
Gravity, one point, four lanes, batches and kkt_pass, orders 1 to 3, at degree 200 and at degree
2190 (whose lowest orders run one at a time, the rest in groups, many of them scaled), give the
main thread's bits. The threads run in a child interpreter, so that a stack overflow (a
segmentation fault) fails the test instead of ending the worker that runs it."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import child_environment

# The child: argv[1] the degree, argv[2] the thread's stack in bytes. It prints one JSON line:
# the calls whose results on the small-stack thread differ from the main thread's.
CHILD = r"""
import json, sys, threading
sys.path.insert(0, sys.argv[3])
import numpy as np
import pelorin_harmonics as ph
from asset_asrl.Solvers import kkt_pass
from conftest import model_of
from pelorin_harmonics_native import acceleration_function

degree, stack = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(degree)
n = np.arange(degree + 1, dtype=float)[:, None]
C = np.tril(rng.normal(size=(degree + 1, degree + 1))) * 1e-6 / (n + 1)
S = np.tril(rng.normal(size=(degree + 1, degree + 1))) * 1e-6 / (n + 1)
C[:2], S[:2], S[:, 0] = 0.0, 0.0, 0.0
function = acceleration_function(C, S, degree, degree)
vectorized = function.deep_copy()
vectorized.enable_vectorization(True)
gravity = ph.Gravity(model_of(C, S, 3.986004415e14, 6378136.3), degree)

# Five points (a group of four lanes and one alone) for the host, a whole number of the engine's
# batches (8 and 4 lanes) for Gravity.
directions = rng.normal(size=(8, 3))
X = directions / np.linalg.norm(directions, axis=1, keepdims=True) * rng.uniform(1.05, 1.6, (8, 1))
L = rng.normal(size=(8, 3))
R = X * gravity.radius
y6 = np.concatenate([R[0], [10.0, 7.5e3, -20.0]])
y42 = np.concatenate([y6, np.eye(6).ravel()])
V = np.arange(15).reshape(5, 3)

CALLS = {
    "compute": lambda: function.compute(X[0]),
    "jacobian": lambda: function.jacobian(X[0]),
    "adjointgradient": lambda: function.adjointgradient(X[0], L[0]),
    "adjointhessian": lambda: function.adjointhessian(X[0], L[0]),
    "computeall": lambda: function.computeall(X[0], L[0]),
    "compute_many": lambda: function.compute_many(X[:5]),
    "jacobian_many": lambda: function.jacobian_many(X[:5]),
    "adjointhessian_many": lambda: function.adjointhessian_many(X[:5], L[:5]),
    "kkt_pass": lambda: kkt_pass(function, X[:5].ravel(), L[:5].ravel(), V, V, threads=1),
    "kkt_pass-vectorized": lambda: kkt_pass(
        vectorized, X[:5].ravel(), L[:5].ravel(), V, V, threads=1
    ),
    "orbit_rhs": lambda: gravity.orbit_rhs(0.0, y6),
    "variational_rhs": lambda: gravity.variational_rhs(0.0, y42),
}
for name in ("potential", "acceleration", "jacobian", "acceleration_and_jacobian"):
    CALLS[f"Gravity.{name}"] = lambda name=name: getattr(gravity, name)(R[0])
    CALLS[f"Gravity.{name}-batch"] = lambda name=name: getattr(gravity, name)(R)
for name in ("adjoint_gradient", "adjoint_hessian"):
    CALLS[f"Gravity.{name}"] = lambda name=name: getattr(gravity, name)(R[0], L[0])
    CALLS[f"Gravity.{name}-batch"] = lambda name=name: getattr(gravity, name)(R, L)


def bits(result):
    # Each array's bytes; a sparse matrix's arrays (kkt_pass's KKT).
    if isinstance(result, (tuple, list)):
        return [bits(r) for r in result]
    if hasattr(result, "indptr"):
        return [bits(result.data), bits(result.indices), bits(result.indptr)]
    return np.asarray(result).tobytes()


def evaluate_all():
    return {name: bits(call()) for name, call in CALLS.items()}


expected = evaluate_all()
found = {}
threading.stack_size(stack)
worker = threading.Thread(target=lambda: found.update(evaluate_all()))
worker.start()
worker.join()
print(json.dumps({"calls": len(CALLS),
                  "differ": sorted(name for name in CALLS if found.get(name) != expected[name])}))
"""

# Under `make asan-pytest` (detect_stack_use_after_return=1) the instrumented frames, redzones
# and all, live on the sanitizer's fake stack on the heap: the same stack serves there.
STACK = 128 * 1024


# Degree 2190 takes the sanitizers minutes: `make check` runs it uninstrumented, and degree 200
# runs the same schedules under them.
@pytest.mark.parametrize("degree", [200, pytest.param(2190, marks=pytest.mark.slow)])
def test_every_call_on_a_small_thread_stack_gives_the_main_threads_bits(degree):
    run = subprocess.run(
        [sys.executable, "-c", CHILD, str(degree), str(STACK), str(Path(__file__).parent)],
        capture_output=True,
        text=True,
        env=child_environment(),
        timeout=900,
    )
    assert run.returncode == 0, (
        f"the child ended with status {run.returncode} (a negative status is a signal: -11 a "
        f"segmentation fault)\n{run.stderr[-4000:]}"
    )
    outcome = json.loads(run.stdout.strip().splitlines()[-1])
    assert outcome["calls"] == 24
    assert outcome["differ"] == []
