"""The returned function through the host's class: worked examples, the many-point methods against
the one-point ones, deep copies, and the field's errors."""

from __future__ import annotations

import gc
import math

import numpy as np
import pytest
from asset_asrl.VectorFunctions import VectorFunction
from pelorin_harmonics_native import acceleration_function

R5 = math.sqrt(5.0)
R15 = math.sqrt(15.0)
RADIUS_MESSAGE = "Non-finite or zero harmonic radius"
VALUE_MESSAGE = "Non-finite harmonic field value"


def single_term(n, m, value=1.0, size=3):
    C = np.zeros((size, size))
    C[n, m] = value
    return C, np.zeros((size, size))


def random_field(degree=6, seed=11):
    rng = np.random.default_rng(seed)
    C = np.tril(rng.normal(size=(degree + 1, degree + 1))) / 4.0
    S = np.tril(rng.normal(size=(degree + 1, degree + 1))) / 4.0
    S[:, 0] = 0.0
    return acceleration_function(C, S, degree, degree)


def random_points(n, seed=5):
    rng = np.random.default_rng(seed)
    directions = rng.normal(size=(n, 3))
    radii = rng.uniform(1.1, 2.0, size=(n, 1))
    return directions / np.linalg.norm(directions, axis=1, keepdims=True) * radii


def close(actual, expected):
    np.testing.assert_allclose(actual, expected, rtol=1e-14, atol=1e-14)


def test_sizes_name_and_domain():
    function = acceleration_function(np.eye(3), np.eye(3), 2, 2)
    assert isinstance(function, VectorFunction)
    assert (function.IRows(), function.ORows()) == (3, 3)
    assert function.name() == "pelorin::Harmonics"
    assert function.is_linear() is False
    np.testing.assert_array_equal(function.input_domain(), [[0], [3]])


# Zonal C(2, 0) = 1 on the z axis: U = sqrt(5) / z^3, so f_z = -3 sqrt(5), d2U/dz2 = 12 sqrt(5),
# d3U/dz3 = -60 sqrt(5); across the axis d2U/dx2 = -6 sqrt(5). On the x axis U = -sqrt(5) / (2 x^3)
# and, expanding (sqrt(5) / 2)(2 z^2 - x^2 - y^2) / r^5 across it, d2U/dy2 = 3 sqrt(5) / 2 and
# d2U/dz2 = 9 sqrt(5) / 2.
# Sectoral C(2, 2) = 1 on the x axis: U = sqrt(15) / (2 x^3), f_x = -3 sqrt(15) / 2.
WORKED = [
    pytest.param(
        (2, 0),
        (0.0, 0.0, 1.0),
        [0, 0, -3 * R5],
        {(0, 0): -6 * R5, (1, 1): -6 * R5, (2, 2): 12 * R5},
        id="C20-on-z",
    ),
    pytest.param(
        (2, 0),
        (1.0, 0.0, 0.0),
        [1.5 * R5, 0, 0],
        {(0, 0): -6 * R5, (1, 1): 1.5 * R5, (2, 2): 4.5 * R5},
        id="C20-on-x",
    ),
    pytest.param((2, 2), (1.0, 0.0, 0.0), [-1.5 * R15, 0, 0], {(0, 0): 6 * R15}, id="C22-on-x"),
]


@pytest.mark.parametrize(("term", "x", "acceleration", "jacobian_entries"), WORKED)
def test_worked_examples(term, x, acceleration, jacobian_entries):
    function = acceleration_function(*single_term(*term), 2, term[1])
    x = np.array(x)
    close(function.compute(x), acceleration)
    J = function.jacobian(x)
    assert J.shape == (3, 3)
    for (i, j), value in jacobian_entries.items():
        close(J[i, j], value)
    close(J, J.T)
    close(np.trace(J), 0.0)  # the potential is harmonic


def test_worked_example_adjoint_terms():
    function = acceleration_function(*single_term(2, 0), 2, 0)
    x = np.array([0.0, 0.0, 1.0])
    lm = np.array([0.0, 0.0, 1.0])
    H = function.adjointhessian(x, lm)
    close(H[2, 2], -60 * R5)
    close(function.adjointgradient(x, lm), [0.0, 0.0, 12 * R5])
    f, J, g, H_all = function.computeall(x, lm)
    close(f, [0, 0, -3 * R5])
    close(J[2, 2], 12 * R5)
    np.testing.assert_array_equal(g, function.adjointgradient(x, lm))
    np.testing.assert_array_equal(H_all, H)


