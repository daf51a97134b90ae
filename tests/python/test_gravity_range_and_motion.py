"""Gravity at any radius and in an orbit's equations of motion: every output against a
high-precision form of the central term plus the field's own value scaled exactly, from 1e-150 m
to 1e300 m and for extreme model constants; gm and radius refused at construction; the
variational equations' right-hand side against the Python form built from
acceleration_and_jacobian (to the bit) and its state-transition matrix against the flow's central
differences."""

from __future__ import annotations

import dataclasses
import sys

import mpmath
import numpy as np
import pytest
from conftest import GRAVITY_SHAPES
from scipy.integrate import solve_ivp

import pelorin_harmonics as ph

DEGREE = 8
DIRECTIONS = np.array([[0.3, -0.5, 0.8], [1.0, 0.0, 0.0], [-2e-200, 1.0, 3e-5]])
ADJOINT = np.array([0.3, -1.2, 0.7])
TINY = sys.float_info.min
HUGE = sys.float_info.max


@pytest.fixture(scope="module")
def jgm3():
    return ph.load_model("JGM3", max_degree=DEGREE)


def with_constants(model, gm, radius):
    return dataclasses.replace(model, gm=gm, radius=radius)


def field_units(model, x, method, lm):
    """The field's own output at x in field units (gm = R = 1), zeros where it cannot be
    expanded (beyond double range of |x|^2, where it is far below the central term)."""
    unit = ph.Gravity(with_constants(model, 1.0, 1.0), DEGREE, central=False)
    try:
        return (
            getattr(unit, method)(x, lm)
            if method.startswith("adjoint")
            else getattr(unit, method)(x)
        )
    except ValueError:
        assert np.linalg.norm(x) > 1e150
        return np.zeros(GRAVITY_SHAPES[method])


#: k of the field part's scale gm / R^k.
POWERS = {"potential": 1, "acceleration": 2, "jacobian": 3, "adjoint_gradient": 3,
          "adjoint_hessian": 4}  # fmt: skip


def reference(model, r, method, lm):
    """The output at r in 40 digits: the central term's closed form, plus the field's double
    value at r / R times gm / R^k."""
    mpmath.mp.dps = 40
    gm, R = mpmath.mpf(model.gm), mpmath.mpf(model.radius)
    p = [mpmath.mpf(v) for v in r]
    lam = [mpmath.mpf(v) for v in lm]
    rho = mpmath.sqrt(sum(v * v for v in p))
    dot = sum(a * b for a, b in zip(lam, p, strict=True))
    eye = [[1 if i == j else 0 for j in range(3)] for i in range(3)]
    if method == "potential":
        central = gm / rho
    elif method == "acceleration":
        central = [-gm * v / rho**3 for v in p]
    elif method == "jacobian":
        central = [[gm * (3 * p[i] * p[j] / rho**5 - eye[i][j] / rho**3) for j in range(3)]
                   for i in range(3)]  # fmt: skip
    elif method == "adjoint_gradient":
        central = [gm * (3 * p[i] * dot / rho**5 - lam[i] / rho**3) for i in range(3)]
    else:
        central = [[3 * gm * (lam[i] * p[j] + p[i] * lam[j] + dot * eye[i][j]) / rho**5
                    - 15 * gm * dot * p[i] * p[j] / rho**7 for j in range(3)]
                   for i in range(3)]  # fmt: skip
    with np.errstate(over="ignore"):  # r / R beyond double range: the field is left out
        x = r / model.radius
    field = field_units(model, x, method, lm)
    scale = gm / R ** POWERS[method]
    central = np.array(central, dtype=object)
    return central + np.vectorize(lambda v: mpmath.mpf(float(v)) * scale, otypes=[object])(field)


def check(gravity, model, r, method, lm):
    """The output against the reference: normwise to a few roundings where the reference's
    largest entry is a normal double, an underflow (at most the smallest normal) below that, and
    a ValueError where it overflows."""
    expected = np.atleast_1d(reference(model, r, method, lm)).ravel()
    size = max(abs(v) for v in expected)
    call = getattr(gravity, method)
    if size > HUGE:
        with pytest.raises(ValueError, match="Non-finite harmonic field value"):
            call(r, lm) if method.startswith("adjoint") else call(r)
        return "overflow"
    got = np.atleast_1d(call(r, lm) if method.startswith("adjoint") else call(r)).ravel()
    assert np.all(np.isfinite(got)), (r, method, got)
    if size < TINY:
        assert np.abs(got).max() <= TINY, (r, method, got)
        return "underflow"
    error = max(abs(mpmath.mpf(float(g)) - e) for g, e in zip(got, expected, strict=True))
    assert error <= 1e-14 * size, (r, method, got, [float(e) for e in expected])
    return "normal"


