"""The stand-in host when memory runs out: MemoryError from every call whose input copy cannot be
allocated, and kkt_pass's deep copies of the function, at most one per share of applications."""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys

import numpy as np
import pytest
from asset_asrl.Solvers import kkt_pass
from conftest import child_environment
from pelorin_harmonics_native import acceleration_function


def small_function():
    C = np.zeros((4, 4))
    C[2, 0], C[3, 2] = 1.0, 0.25
    return acceleration_function(C, np.zeros((4, 4)), 3, 3)


# Views of one element whose copies are larger than any address space: the failure is the same on
# every machine, whatever its memory.
HUGE_POINTS = np.broadcast_to([1.0, 2.0, 3.0], (2**44, 3))
HUGE_VECTOR = np.broadcast_to(1.0, (2**46,))
HUGE_INDICES = np.broadcast_to(np.arange(3), (2**44, 3))
SMALL = {"X": np.ones(3), "L": np.ones(3), "V": np.array([[0, 1, 2]]), "K": np.array([[0, 1, 2]])}


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda f: f.compute_many(HUGE_POINTS), id="compute_many"),
        pytest.param(lambda f: f.jacobian_many(HUGE_POINTS), id="jacobian_many"),
        pytest.param(
            lambda f: f.adjointhessian_many(HUGE_POINTS, np.ones((2, 3))), id="hessian_many-X"
        ),
        pytest.param(
            lambda f: f.adjointhessian_many(np.ones((2, 3)), HUGE_POINTS), id="hessian_many-L"
        ),
        pytest.param(lambda f: f.compute(HUGE_VECTOR), id="compute"),
        pytest.param(lambda f: f.computeall(np.ones(3), HUGE_VECTOR), id="computeall-lm"),
        pytest.param(lambda f: kkt_pass(f, **(SMALL | {"X": HUGE_VECTOR})), id="kkt_pass-X"),
        pytest.param(lambda f: kkt_pass(f, **(SMALL | {"X": HUGE_POINTS})), id="kkt_pass-X-2-D"),
        pytest.param(lambda f: kkt_pass(f, **(SMALL | {"L": HUGE_VECTOR})), id="kkt_pass-L"),
        pytest.param(
            lambda f: kkt_pass(f, **(SMALL | {"V": HUGE_INDICES, "K": HUGE_INDICES})),
            id="kkt_pass-V",
        ),
    ],
)
def test_copies_that_cannot_be_allocated(call):
    function = small_function()
    with pytest.raises(MemoryError):
        call(function)
    # The function and the host carry on.
    np.testing.assert_array_equal(
        function.compute_many(np.ones((5, 3))), np.tile(function.compute(np.ones(3)), (5, 1))
    )
    assert kkt_pass(function, **SMALL)[2].nnz == 15


# One kkt_pass in a fresh interpreter: the peak resident set it added (bytes), beyond what the
# build of its degree-1000 field reached.
PEAK_OF_ONE_PASS = """
import json, resource, sys
import numpy as np
import asset_asrl
from asset_asrl.Solvers import kkt_pass
from pelorin_harmonics_native import acceleration_function

degree, threads, n = (int(a) for a in sys.argv[1:])
rng = np.random.default_rng(1)
C = np.tril(rng.normal(size=(degree + 1, degree + 1))) * 1e-3
f = acceleration_function(C, C, degree, degree)
del C
X = np.tile([0.3, 0.9, -1.2], n)
V = np.arange(3 * n).reshape(n, 3)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
kkt_pass(f, X, X, V, V, threads=threads)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps((after - before) * 1024))
"""


def peak_of_one_pass(degree, threads, n):
    run = subprocess.run(
        [sys.executable, "-c", PEAK_OF_ONE_PASS, str(degree), str(threads), str(n)],
        capture_output=True,
        text=True,
        timeout=300,
        env=child_environment(),
    )
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("n", [0, 2])
def test_kkt_pass_copies_the_function_once_per_share(n):
    """64 threads on 2 applications (or none) make 2 (or 1) deep copies of a degree-1000 field,
    not 64: the pass adds less than 5 copies' worth of coefficients to the peak (a copy holds C and
    S, 8 MB each, and factor tables smaller than either)."""
    degree = 1000
    one_matrix = (degree + 1) ** 2 * 8
    assert peak_of_one_pass(degree, 64, n) < 5 * 2 * one_matrix


def test_more_threads_than_applications_give_the_one_thread_results():
    function = small_function()
    rng = np.random.default_rng(4)
    X = rng.uniform(0.8, 1.5, size=9) * np.tile([1.0, -1.0, 1.0], 3)
    L = rng.normal(size=9)
    V = np.arange(9).reshape(3, 3)
    one = kkt_pass(function, X, L, V, V, threads=1)
    for threads in (3, 8, 256):
        many = kkt_pass(function, X, L, V, V, threads=threads)
        np.testing.assert_array_equal(many[0], one[0])
        np.testing.assert_array_equal(many[1], one[1])
        np.testing.assert_array_equal(many[2].toarray(), one[2].toarray())


# kkt_pass in a child whose threads get 256 MB stacks (glibc's default is the stack limit) and
# whose address space is then limited to 64 MB beyond what it maps: no worker can start.
THREADS_THAT_CANNOT_START = """
import json, resource
import numpy as np
from asset_asrl.Solvers import kkt_pass
from pelorin_harmonics_native import acceleration_function

C = np.zeros((4, 4))
C[2, 0] = 1.0
f = acceleration_function(C, np.zeros((4, 4)), 3, 3)
X = np.tile([0.3, 0.9, -1.2], 4)
V = np.arange(12).reshape(4, 3)
expected = kkt_pass(f, X, X, V, V, threads=4)
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
limit = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (mapped + 64 * 2**20, limit[1]))
try:
    kkt_pass(f, X, X, V, V, threads=4)
    error = None
except Exception as e:
    error = [type(e).__name__, str(e)]
resource.setrlimit(resource.RLIMIT_AS, limit)
again = kkt_pass(f, X, X, V, V, threads=4)
same = all(np.array_equal(a, b) for a, b in zip(again[:2], expected[:2]))
same = same and np.array_equal(again[2].toarray(), expected[2].toarray())
print(json.dumps([error, same]))
"""


@pytest.mark.skipif(
    "ASAN_OPTIONS" in os.environ,
    reason="the sanitizer's shadow memory needs an unlimited address space",
)
def test_kkt_pass_threads_that_cannot_start_raise_memory_error():
    def large_thread_stacks():
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        resource.setrlimit(resource.RLIMIT_STACK, (256 * 2**20, hard))

    run = subprocess.run(
        [sys.executable, "-c", THREADS_THAT_CANNOT_START],
        capture_output=True,
        text=True,
        timeout=120,
        env=child_environment(),
        preexec_fn=large_thread_stacks,
    )
    assert run.returncode == 0, run.stderr
    error, same = json.loads(run.stdout.strip().splitlines()[-1])
    # Thread 1 of 4 (a share per thread) is the first that cannot start; the limit lifted, the
    # same pass gives the same results.
    assert error == ["MemoryError", "kkt_pass: cannot start thread 1 of 4: Resource temporarily"
                     " unavailable"]  # fmt: skip
    assert same
