"""A degree-2000 field through the binding (heavy): built from NumPy arrays, evaluated by the
one-point and the four-lane methods, which must agree; the build time, the memory the function
takes and the evaluation times are recorded as test properties. (Copies that cannot be allocated
at all are test_binding_arguments.py's test_copy_that_cannot_be_allocated.)"""

from __future__ import annotations

import gc
import os
import time

import numpy as np
import pytest
from pelorin_harmonics_native import acceleration_function

pytestmark = pytest.mark.slow

DEGREE = 2000


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def kaula(degree, seed=2000):
    rng = np.random.default_rng(seed)
    n = np.arange(degree + 1, dtype=float)[:, None]
    scale = np.where(n >= 2, 1e-5 / np.maximum(n, 1.0) ** 2, 0.0)
    C = np.tril(rng.normal(size=(degree + 1, degree + 1))) * scale
    S = np.tril(rng.normal(size=(degree + 1, degree + 1))) * scale
    S[:, 0] = 0.0
    return C, S


def test_field_of_degree_2000(record_property):
    C, S = kaula(DEGREE)
    gc.collect()
    before = resident_bytes()
    start = time.perf_counter()
    function = acceleration_function(C, S, DEGREE, DEGREE)
    record_property("build_seconds", time.perf_counter() - start)
    record_property("function_megabytes", (resident_bytes() - before) / 2**20)

    rng = np.random.default_rng(7)
    directions = rng.normal(size=(4, 3))
    points = directions / np.linalg.norm(directions, axis=1, keepdims=True)
    points[2:] *= 1.1
    lm = np.array([0.4, -0.2, 0.9])

    start = time.perf_counter()
    values = np.stack([function.compute(x) for x in points])
    record_property("compute_seconds_per_point", (time.perf_counter() - start) / 4)
    jacobians = np.stack([function.jacobian(x) for x in points])
    start = time.perf_counter()
    everything = [function.computeall(x, lm) for x in points]
    record_property("computeall_seconds_per_point", (time.perf_counter() - start) / 4)

    np.testing.assert_array_equal(function.compute_many(points), values)
    np.testing.assert_array_equal(function.jacobian_many(points), jacobians)
    scale_f, scale_J = np.abs(values).max(), np.abs(jacobians).max()
    for p, (f, J, g, H) in enumerate(everything):
        assert np.isfinite(f).all() and np.isfinite(J).all() and np.isfinite(H).all()
        np.testing.assert_array_equal(H, H.T)
        np.testing.assert_array_equal(J, J.T)
        # The third-order expansion against the first- and second-order ones.
        assert np.abs(f - values[p]).max() <= 1e-13 * scale_f
        assert np.abs(J - jacobians[p]).max() <= 1e-13 * scale_J
        np.testing.assert_allclose(g, J @ lm, rtol=0, atol=1e-13 * scale_J)
