"""A field with one huge coefficient, C(2, 0) = 1e300, far from and near the origin, through every
method of the host's function, kkt_pass and the companion's Gravity, against its closed form in
mpmath: each output whose true value is a normal double is right, or the call raises the
documented error; never zero, subnormal or wrong as a success."""

from __future__ import annotations

import math

import mpmath
import numpy as np
import pytest
from asset_asrl.Solvers import kkt_pass
from conftest import model_of
from pelorin_harmonics_native import acceleration_function

import pelorin_harmonics as ph

LOST_MESSAGE = "Harmonic field value lost to underflow"
VALUE_MESSAGE = "Non-finite harmonic field value"
C20 = 1e300
TINY = 2.0**-1022
mpmath.mp.dps = 40


def field():
    C, S = np.zeros((3, 3)), np.zeros((3, 3))
    C[2, 0], C[0, 0] = C20, 1.0
    return acceleration_function(C, S, 2, 0)


def potential(x, y, z):
    """U = C20 sqrt(5) (2 z^2 - x^2 - y^2) / (2 r^5)."""
    r2 = x * x + y * y + z * z
    return mpmath.mpf(C20) * mpmath.sqrt(5) * (2 * z * z - x * x - y * y) / (2 * r2**2.5)


def derivative(x, orders):
    """d^(a+b+c)U / dx^a dy^b dz^c at x, in mpmath: the derivative of the scaled closed form
    U(r s) at s = 1, which mpmath differentiates at unit scale."""
    r = mpmath.sqrt(sum(mpmath.mpf(v) ** 2 for v in x))
    u = [mpmath.mpf(v) / r for v in x]
    scaled = lambda a, b, c: potential(r * a, r * b, r * c)  # noqa: E731
    return mpmath.diff(scaled, u, orders) / r ** sum(orders)


def truth(x, lm):
    """f, J and H = sum_k lm_k d3U/dx_i dx_j dx_k, as mpmath numbers."""
    unit = np.eye(3, dtype=int)
    f = [derivative(x, tuple(unit[i])) for i in range(3)]
    J = [[derivative(x, tuple(unit[i] + unit[j])) for j in range(3)] for i in range(3)]

    def third(i, j):
        return sum(lm[k] * derivative(x, tuple(unit[i] + unit[j] + unit[k])) for k in range(3))

    H = [[third(i, j) for j in range(3)] for i in range(3)]
    return f, J, H


def check(got, true, what):
    """Entries whose true value is a normal double within 1e-13 of it, or of the largest entry
    times 1e-14; the others near zero."""
    true = np.atleast_2d(np.array(true, dtype=object))
    true = np.array([[float(v) if abs(v) < 1e308 else math.inf for v in row] for row in true])
    got = np.atleast_2d(np.asarray(got, dtype=float))
    scale = np.max(np.abs(true))
    for t, g in zip(true.ravel(), got.ravel(), strict=True):
        assert abs(g - t) <= 1e-13 * abs(t) + 1e-14 * scale + 2 * TINY, f"{what}: {g} vs {t}"


RADII = [1e-100, 1e-3, 0.5, 1e20, 1e55, 1e80, 1e100, 1e110, 1e150]
RIGHT = (0.5, 1e100)  # every call succeeds here
DIRECTIONS = [np.array([0.0, 0.0, 1.0]), np.array([0.48, -0.6, 0.64]), np.array([1.0, 0.0, 0.0])]
LAMBDA = np.array([0.3, -0.5, 1.0])


def many(method, row, *args):
    """Row `row` of a four-point call at one position."""
    return lambda function, x, lm: getattr(function, method)(
        np.tile(x, (4, 1)), *(np.tile(lm, (4, 1)) for _ in args)
    )[row]


METHODS = [
    ("compute", lambda fn, x, lm: fn.compute(x), "f"),
    ("jacobian", lambda fn, x, lm: fn.jacobian(x), "J"),
    ("adjointgradient", lambda fn, x, lm: fn.adjointgradient(x, lm), "g"),
    ("adjointhessian", lambda fn, x, lm: fn.adjointhessian(x, lm), "H"),
    ("computeall", lambda fn, x, lm: fn.computeall(x, lm), "fJgH"),
    ("compute_many", many("compute_many", 2), "f"),
    ("jacobian_many", many("jacobian_many", 3), "J"),
    ("adjointhessian_many", many("adjointhessian_many", 1, "lm"), "H"),
]


def outcome(call, *args):
    try:
        return "ok", call(*args)
    except ValueError as error:
        assert str(error) in (LOST_MESSAGE, VALUE_MESSAGE), str(error)
        return str(error), None


@pytest.mark.parametrize("r", RADII)
def test_every_method_is_right_or_refuses(r):
    function = field()
    for d in DIRECTIONS:
        x = r * d
        f, J, H = truth(x, LAMBDA)
        g = [sum(J[i][j] * LAMBDA[j] for j in range(3)) for i in range(3)]
        overflowing = any(abs(v) > 1e300 for v in [*f, *sum(J, []), *sum(H, [])])
        truths = {"f": f, "J": J, "g": g, "H": H}
        for name, call, outputs in METHODS:
            expected = [truths[o] for o in outputs]
            what = f"{name} at {x}"
            status, got = outcome(call, function, x, LAMBDA)
            if status == "ok":
                got = got if len(expected) > 1 else [got]
                for a, b in zip(got, expected, strict=True):
                    check(a, b, what)
            elif status == VALUE_MESSAGE:
                assert overflowing, what
            if RIGHT[0] <= r <= RIGHT[1]:
                assert status == "ok", what


