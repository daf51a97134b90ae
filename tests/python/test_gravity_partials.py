"""Gravity(model, degree, partials_degree=p): the acceleration summed to the degree, the Jacobian
of jacobian, acceleration_and_jacobian and variational_rhs from the field truncated at p (the bits
of a Gravity of degree p), the adjoint outputs at the degree, and p checked and pickled."""

from __future__ import annotations

import pickle

import numpy as np
import pytest

import pelorin_harmonics as ph

DEGREE = 20
POINTS_M = np.array(
    [[4.1e6, -3.3e6, 4.7e6], [7.0e6, 1.0e5, 2.0e6], [-1.2e6, 6.6e6, -0.4e6],
     [0.3e6, -0.2e6, -6.9e6], [2.6e7, 3.1e7, 1.0e6], [6.5e6, 6.5e6, 0.0],
     [-7.1e6, 0.0, 0.2e6], [1.0e6, 1.0e6, 7.0e6], [3.0e6, -6.0e6, 1.0e6]]
)  # fmt: skip
LM = np.array([0.3, -1.2, 0.7])


@pytest.fixture(scope="module")
def jgm3():
    return ph.load_model("JGM3", max_degree=DEGREE)


@pytest.mark.parametrize(("partials", "order"), [(2, None), (8, None), (8, 5), (DEGREE - 1, 12)])
@pytest.mark.parametrize("central", [True, False])
def test_the_jacobian_is_the_truncated_fields_and_the_acceleration_the_full_ones(
    jgm3, partials, order, central
):
    split = ph.Gravity(jgm3, DEGREE, order, central, partials_degree=partials)
    full = ph.Gravity(jgm3, DEGREE, order, central)
    low_order = None if order is None else min(order, partials)
    low = ph.Gravity(jgm3, partials, low_order, central)
    for r in (POINTS_M, POINTS_M[1]):  # a batch (groups and a rest) and one point
        np.testing.assert_array_equal(split.acceleration(r), full.acceleration(r))
        np.testing.assert_array_equal(split.jacobian(r), low.jacobian(r))
        a, J = split.acceleration_and_jacobian(r)
        np.testing.assert_array_equal(a, full.acceleration(r))
        np.testing.assert_array_equal(J, low.jacobian(r))
        lm = np.broadcast_to(LM, np.shape(r))
        np.testing.assert_array_equal(split.adjoint_gradient(r, lm), full.adjoint_gradient(r, lm))
        np.testing.assert_array_equal(split.adjoint_hessian(r, lm), full.adjoint_hessian(r, lm))
        np.testing.assert_array_equal(split.potential(r), full.potential(r))
    # The variational equations: (v, a) of the degree, A Phi with the truncated Jacobian.
    rng = np.random.default_rng(2)
    y = np.concatenate([POINTS_M[0], [10.0, -7000.0, 2000.0], rng.normal(size=36)])
    dy = split.variational_rhs(0.0, y)
    np.testing.assert_array_equal(dy[:6], full.orbit_rhs(0.0, y[:6]))
    np.testing.assert_array_equal(dy[6:], low.variational_rhs(0.0, y)[6:])
    assert not np.array_equal(dy[6:], full.variational_rhs(0.0, y)[6:])


def test_partials_at_the_degree_are_the_default(jgm3):
    same = ph.Gravity(jgm3, DEGREE, partials_degree=DEGREE)
    default = ph.Gravity(jgm3, DEGREE)
    assert same.partials_degree == DEGREE and repr(same) == repr(default)
    y = np.concatenate([POINTS_M[0], [10.0, -7000.0, 2000.0], np.eye(6).ravel()])
    np.testing.assert_array_equal(same.variational_rhs(0.0, y), default.variational_rhs(0.0, y))
    for a, b in zip(same.acceleration_and_jacobian(POINTS_M),
                    default.acceleration_and_jacobian(POINTS_M), strict=True):  # fmt: skip
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("partials", [1, 0, -3, DEGREE + 1])
def test_a_partials_degree_outside_2_to_the_degree_is_refused(jgm3, partials):
    with pytest.raises(ValueError, match=f"partials_degree {partials} requested for degree"
                       f" {DEGREE}: it runs from 2 to the degree"):  # fmt: skip
        ph.Gravity(jgm3, DEGREE, partials_degree=partials)


def test_the_partials_degree_survives_pickling(jgm3):
    split = ph.Gravity(jgm3, DEGREE, partials_degree=6)
    copy = pickle.loads(pickle.dumps(split))
    assert copy.partials_degree == 6
    np.testing.assert_array_equal(copy.jacobian(POINTS_M), split.jacobian(POINTS_M))
    np.testing.assert_array_equal(copy.acceleration(POINTS_M), split.acceleration(POINTS_M))
