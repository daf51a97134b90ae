"""Gravity's batches: read from a copy taken before the native call (a thread that changes the
caller's array meanwhile never yields a row that mixes two states), and stopped by Ctrl-C within
a chunk of the signal, as the host's many-point calls are."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from conftest import child_environment

import pelorin_harmonics as ph


def on_a_sphere(rng, n, radius):
    directions = rng.normal(size=(n, 3))
    return directions / np.linalg.norm(directions, axis=1, keepdims=True) * radius


@pytest.mark.parametrize("method", ["acceleration", "jacobian", "acceleration_and_jacobian"])
def test_a_thread_writing_the_input_meanwhile_gives_no_torn_rows(method):
    """A writer thread sweeps the caller's array between two states A and B in blocks small
    enough that NumPy keeps the GIL for each: every row the caller's array ever holds is A's or
    B's. Read in place without the GIL, a point's field part and central term came from two
    states; read from a copy, every output row is A's or B's to the bit."""
    gravity = ph.Gravity(ph.load_model("JGM3", max_degree=30), 30)
    rng = np.random.default_rng(11)
    n = 20000
    states = [on_a_sphere(rng, n, 7.0e6), on_a_sphere(rng, n, 8.0e6)]
    call = getattr(gravity, method)

    def rows(result):
        parts = result if isinstance(result, tuple) else (result,)
        return np.concatenate([p.reshape(n, -1) for p in parts], axis=1)

    expected = [rows(call(s)) for s in states]
    x = states[0].copy()
    stop = threading.Event()
    writes = [0]

    def writer():
        block = 150  # 450 entries: below NumPy's threshold for releasing the GIL in a copy
        while not stop.is_set():
            for state in (states[1], states[0]):
                for k in range(0, n, block):
                    x[k : k + block] = state[k : k + block]
                    writes[0] += 1

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        torn = 0
        for _ in range(3):
            before = writes[0]
            got = rows(call(x))
            assert writes[0] > before  # the writer ran during the call
            torn += int(np.sum(~(np.all(got == expected[0], axis=1)
                                 | np.all(got == expected[1], axis=1))))  # fmt: skip
    finally:
        stop.set()
        thread.join()
    assert torn == 0


CHILD = textwrap.dedent(
    """
    import os, signal, threading, time
    import numpy as np
    import pelorin_harmonics as ph

    # Python leaves SIGINT ignored when its parent did (a shell's background job, say).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    gravity = ph.Gravity(ph.load_model("JGM3"), 70)
    rng = np.random.default_rng(3)
    def batch(n):
        d = rng.normal(size=(n, 3))
        return d / np.linalg.norm(d, axis=1, keepdims=True) * 7.0e6, rng.normal(size=(n, 3))
    # A batch of about 20 s, sized by timing this build first (a sanitizer build included).
    X, L = batch(2000)
    start = time.perf_counter()
    gravity.adjoint_hessian(X, L)
    n = max(2000, int(20.0 / ((time.perf_counter() - start) / 2000)))
    X, L = batch(n)
    sent = []
    def interrupt():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(0.5, interrupt).start()
    start = time.perf_counter()
    try:
        gravity.adjoint_hessian(X, L)
        print("finished", time.perf_counter() - start)
    except KeyboardInterrupt:
        print("interrupted", time.perf_counter() - sent[0])
    """
)


def test_ctrl_c_stops_a_long_batch_soon():
    """SIGINT half a second into a batch of about 20 s: KeyboardInterrupt within a few seconds
    (0.1 s plus a chunk where the cores are free; two busy cores and the sanitizer leave
    margin), not at the batch's end."""
    run = subprocess.run(
        [sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=120,
        env=child_environment(),
    )  # fmt: skip
    assert run.returncode == 0, run.stderr
    outcome, seconds = run.stdout.split()
    assert outcome == "interrupted", run.stdout
    assert float(seconds) < 3.0, run.stdout