@pytest.mark.parametrize("r", [1e55, 1e100, 1e150])
def test_kkt_pass_is_right_or_refuses(r):
    """Nine applications: a batch of the engine's width, the rest one at a time."""
    function = field()
    n = 9
    rng = np.random.default_rng(3)
    points = rng.normal(size=(n, 3))
    points = r * points / np.linalg.norm(points, axis=1, keepdims=True)
    X, L = points.ravel(), np.tile(LAMBDA, n)
    V = K = np.arange(3 * n).reshape(n, 3)
    status, result = outcome(kkt_pass, function, X, L, V, K)
    if r <= RIGHT[1]:
        assert status == "ok"
    if status == "ok":
        FX = result[0]
        for i in range(n):
            check(FX[i], truth(points[i], LAMBDA)[0], f"FX at {points[i]}")
    else:
        assert status == LOST_MESSAGE


def test_the_audits_case():
    """H_zz at (0, 0, 1e55) with lambda = e_z: d3U/dz3 = -60 sqrt(5) C20 / z^6, about -1.34e-28;
    at 1e52 as well."""
    function = field()
    for z in (1e52, 1e55):
        H = function.adjointhessian(np.array([0.0, 0.0, z]), np.array([0.0, 0.0, 1.0]))
        expected = -60 * mpmath.sqrt(5) * mpmath.mpf(C20) / mpmath.mpf(z) ** 6
        assert abs(H[2, 2] / float(expected) - 1) < 1e-13
        np.testing.assert_allclose(H[0, 0], -float(expected) / 2, rtol=1e-13)


def zonal_model(C20, gm, radius):
    """A degree-2 model with C(2, 0) = C20 alone."""
    C = np.zeros((3, 3))
    C[2, 0] = C20
    return model_of(C, np.zeros((3, 3)), gm, radius)


def test_gravity_refuses_a_lost_field_value():
    """The companion's Gravity on a model with C(2, 0) = 1e300, without the central term: its
    batches and its single points give the same right values, or the refusal."""
    gravity = ph.Gravity(zonal_model(C20, 1.0, 1.0), 2, central=False)
    for r, fine in ((1e55, True), (1e150, False)):
        x = r * DIRECTIONS[1]
        X = np.tile(x, (9, 1))
        f, _, _ = truth(x, LAMBDA)
        if fine:
            check(gravity.acceleration(X)[4], f, "Gravity.acceleration")
            check(gravity.jacobian(x), truth(x, LAMBDA)[1], "Gravity.jacobian")
        else:
            with pytest.raises(ValueError, match=f"^{LOST_MESSAGE}$"):
                gravity.acceleration(X)
            with pytest.raises(ValueError, match=f"^{LOST_MESSAGE}$"):
                gravity.adjoint_hessian(x, LAMBDA)


def test_gravity_refuses_a_field_part_that_its_gm_would_amplify_out_of_underflow():
    """A degree-2 field part is homogeneous: U(2^j x) = 2^(-3j) U(x), a(2^j x) = 2^(-4j) a(x). With
    gm = 1e300 and no central term, at |r| = 2^300 m the potential is a normal double and right,
    while the acceleration, Jacobian and adjoint Hessian are normal in SI but underflow in field
    units: they are refused rather than returned as zeros. Realistic constants are not watched:
    there the same field-unit underflow gives SI values below the normal range, returned as they
    are. With the central term nothing is refused: it dominates the field part by far."""
    x0 = DIRECTIONS[1]
    far = np.ldexp(x0, 300)
    amplified = ph.Gravity(zonal_model(-4.84e-4, 1e300, 1.0), 2, central=False)
    assert amplified.potential(far) == np.ldexp(amplified.potential(x0), -900)
    np.testing.assert_array_equal(
        amplified.potential(np.tile(far, (9, 1))), np.full(9, amplified.potential(far))
    )
    assert np.all(np.abs(np.ldexp(amplified.acceleration(x0), -1200)) > 2.0**-1000)
    for call in (
        lambda x: amplified.acceleration(x),
        lambda x: amplified.jacobian(x),
        lambda x: amplified.adjoint_hessian(x, np.broadcast_to(LAMBDA, x.shape)),
    ):
        for x in (far, np.tile(far, (9, 1))):
            with pytest.raises(ValueError, match=f"^{LOST_MESSAGE}$"):
                call(x)
    realistic = ph.Gravity(zonal_model(-4.84e-4, 3.986e14, 6.378e6), 2, central=False)
    assert np.all(np.abs(realistic.acceleration(far)) < 2.0**-1000)
    central = ph.Gravity(zonal_model(-4.84e-4, 1e300, 1.0), 2, central=True)
    r = np.linalg.norm(far)
    np.testing.assert_allclose(central.acceleration(far), -1e300 * (far / r**3), rtol=1e-15)
