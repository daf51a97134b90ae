"""The field against its closed form evaluated with mpmath at 40 digits, degree 12: the potential
(through potential_probe, a C++ program built with the C++ tests, since the potential is not
reachable through the host's class), the acceleration, the Jacobian and the third derivatives
(through the host's class, one point and four at a time).

The closed form: U = sum over n = 2..N, m = 0..min(n, M) of
(C(n, m) cos(m lon) + S(n, m) sin(m lon)) Pbar(n, m)(t) / r^(n + 1), t = z / r, with
Pbar(n, m)(t) = sqrt((2 - delta(m, 0)) (2n + 1) (n - m)! / (n + m)!) (1 - t^2)^(m/2) P_n^(m)(t).

Its derivatives are taken analytically: with rho^m cos(m lon) = Re((x + i y)^m) and
t^j = z^j / r^j, every solid harmonic is a sum of terms c x^a y^b z^c r^(-p) with rational c,
and d/dx (x^a y^b z^c r^(-p)) = a x^(a-1) y^b z^c r^(-p) - p x^(a+1) y^b z^c r^(-p-2). The value
of that expansion is checked against the literal closed form (mpmath's Legendre polynomial, its
m-th derivative, atan2, cos and sin) at every point, and one third derivative against mpmath's
numerical differentiation, so the expansion is the closed form and not a transcription of the
recursion under test.

Errors are norm-wise: the largest difference over the points divided by the largest value over
the points, per quantity.

Marked slow: the reference is pure-Python 40-digit arithmetic, which under `make asan` (every
allocation traced with its full stack) takes many minutes; the field's side of it is a few
dozen calls that the other suites make there too.
"""

from __future__ import annotations

import functools
import math
import os
import subprocess
from collections import defaultdict
from fractions import Fraction
from pathlib import Path

import mpmath
import numpy as np
import pytest
from pelorin_harmonics_native import acceleration_function

pytestmark = pytest.mark.slow

DIGITS = 40
DEGREE = 12
TOLERANCE = 1e-14
REPO = Path(__file__).resolve().parents[2]
PROBE = Path(os.environ.get("PELORIN_POTENTIAL_PROBE", REPO / "build/tests/cpp/potential_probe"))

# Derivative multi-indices (a, b, c) by order.
FIRST = [(1, 0, 0), (0, 1, 0), (0, 0, 1)]
UNITS = FIRST


def add(e, f):
    return tuple(p + q for p, q in zip(e, f, strict=True))


# ---- The closed form as a sum of terms c x^a y^b z^c r^(-p) -------------------------------------


