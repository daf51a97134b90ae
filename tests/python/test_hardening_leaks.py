"""Leaks over many calls (heavy; `make asan` leaves them out, since a sanitizer's quarantine grows
the resident set by itself): 100,000 create-evaluate-destroy cycles and 100,000 failing calls
must grow the resident set by less than 10 MB and leave every argument's reference count as it
was. A C++ object, a copied matrix or a Python reference kept per call would show up as
megabytes over these counts, or as a count that moved."""

from __future__ import annotations

import gc
import os
import sys

import numpy as np
import pytest
from pelorin_harmonics_native import acceleration_function

pytestmark = pytest.mark.slow

CALLS = 100_000
WARM_UP = 2_000
RSS_LIMIT = 10 * 2**20


class Count(int):
    """An int of its own, so that its reference count is not shared with the interpreter's
    cached small ints."""


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure(call, arguments):
    """Runs call() CALLS times after a warm-up; returns the resident-set growth in bytes and the
    reference counts of `arguments` before and after."""
    for _ in range(WARM_UP):
        call()
    gc.collect()
    counts = [sys.getrefcount(a) for a in arguments]
    before = resident_bytes()
    for _ in range(CALLS):
        call()
    gc.collect()
    growth = resident_bytes() - before
    return growth, counts, [sys.getrefcount(a) for a in arguments]


def coefficients(size=9, seed=3):
    rng = np.random.default_rng(seed)
    C = np.tril(rng.normal(size=(size, size))) / 8.0
    S = np.tril(rng.normal(size=(size, size))) / 8.0
    S[:, 0] = 0.0
    return C, S


def test_create_evaluate_destroy_cycles(record_property):
    C, S = coefficients()
    degree, order = Count(8), Count(7)
    x = np.array([1.1, -0.4, 0.7])
    lm = np.array([0.3, -1.0, 0.5])
    expected = acceleration_function(C, S, 8, 7).computeall(x, lm)

    def cycle():
        function = acceleration_function(C, S, degree, order)
        function.compute(x)
        function.computeall(x, lm)
        del function

    growth, before, after = measure(cycle, [C, S, degree, order, x, lm])
    record_property("resident_growth_megabytes", growth / 2**20)
    assert growth < RSS_LIMIT, f"resident set grew by {growth / 2**20:.1f} MB"
    assert after == before
    for a, b in zip(acceleration_function(C, S, 8, 7).computeall(x, lm), expected, strict=True):
        np.testing.assert_array_equal(a, b)


def test_failing_calls(record_property):
    """Refused conversions (TypeError), rejected fields (ValueError) and copies that cannot be
    allocated (MemoryError), among them one whose C was copied before S failed."""
    C, S = coefficients()
    degree, order = Count(8), Count(7)
    nan_C = C.copy()
    nan_C[0, 5] = np.nan
    # The TypeError's text holds the arguments' repr: small arrays keep the loop short.
    small = np.eye(3)
    three_d = small[None]
    huge = np.broadcast_to(np.zeros(1), (2**23, 2**23))
    large_C = np.ones((300, 300))  # 700 kB copied on every call before S's copy fails
    float_degree = 8.0
    failing = [
        ((small, small, float_degree, order), TypeError),
        ((three_d, small, degree, order), TypeError),
        ((small, None, degree, order), TypeError),
        ((nan_C, S, degree, order), ValueError),
        ((C, S, order, degree), ValueError),
        ((C[:, :8], S, degree, order), ValueError),
        ((huge, huge, degree, order), MemoryError),
        ((large_C, huge, degree, order), MemoryError),
    ]
    state = {"next": 0}

    def call():
        arguments, error = failing[state["next"]]
        state["next"] = (state["next"] + 1) % len(failing)
        try:
            acceleration_function(*arguments)
        except error:
            pass
        else:
            raise AssertionError(f"no {error.__name__}")

    watched = [C, S, small, degree, order, nan_C, three_d, huge, large_C, float_degree]
    growth, before, after = measure(call, watched)
    record_property("resident_growth_megabytes", growth / 2**20)
    assert growth < RSS_LIMIT, f"resident set grew by {growth / 2**20:.1f} MB"
    assert after == before
