"""The many-point methods and Python threads: they evaluate without the GIL, so other threads run
meanwhile and threads calling them at once get the serial results; Ctrl-C ends a long call."""

from __future__ import annotations

import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from conftest import child_environment
from pelorin_harmonics_native import acceleration_function


def random_function(degree, seed=2):
    rng = np.random.default_rng(seed)
    C = np.tril(rng.normal(size=(degree + 1, degree + 1))) / degree
    S = np.tril(rng.normal(size=(degree + 1, degree + 1))) / degree
    S[:, 0] = 0.0
    return acceleration_function(C, S, degree, degree)


def random_points(n, seed):
    rng = np.random.default_rng(seed)
    directions = rng.normal(size=(n, 3))
    return (
        directions
        / np.linalg.norm(directions, axis=1, keepdims=True)
        * rng.uniform(1.05, 2.0, size=(n, 1))
    )


BATCHED = {
    "compute_many": lambda f, X, L: f.compute_many(X),
    "jacobian_many": lambda f, X, L: f.jacobian_many(X),
    "adjointhessian_many": lambda f, X, L: f.adjointhessian_many(X, L),
}
METHODS = pytest.mark.parametrize("method", sorted(BATCHED))


def points_for(seconds, call, f):
    """Number of points that one call of `call` evaluates in about `seconds`."""
    trial = 64
    while True:
        X = random_points(trial, 0)
        start = time.perf_counter()
        call(f, X, X)
        elapsed = time.perf_counter() - start
        if elapsed > 0.05:
            return max(trial, int(trial * seconds / elapsed))
        trial *= 4


@METHODS
def test_other_threads_run_during_a_call(method):
    """A counting thread advances while the main thread is inside one call of about 0.5 s; with the
    GIL held for the whole call it could not count at all."""
    call, f = BATCHED[method], random_function(30)
    X = random_points(points_for(0.5, call, f), 1)
    count, stop = [0], threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0.001)

    worker = threading.Thread(target=counter)
    worker.start()
    try:
        time.sleep(0.02)
        before = count[0]
        call(f, X, X)
        during = count[0] - before
    finally:
        stop.set()
        worker.join()
    assert during >= 20, f"the counting thread advanced {during} times during the call"


@METHODS
def test_threads_at_once_give_the_serial_results(method):
    """Four threads, each calling the method three times on points of its own (counts that leave
    rows for the one-point path too) on one shared function and on deep copies of it, at once."""
    call, f = BATCHED[method], random_function(12)
    copies = [f, f, f.deep_copy(), f.deep_copy()]
    inputs = [[random_points(203 + 5 * t + k, 10 * t + k) for k in range(3)] for t in range(4)]
    multipliers = [[np.sin(X) for X in work] for work in inputs]
    serial = [
        [call(f, X, L) for X, L in zip(inputs[t], multipliers[t], strict=True)] for t in range(4)
    ]
    results = [None] * 4
    start = threading.Barrier(4)

    def work(t):
        start.wait()
        results[t] = [call(copies[t], X, L) for X, L in zip(inputs[t], multipliers[t], strict=True)]

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for t in range(4):
        for got, expected in zip(results[t], serial[t], strict=True):
            np.testing.assert_array_equal(got, expected)


def test_an_error_in_a_late_chunk_is_raised_with_the_gil_back():
    """A point at the origin far into a long call raises the field's ValueError, and the caller can
    go on using the function from several threads."""
    f = random_function(20)
    X = random_points(points_for(0.3, BATCHED["compute_many"], f), 3)
    X[-2] = 0.0
    with pytest.raises(ValueError, match="^Non-finite or zero harmonic radius$"):
        f.compute_many(X)
    assert np.isfinite(f.compute_many(X[:-2])).all()


# Runs in a fresh interpreter (importing no more than it needs): sizes a call of about 30 s, says
# "started", makes the call and prints when (on the system-wide monotonic clock) a KeyboardInterrupt
# came out of it, or how long it took when none did.
INTERRUPTED = """
import signal
import time
import numpy as np
# The interpreter raises KeyboardInterrupt on SIGINT only if SIGINT was not ignored when it started;
# a shell starts background jobs with it ignored, so the child sets the handler an interactive
# session has.
signal.signal(signal.SIGINT, signal.default_int_handler)
from pelorin_harmonics_native import acceleration_function

rng = np.random.default_rng(2)
C = np.tril(rng.normal(size=(151, 151))) / 150
f = acceleration_function(C, C, 150, 150)
call = {{
    "compute_many": lambda X: f.compute_many(X),
    "jacobian_many": lambda X: f.jacobian_many(X),
    "adjointhessian_many": lambda X: f.adjointhessian_many(X, X),
}}[{method!r}]
points = lambda n: np.tile([0.6, -0.7, 0.9], (n, 1)) * rng.uniform(1.0, 1.5, size=(n, 1))
def best_time(n):
    # The fastest of three calls: a stall of the process while another job runs on the machine
    # would otherwise size the long call far too short.
    times = []
    for _ in range(3):
        start = time.perf_counter()
        call(points(n))
        times.append(time.perf_counter() - start)
    return min(times)
n = 64
while (elapsed := best_time(n)) <= 0.1:
    n *= 4
X = points(int(n * 30.0 / elapsed))
print("started", flush=True)
start = time.perf_counter()
try:
    call(X)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
else:
    print("finished", time.perf_counter() - start, flush=True)
"""


@METHODS
def test_ctrl_c_ends_a_long_call(method):
    script = INTERRUPTED.format(method=method)
    child = subprocess.Popen(
        [sys.executable, "-c", script],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=child_environment(),
    )
    try:
        assert child.stdout.readline().strip() == "started"
        time.sleep(1.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 0, err
    word, time_or_seconds = out.split()
    assert word == "interrupted", f"the call ended after {time_or_seconds} s, not interrupted"
    # The call looks at signals every 50 ms, or after each group of four points where one group
    # takes longer. Timed from the signal, so that a stall of this process before it does not count.
    assert float(time_or_seconds) - sent < 3.0