@functools.cache
def legendre_derivative_coefficients(n: int, m: int) -> dict[int, Fraction]:
    """P_n^(m)(t) = sum over j of coefficient[j] t^j (exact)."""
    result = {}
    for k in range(n // 2 + 1):
        power = n - 2 * k
        if power < m:
            continue
        c = Fraction((-1) ** k * math.comb(n, k) * math.comb(2 * n - 2 * k, n), 2**n)
        result[power - m] = c * math.perm(power, m)
    return result


@functools.cache
def solid_harmonic_terms(n: int, m: int, sine: bool) -> dict[tuple, Fraction]:
    """V(n, m) (sine False) or W(n, m) (sine True) without the normalization, as
    {(a, b, c, p): coefficient} for coefficient x^a y^b z^c r^(-p)."""
    planar = {}  # Re or Im of (x + i y)^m
    for j in range(m + 1):
        if (j % 2 == 1) != sine:
            continue
        planar[(m - j, j)] = math.comb(m, j) * (-1) ** (j // 2)
    terms = defaultdict(Fraction)
    # r^(-m) P_n^(m)(z/r) r^(-(n+1)) Re/Im((x + iy)^m): t^j contributes z^j r^(-j).
    for j, c in legendre_derivative_coefficients(n, m).items():
        for (a, b), planar_c in planar.items():
            terms[(a, b, j, m + j + n + 1)] += c * planar_c
    return dict(terms)


def differentiate(terms: dict, axis: int) -> dict:
    result = defaultdict(lambda: 0)
    for (a, b, c, p), coefficient in terms.items():
        exponents = [a, b, c]
        if exponents[axis]:
            lowered = list(exponents)
            lowered[axis] -= 1
            result[(*lowered, p)] += exponents[axis] * coefficient
        raised = list(exponents)
        raised[axis] += 1
        result[(*raised, p + 2)] += -p * coefficient
    return dict(result)


def to_mpf(v):
    """A coordinate exactly: doubles (NumPy's too) convert without rounding."""
    return v if isinstance(v, mpmath.mpf) else mpmath.mpf(float(v))


def normalization(n: int, m: int):
    return mpmath.sqrt(
        mpmath.mpf((2 if m else 1) * (2 * n + 1) * math.factorial(n - m)) / math.factorial(n + m)
    )


class ClosedForm:
    """U of the given coefficients as one sum of terms with mpmath coefficients, and its
    derivatives up to third order."""

    def __init__(self, C, S, degree, order):
        self.C, self.S, self.degree, self.order = C, S, degree, order
        with mpmath.workdps(DIGITS):
            total = defaultdict(lambda: mpmath.mpf(0))
            for n in range(2, degree + 1):
                for m in range(min(n, order) + 1):
                    weight = normalization(n, m)
                    for sine, coefficient in ((False, C[n, m]), (True, S[n, m])):
                        if coefficient == 0.0 or (sine and m == 0):
                            continue
                        for key, c in solid_harmonic_terms(n, m, sine).items():
                            total[key] += (
                                weight
                                * mpmath.mpf(coefficient)
                                * (mpmath.mpf(c.numerator) / c.denominator)
                            )
            self.derivatives = {(0, 0, 0): dict(total)}
            frontier = [(0, 0, 0)]
            for _ in range(3):
                following = []
                for e in frontier:
                    for axis, unit in enumerate(UNITS):
                        f = add(e, unit)
                        if f not in self.derivatives:
                            self.derivatives[f] = differentiate(self.derivatives[e], axis)
                            following.append(f)
                frontier = following

    def evaluate(self, point, exponents=(0, 0, 0)):
        return self.evaluate_all(point, [exponents])[exponents]

    def evaluate_all(self, point, which=None):
        """{exponents: derivative at point} for the listed derivatives (all by default)."""
        # Never below the caller's precision: mpmath.diff raises it for its differences.
        with mpmath.workdps(max(DIGITS, mpmath.mp.dps)):
            x, y, z = (to_mpf(v) for v in point)
            inverse_r = 1 / mpmath.sqrt(x * x + y * y + z * z)
            top = 2 * self.degree + 8
            powers = [[v**k for k in range(top)] for v in (x, y, z, inverse_r)]
            px, py, pz, pr = powers
            result = {}
            for exponents in which or self.derivatives:
                total = mpmath.mpf(0)
                for (a, b, c, p), coefficient in self.derivatives[exponents].items():
                    total += coefficient * px[a] * py[b] * pz[c] * pr[p]
                result[exponents] = total
            return result

    def literal(self, point):
        """U by the closed form as written: Legendre polynomials, atan2, cos and sin."""
        with mpmath.workdps(DIGITS):
            x, y, z = (to_mpf(v) for v in point)
            r = mpmath.sqrt(x * x + y * y + z * z)
            t, lon = z / r, mpmath.atan2(y, x)
            total = mpmath.mpf(0)
            for n in range(2, self.degree + 1):
                for m in range(min(n, self.order) + 1):
                    derivative = mpmath.diff(lambda s, n=n: mpmath.legendre(n, s), t, m)
                    pbar = normalization(n, m) * (1 - t * t) ** (mpmath.mpf(m) / 2) * derivative
                    total += (
                        (self.C[n, m] * mpmath.cos(m * lon) + self.S[n, m] * mpmath.sin(m * lon))
                        * pbar
                        / r ** (n + 1)
                    )
            return total


# ---- Fixtures -----------------------------------------------------------------------------------


def kaula_coefficients(degree, seed):
    rng = np.random.default_rng(seed)
    C = np.zeros((degree + 1, degree + 1))
    S = np.zeros((degree + 1, degree + 1))
    for n in range(2, degree + 1):
        C[n, : n + 1] = rng.normal(size=n + 1) / n**2
        S[n, 1 : n + 1] = rng.normal(size=n) / n**2
    return C, S


def reference_points(seed=31):
    """Random directions at r = 1, 1.1 and 2, and the poles, the equator and near-polar points."""
    rng = np.random.default_rng(seed)
    points = []
    for radius in (1.0, 1.1, 2.0):
        directions = rng.normal(size=(6, 3))
        points.extend(radius * d / np.linalg.norm(d) for d in directions)
    points += [
        np.array([0.0, 0.0, 1.0]),
        np.array([0.0, 0.0, -1.3]),
        np.array([1.1, 0.0, 0.0]),
        np.array([0.0, -2.0, 0.0]),
        np.array([1e-3, 2e-3, 1.0]),
        np.array([-0.7, 0.7, 0.0]),
    ]
    return np.array(points)


CASES = {
    "degree-12-order-12": (12, 12, 41),
    "degree-12-order-7": (12, 7, 42),
}


@pytest.fixture(scope="module", params=list(CASES), ids=list(CASES))
def case(request):
    degree, order, seed = CASES[request.param]
    C, S = kaula_coefficients(degree, seed)
    form = ClosedForm(C, S, degree, order)
    points = reference_points()
    values = [form.evaluate_all(p) for p in points]
    derivatives = {e: np.array([float(v[e]) for v in values]) for e in form.derivatives}
    return {
        "C": C,
        "S": S,
        "degree": degree,
        "order": order,
        "form": form,
        "points": points,
        "derivative": derivatives,
    }


def third(case, i, j, k):
    e = add(add(UNITS[i], UNITS[j]), UNITS[k])
    return case["derivative"][e]


def norm_error(actual, expected):
    actual, expected = np.asarray(actual, dtype=float), np.asarray(expected, dtype=float)
    # A Python float: recorded properties travel between pytest-xdist's processes, which
    # serialize built-in types only.
    return float(np.max(np.abs(actual - expected)) / np.max(np.abs(expected)))


# ---- The reference is the closed form ----------------------------------------------------------


def test_expansion_is_the_literal_closed_form(case):
    form = case["form"]
    with mpmath.workdps(DIGITS):
        for p in case["points"]:
            expansion, literal = form.evaluate(p), form.literal(p)
            assert abs(expansion - literal) <= mpmath.mpf(10) ** -30 * max(1, abs(literal)), p


def test_differentiated_expansion_matches_numerical_differentiation(case):
    """One mixed third derivative and one second derivative at one point, by mpmath.diff of the
    expansion's value: the differentiation rule is right."""
    form = case["form"]
    point = case["points"][1]
    with mpmath.workdps(DIGITS):

        def value(x, y, z):
            return form.evaluate((x, y, z))

        for exponents in [(1, 1, 1), (0, 2, 0), (2, 0, 1)]:
            numeric = mpmath.diff(value, tuple(mpmath.mpf(float(v)) for v in point), exponents)
            exact = form.evaluate(point, exponents)
            assert abs(numeric - exact) <= mpmath.mpf(10) ** -25 * abs(exact), exponents


# ---- The field against it ------------------------------------------------------------------------


def probe_potentials(case):
    """{(path, N): values of coefficient 0 at the points} from potential_probe."""
    if not PROBE.exists():
        pytest.fail(f"{PROBE} is missing: build the C++ tests first (make build)")
    C, S = case["C"], case["S"]
    size = C.shape[0]
    lines = [f"{case['degree']} {case['order']} {size}"]
    lines += [" ".join(repr(float(v)) for v in row) for row in C]
    lines += [" ".join(repr(float(v)) for v in row) for row in S]
    lines.append(str(len(case["points"])))
    lines += [" ".join(repr(float(v)) for v in p) for p in case["points"]]
    run = subprocess.run(
        [str(PROBE)], input="\n".join(lines) + "\n", capture_output=True, text=True, timeout=300
    )
    assert run.returncode == 0, run.stderr
    values = defaultdict(dict)
    coefficients = {}
    for line in run.stdout.splitlines():
        path, order, point, *rest = line.split()
        assert rest[0] != "error", line
        numbers = [float.fromhex(v) for v in rest]
        values[(path, int(order))][int(point)] = numbers[0]
        if int(order) == 3:
            coefficients[(path, int(point))] = numbers
    result = {
        key: np.array([by_point[p] for p in range(len(case["points"]))])
        for key, by_point in values.items()
    }
    return result, coefficients


def test_potential(case, record_property):
    potentials, _ = probe_potentials(case)
    assert {order for _, order in potentials} == {1, 2, 3}
    assert "scalar" in {path for path, _ in potentials}
    expected = case["derivative"][(0, 0, 0)]
    for (path, order), values in sorted(potentials.items()):
        error = norm_error(values, expected)
        record_property(f"potential {path} N={order}", error)
        assert error <= TOLERANCE, (path, order, error)


def test_taylor_coefficients_of_the_third_order_potential(case):
    """Every coefficient of potential<3> is its derivative over a! b! c!."""
    _, coefficients = probe_potentials(case)
    order3 = sorted(case["derivative"], key=lambda e: (sum(e), [-v for v in e]))
    for path in {path for path, _ in coefficients}:
        table = np.array([coefficients[(path, p)] for p in range(len(case["points"]))])
        for k, e in enumerate(order3):
            scale = math.factorial(e[0]) * math.factorial(e[1]) * math.factorial(e[2])
            expected = case["derivative"][e] / scale
            assert norm_error(table[:, k], expected) <= TOLERANCE, (path, e)


@pytest.fixture(scope="module")
def function_of(case):
    return acceleration_function(case["C"], case["S"], case["degree"], case["order"])


def test_acceleration(case, function_of, record_property):
    points = case["points"]
    expected = np.stack([case["derivative"][e] for e in FIRST], axis=1)
    one_point = np.stack([function_of.compute(p) for p in points])
    four_lane = function_of.compute_many(points)
    for name, actual in (("one point", one_point), ("four lanes", four_lane)):
        error = norm_error(actual, expected)
        record_property(f"acceleration {name}", error)
        assert error <= TOLERANCE, (name, error)


def test_jacobian(case, function_of, record_property):
    points = case["points"]
    expected = np.empty((len(points), 3, 3))
    for i in range(3):
        for j in range(3):
            expected[:, i, j] = case["derivative"][add(UNITS[i], UNITS[j])]
    one_point = np.stack([function_of.jacobian(p) for p in points])
    four_lane = function_of.jacobian_many(points)
    for name, actual in (("one point", one_point), ("four lanes", four_lane)):
        error = norm_error(actual, expected)
        record_property(f"Jacobian {name}", error)
        assert error <= TOLERANCE, (name, error)


def test_third_derivatives(case, function_of, record_property):
    """The adjoint Hessian with unit adjoint vector e_k is the tensor slice d3U/dx_i dx_j dx_k."""
    points = case["points"]
    n = len(points)
    expected = np.empty((n, 3, 3, 3))
    for i in range(3):
        for j in range(3):
            for k in range(3):
                expected[:, i, j, k] = third(case, i, j, k)
    one_point = np.empty_like(expected)
    four_lane = np.empty_like(expected)
    for k in range(3):
        unit = np.eye(3)[k]
        one_point[..., k] = np.stack([function_of.adjointhessian(p, unit) for p in points])
        four_lane[..., k] = function_of.adjointhessian_many(points, np.tile(unit, (n, 1)))
        f, J, g, H = function_of.computeall(points[0], unit)
        np.testing.assert_array_equal(H, one_point[0, ..., k])
    for name, actual in (("one point", one_point), ("four lanes", four_lane)):
        error = norm_error(actual, expected)
        record_property(f"third derivatives {name}", error)
        assert error <= TOLERANCE, (name, error)