#: Model constants: Earth's; tiny and huge radii (the audit's failures), tiny and huge gm.
CONSTANTS = [
    (3.986004415e14, 6378136.3),
    (3.986004415e14, 1e-200),
    (3.986004415e14, 1e-160),
    (3.986004415e14, 1e80),
    (1e300, 1.0),
    (1e-270, 6378136.3),
]
#: Positions: |r| = 10^k m and the audit's radii (NaN and wrong signs between 7.7e153 and
#: 8.5e160 m, 0 at 1e154), outside the reference sphere only.
RADII = [10.0**k for k in range(-150, 301, 15)] + [7.0e6, 1e64, 1e100, 8e153, 1e154, 1e157]


@pytest.mark.parametrize("method", GRAVITY_SHAPES)
@pytest.mark.parametrize(("gm", "radius"), CONSTANTS)
def test_every_output_at_every_radius_against_a_scaled_closed_form(jgm3, gm, radius, method):
    model = with_constants(jgm3, gm, radius)
    gravity = ph.Gravity(model, DEGREE)
    seen = set()
    for rho in RADII:
        if rho < 1.05 * radius:
            continue
        for direction in DIRECTIONS:
            r = direction / np.linalg.norm(direction) * rho
            for lm in (ADJOINT, ADJOINT * 1e250, ADJOINT * 1e-250):
                seen.add(check(gravity, model, r, method, lm))
                if not method.startswith("adjoint"):
                    break
    assert "normal" in seen


def test_the_audits_cases(jgm3):
    """Values the audit found wrong: NaN, a wrong sign and zero at large radii, and errors or
    non-finite results for tiny model radii."""
    gravity = ph.Gravity(jgm3, DEGREE)
    z = np.array([0.0, 0.0, 1.0])
    assert gravity.acceleration(1e154 * z)[2] == pytest.approx(-3.986004415e-294, rel=1e-14)
    assert gravity.jacobian(1e100 * z)[0, 0] == pytest.approx(-3.986004415e-286, rel=1e-14)
    assert gravity.jacobian(1e100 * z)[2, 2] == pytest.approx(7.97200883e-286, rel=1e-14)
    assert np.all(np.isfinite(gravity.adjoint_hessian(1e157 * z, ADJOINT)))
    small = ph.Gravity(with_constants(jgm3, 3.986004415e14, 1e-200), DEGREE)
    assert small.acceleration(7e6 * z)[2] == pytest.approx(-3.986004415e14 / 4.9e13, rel=1e-14)


@pytest.mark.parametrize(
    ("gm", "radius", "message"),
    [
        (3.9e14, 0.0, r"radius must be a finite positive number \(m\), got 0\.0"),
        (3.9e14, -6.4e6, r"radius .* got -6400000\.0"),
        (3.9e14, float("inf"), r"radius .* got inf"),
        (3.9e14, float("nan"), r"radius .* got nan"),
        (0.0, 6.4e6, r"gm must be a finite positive number \(m\^3/s\^2\), got 0\.0"),
        (-3.9e14, 6.4e6, r"gm .* got -390000000000000\.0"),
        (float("inf"), 6.4e6, r"gm .* got inf"),
    ],
)
def test_constants_that_cannot_be_scaled_are_refused(jgm3, gm, radius, message):
    with pytest.raises(ValueError, match=message):
        ph.Gravity(with_constants(jgm3, gm, radius), DEGREE)


# The equations of motion -------------------------------------------------------------------


def orbit_state(model):
    """An orbit at 1.08 radii, e = 0.01, i = 63 degrees, at perigee (body-fixed frame, the
    body not rotating)."""
    a, e, inc = 1.08 * model.radius / 0.99, 0.01, np.radians(63.0)
    rp = a * (1 - e)
    vp = np.sqrt(model.gm * (1 + e) / rp)
    return np.array([rp, 0.0, 0.0, 0.0, vp * np.cos(inc), vp * np.sin(inc)])


def test_right_hand_sides_have_the_python_forms_bits(jgm3):
    gravity = ph.Gravity(jgm3, DEGREE)
    rng = np.random.default_rng(7)
    state = orbit_state(jgm3) + rng.normal(size=6) * [1e5, 1e5, 1e5, 10, 10, 10]
    phi = rng.normal(size=(6, 6))
    y = np.concatenate([state, phi.ravel()])
    a, J = gravity.acceleration_and_jacobian(state[:3])
    lower = (J[:, 0, None] * phi[0] + J[:, 1, None] * phi[1]) + J[:, 2, None] * phi[2]
    expected = np.concatenate([state[3:], a, phi[3:].ravel(), lower.ravel()])
    assert np.array_equal(gravity.variational_rhs(0.0, y).view(np.uint64),
                          expected.view(np.uint64))  # fmt: skip
    assert np.array_equal(gravity.orbit_rhs(1.0, state), np.concatenate([state[3:], a]))
    for method, wrong in ((gravity.variational_rhs, state), (gravity.orbit_rhs, y)):
        with pytest.raises(ValueError, match=r"y must have shape"):
            method(0.0, wrong)


