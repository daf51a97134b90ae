"""SI scaling of the field's outputs, checked against derivatives taken in SI units.

The reference is a degree-2, order-0 field in closed form, written twice independently: as the
field's unit-radius, unit-gm acceleration, and as the textbook SI potential
(gm / r) (R / r)^2 C20 P20(z / r). Derivatives come from the complex step (exact to rounding)
and central differences.
"""

from __future__ import annotations

import numpy as np
import pelorin_harmonics_native  # noqa: F401  (the native tests below run, never skip)
import pytest
from conftest import model_of

import pelorin_harmonics as ph

GM = 3.986004415e14
RADIUS = 6378136.3
C20 = -4.84165143790815e-4
POSITION_M = np.array([4.1e6, -3.3e6, 4.7e6])
ADJOINT_SI = np.array([0.3, -1.2, 0.7])


def j2_acceleration(x, c20=C20):
    """Gradient of C20 sqrt(5) (3 z^2 - r^2) / (2 r^5), unit radius and unit gm."""
    r2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2]
    k = c20 * np.sqrt(5.0) / 2.0
    common = 3.0 * r2**-2.5 - 15.0 * x[2] * x[2] * r2**-3.5
    return k * np.array([x[0] * common, x[1] * common, x[2] * (common + 6.0 * r2**-2.5)])


def j2_potential_si(x_si):
    """(gm / r) (R / r)^2 C20 P20(z / r) with P20(t) = sqrt(5) (3 t^2 - 1) / 2, in m^2/s^2."""
    r2 = x_si[0] * x_si[0] + x_si[1] * x_si[1] + x_si[2] * x_si[2]
    t2 = x_si[2] * x_si[2] / r2
    return GM * RADIUS**2 * r2**-1.5 * C20 * np.sqrt(5.0) * (3.0 * t2 - 1.0) / 2.0


def complex_step(function, x):
    """d function / dx of a real-analytic function, coordinate along the last axis."""
    step = 1e-30 * np.abs(x).max()
    columns = [function(x + 1j * step * e).imag / step for e in np.eye(3)]
    return np.stack(columns, axis=-1)


def central_difference(function, x, relative_step=1e-5):
    step = relative_step * np.abs(x).max()
    columns = [(function(x + step * e) - function(x - step * e)) / (2 * step) for e in np.eye(3)]
    return np.stack(columns, axis=-1)


def adjoint_hessian(acceleration, x, adjoint):
    """d^2 (adjoint . acceleration) / dx^2 by a central difference of the complex-step gradient."""
    return central_difference(lambda p: complex_step(acceleration, p).T @ adjoint, x)


def si_reference(x_si, adjoint_si):
    """Acceleration, Jacobian, adjoint gradient and adjoint Hessian taken in SI units."""

    def acceleration(p):
        return complex_step(j2_potential_si, p)

    jacobian = central_difference(acceleration, x_si)
    hessian = central_difference(
        lambda p: central_difference(acceleration, p).T @ adjoint_si, x_si, relative_step=1e-4
    )
    return acceleration(x_si), jacobian, jacobian.T @ adjoint_si, hessian


def close(actual, desired, rtol):
    np.testing.assert_allclose(actual, desired, rtol=rtol, atol=rtol * np.abs(desired).max())


def test_scaling_laws_match_derivatives_in_si():
    a_si, jacobian_si, gradient_si, hessian_si = si_reference(POSITION_M, ADJOINT_SI)

    x = ph.position_to_field(POSITION_M, RADIUS)
    np.testing.assert_array_equal(x, POSITION_M / RADIUS)
    jacobian = complex_step(j2_acceleration, x)
    # The field is evaluated with the SI adjoint vector as it stands.
    gradient = jacobian.T @ ADJOINT_SI
    hessian = adjoint_hessian(j2_acceleration, x, ADJOINT_SI)

    close(ph.acceleration_to_si(j2_acceleration(x), GM, RADIUS), a_si, 1e-13)
    close(ph.jacobian_to_si(jacobian, GM, RADIUS), jacobian_si, 1e-8)
    close(ph.adjoint_gradient_to_si(gradient, GM, RADIUS), gradient_si, 1e-8)
    close(ph.adjoint_hessian_to_si(hessian, GM, RADIUS), hessian_si, 1e-5)


def test_scaling_applies_to_stacks_of_points():
    points = np.stack([POSITION_M, -2.0 * POSITION_M, POSITION_M[::-1]])
    x = ph.position_to_field(points, RADIUS)
    accelerations = np.stack([j2_acceleration(p) for p in x])
    scaled = ph.acceleration_to_si(accelerations, GM, RADIUS)
    for row, point in zip(scaled, points, strict=True):
        close(row, complex_step(j2_potential_si, point), 1e-13)


def model_with(degree, coefficients):
    """A GravityModel of the given degree, coefficients {(n, m): (C, S)}, Earth's gm and R."""
    C = np.zeros((degree + 1, degree + 1))
    S = np.zeros_like(C)
    for (n, m), (c, s) in coefficients.items():
        C[n, m], S[n, m] = c, s
    return model_of(C, S, GM, RADIUS)


class ClosedFormJ2:
    """The calls of the host function that acceleration_si uses, for the closed-form field."""

    def compute(self, x):
        return j2_acceleration(np.asarray(x))

    def jacobian(self, x):
        return complex_step(j2_acceleration, np.asarray(x))


def native_field(model):
    return ph.field(model)


@pytest.mark.parametrize(
    "make_function",
    [lambda model: ClosedFormJ2(), native_field],
    ids=["closed-form", "native"],
)
def test_acceleration_si_at_metre_positions(make_function):
    model = model_with(2, {(2, 0): (C20, 0.0)})
    function = make_function(model)
    a_si, jacobian_si, _, _ = si_reference(POSITION_M, ADJOINT_SI)

    close(ph.acceleration_si(function, model, POSITION_M), a_si, 1e-12)
    acceleration, jacobian = ph.acceleration_si(function, model, POSITION_M, jacobian=True)
    close(acceleration, a_si, 1e-12)
    close(jacobian, jacobian_si, 1e-7)


def test_field_passes_degree_and_order():
    model = model_with(3, {(2, 0): (C20, 0.0), (2, 2): (2.4e-6, -1.4e-6), (3, 0): (9.6e-7, 0.0)})
    x = ph.position_to_field(POSITION_M, RADIUS)

    def acceleration(*degree_order):
        return np.asarray(ph.field(model, *degree_order).compute(x))

    close(acceleration(2, 0), j2_acceleration(x), 1e-12)
    np.testing.assert_array_equal(acceleration(), acceleration(3, 3))
    np.testing.assert_array_equal(acceleration(2), acceleration(2, 2))
    assert not np.allclose(acceleration(2), acceleration(2, 0), rtol=1e-9, atol=0.0)
    assert not np.allclose(acceleration(), acceleration(2), rtol=1e-9, atol=0.0)
    with pytest.raises(ValueError, match="degree 4 requested, but the model test has max_degree 3"):
        ph.field(model, 4)
    with pytest.raises(ValueError, match="Invalid spherical-harmonic coefficients or degree/order"):
        ph.field(ph.GravityModel(**{**model.__dict__, "C": np.full_like(model.C, np.nan)}), 3)