def test_the_eye_example():
    function = acceleration_function(np.eye(3), np.eye(3), 2, 2)
    # C(2, 2) = S(2, 2) = 1 at (1, 0, 0): U = sqrt(15) (x^2 - y^2 + 2 x y) / (2 r^5).
    close(function.compute(np.array([1.0, 0, 0])), [-1.5 * R15, R15, 0.0])


@pytest.mark.parametrize("n", [0, 1, 4, 11])
def test_many_points_equal_single_points_bit_for_bit(n):
    """Groups of four go through the four-lane path, the rest through the one-point path."""
    function = random_field()
    X = random_points(n)
    L = np.random.default_rng(2).normal(size=(n, 3))
    F = function.compute_many(X)
    J = function.jacobian_many(X)
    H = function.adjointhessian_many(X, L)
    assert (F.shape, J.shape, H.shape) == ((n, 3), (n, 3, 3), (n, 3, 3))
    for p in range(n):
        np.testing.assert_array_equal(F[p], function.compute(X[p]))
        np.testing.assert_array_equal(J[p], function.jacobian(X[p]))
        np.testing.assert_array_equal(H[p], function.adjointhessian(X[p], L[p]))


def test_all_terms_are_consistent():
    function = random_field()
    for x, lm in zip(random_points(6), np.random.default_rng(4).normal(size=(6, 3)), strict=True):
        f, J, g, H = function.computeall(x, lm)
        np.testing.assert_allclose(f, function.compute(x), rtol=1e-13, atol=1e-15)
        np.testing.assert_allclose(J, function.jacobian(x), rtol=1e-13, atol=1e-15)
        np.testing.assert_allclose(g, J @ lm, rtol=1e-13, atol=1e-15)
        np.testing.assert_array_equal(H, function.adjointhessian(x, lm))
        np.testing.assert_allclose(H, H.T, rtol=1e-13, atol=1e-15)


def test_deep_copies_own_their_model():
    function = random_field()
    X = random_points(9)
    expected = function.compute_many(X)
    copy = function.deep_copy()
    assert type(copy) is VectorFunction and copy is not function
    function.enable_vectorization(True)
    copy_of_vectorized = function.deep_copy()
    del function
    gc.collect()
    for f in (copy, copy_of_vectorized, copy.deep_copy()):
        assert f.name() == "pelorin::Harmonics"
        np.testing.assert_array_equal(f.compute_many(X), expected)


EVALUATIONS = [
    pytest.param(lambda f, x: f.compute(x[0]), id="compute"),
    pytest.param(lambda f, x: f.jacobian(x[0]), id="jacobian"),
    pytest.param(lambda f, x: f.computeall(x[0], np.ones(3)), id="computeall"),
    pytest.param(lambda f, x: f.compute_many(x[:4]), id="compute_many-lanes"),
    pytest.param(lambda f, x: f.compute_many(x[2:]), id="compute_many-single"),
    pytest.param(lambda f, x: f.jacobian_many(x), id="jacobian_many"),
    pytest.param(lambda f, x: f.adjointhessian_many(x, np.ones((5, 3))), id="hessian_many"),
]


@pytest.mark.parametrize("call", EVALUATIONS)
def test_origin_raises_the_radius_error(call):
    function = random_field()
    X = random_points(5)
    X[0] = 0.0  # the origin
    X[2] = [np.nan, 0.0, 1.0]  # a squared radius that is not finite
    with pytest.raises(ValueError, match=f"^{RADIUS_MESSAGE}$"):
        call(function, X)


@pytest.mark.parametrize("call", EVALUATIONS)
def test_overflowing_values_raise_the_value_error(call):
    function = random_field()
    X = random_points(5)
    X[0] = 1e-100  # squared radius 3e-200 is normal, the potential's derivatives overflow
    X[2] = [0.0, -1e-120, 1e-110]
    with pytest.raises(ValueError, match=f"^{VALUE_MESSAGE}$"):
        call(function, X)