def test_the_state_transition_matrix_is_the_flows_derivative(jgm3):
    """Phi(t) from the variational equations against central differences of the flow over a
    quarter orbit, column by column: position steps of 1 m, velocity steps of 1 mm/s."""
    gravity = ph.Gravity(jgm3, DEGREE)
    state = orbit_state(jgm3)
    duration, tol = 1500.0, dict(method="DOP853", rtol=1e-12, atol=1e-12)
    y0 = np.concatenate([state, np.eye(6).ravel()])
    run = solve_ivp(gravity.variational_rhs, (0.0, duration), y0, **tol)
    assert run.success
    phi = run.y[6:, -1].reshape(6, 6)
    plain = solve_ivp(gravity.orbit_rhs, (0.0, duration), state, **tol)
    np.testing.assert_allclose(run.y[:6, -1], plain.y[:, -1], rtol=1e-9)

    def flow(s):
        return solve_ivp(gravity.orbit_rhs, (0.0, duration), s, **tol).y[:, -1]

    steps = [1.0] * 3 + [1e-3] * 3
    numeric = np.stack(
        [(flow(state + h * e) - flow(state - h * e)) / (2 * h) for h, e in zip(steps, np.eye(6),
                                                                              strict=True)],
        axis=1,
    )  # fmt: skip
    scale = np.abs(phi).max(axis=0)
    assert np.all(np.abs(phi - numeric).max(axis=0) <= 1e-6 * scale), (phi - numeric) / scale


def test_the_readme_quickstart_runs_and_its_matrix_preserves_volume():
    """The README's first example and its state-transition matrix: a Hamiltonian flow's matrix
    has determinant 1."""
    from test_companion_gravity import readme_block

    namespace: dict = {}
    for marker in ("one expansion, one native call", "d(r, v)(t) / d(r, v)(0)"):
        exec(compile(readme_block(marker), "README.md", "exec"), namespace)
    gravity, phi = namespace["gravity"], namespace["phi"]
    a, J = gravity.acceleration_and_jacobian([7.0e6, 0.0, 1.0e6])
    np.testing.assert_array_equal(a, gravity.acceleration([7.0e6, 0.0, 1.0e6]))
    np.testing.assert_array_equal(J, gravity.jacobian([7.0e6, 0.0, 1.0e6]))
    assert namespace["run"].success and abs(np.linalg.det(phi) - 1.0) < 1e-6


def test_threads_evaluating_one_gravity_at_once_give_the_serial_bits(jgm3):
    """The native calls let go of the interpreter lock while they evaluate: four threads on one
    Gravity, each batch's bits those of the serial run (normal deviates: some points lie deep
    inside the sphere, which min_radius=0 lets through)."""
    import concurrent.futures

    gravity = ph.Gravity(jgm3, DEGREE, min_radius=0.0)
    rng = np.random.default_rng(3)
    batches = [rng.normal(size=(257, 3)) * 7e6 for _ in range(8)]
    lm = rng.normal(size=(257, 3))
    serial = [gravity.adjoint_hessian(r, lm) for r in batches]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(lambda r: gravity.adjoint_hessian(r, lm), batches))
    for one, other in zip(serial, threaded, strict=True):
        assert np.array_equal(one, other)


def test_misaligned_and_strided_inputs_give_the_bits_of_plain_ones(jgm3):
    """Arrays whose data sit at an odd address (as unpickling into a byte buffer can leave them),
    strided views and lists: read as copies, never in place (the sanitizer build checks the
    alignment of every load)."""
    gravity = ph.Gravity(jgm3, DEGREE)
    rng = np.random.default_rng(5)
    r = rng.normal(size=(9, 3)) * 7e6
    lm = rng.normal(size=(9, 3))
    raw = np.zeros(r.nbytes + 1, dtype=np.uint8)
    odd = raw[1:].view(np.float64).reshape(9, 3)
    odd[...] = r
    assert not odd.flags.aligned
    strided = np.stack([r, r], axis=1)[:, 0, :]
    for other in (odd, strided, r.tolist()):
        np.testing.assert_array_equal(
            gravity.adjoint_hessian(other, lm), gravity.adjoint_hessian(r, lm)
        )
        np.testing.assert_array_equal(gravity.acceleration(other), gravity.acceleration(r))
    y = np.zeros(42 * 8 + 1, dtype=np.uint8)[1:].view(np.float64)
    y[...] = np.concatenate([r[0], r[1] * 1e-3, np.eye(6).ravel()])
    np.testing.assert_array_equal(
        gravity.variational_rhs(0.0, y), gravity.variational_rhs(0.0, y.copy())
    )
