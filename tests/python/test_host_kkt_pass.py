"""The stand-in host with the field: its shape and index checks, and one solver pass (kkt_pass)
against the one-point values, with one and with eight threads."""

from __future__ import annotations

import numpy as np
import pytest
from asset_asrl.Solvers import kkt_pass
from pelorin_harmonics_native import acceleration_function

RADIUS_MESSAGE = "Non-finite or zero harmonic radius"
VALUE_MESSAGE = "Non-finite harmonic field value"


def random_function(degree=5, seed=21):
    rng = np.random.default_rng(seed)
    C = np.tril(rng.normal(size=(degree + 1, degree + 1))) / 4.0
    S = np.tril(rng.normal(size=(degree + 1, degree + 1))) / 4.0
    S[:, 0] = 0.0
    return acceleration_function(C, S, degree, degree - 1)


class Problem:
    """n applications on disjoint variables: X holds 3 n positions' coordinates and 2 unused
    entries, L 3 n multipliers and 1 unused entry. `contiguous`: V[i] = (3 i, 3 i + 1, 3 i + 2)
    and K likewise; otherwise both are scattered at random."""

    def __init__(self, n, contiguous, seed=8):
        rng = np.random.default_rng(seed)
        self.n, self.nX, self.nL = n, 3 * n + 2, 3 * n + 1
        if contiguous:
            self.V = np.arange(3 * n).reshape(n, 3)
            self.K = np.arange(3 * n).reshape(n, 3)
        else:
            self.V = rng.permutation(self.nX)[: 3 * n].reshape(n, 3)
            self.K = rng.permutation(self.nL)[: 3 * n].reshape(n, 3)
        directions = rng.normal(size=(n, 3))
        points = directions / np.linalg.norm(directions, axis=1, keepdims=True)
        points *= rng.uniform(1.1, 2.0, size=(n, 1))
        self.X = rng.normal(size=self.nX)
        self.L = rng.normal(size=self.nL)
        self.X[self.V] = points
        self.L[self.K] = rng.normal(size=(n, 3))

    def point(self, i):
        return self.X[self.V[i]], self.L[self.K[i]]


def first_order_adjoint(J, lm):
    """(lm0 J(0, j) + lm1 J(1, j)) + lm2 J(2, j), in the host's order."""
    return np.array([(lm[0] * J[0, j] + lm[1] * J[1, j]) + lm[2] * J[2, j] for j in range(3)])


LAYOUTS = pytest.mark.parametrize("contiguous", [False, True], ids=["scattered", "contiguous"])
THREADS = pytest.mark.parametrize("threads", [1, 8])


@LAYOUTS
@THREADS
@pytest.mark.parametrize("lock_free", [False, True], ids=["locked", "lock-free"])
def test_jacobian_and_hessian(contiguous, threads, lock_free):
    function, p = random_function(), Problem(13, contiguous)
    FX, AGX, KKT = kkt_pass(
        function, p.X, p.L, p.V, p.K, threads=threads, jacobian_lock_free=lock_free
    )
    assert KKT.shape == (p.nX + p.nL, p.nX + p.nL)
    assert KKT.nnz == 15 * p.n
    KKT = KKT.toarray()
    for i in range(p.n):
        f, J, g, H = function.computeall(*p.point(i))
        np.testing.assert_array_equal(FX[i], f)
        np.testing.assert_array_equal(AGX[i], g)
        V, K = p.V[i], p.K[i]
        np.testing.assert_array_equal(KKT[np.ix_(p.nX + K, V)], J)
        lower = np.tril_indices(3)
        np.testing.assert_array_equal(KKT[V[lower[0]], V[lower[1]]], H[lower])


@LAYOUTS
@THREADS
def test_jacobian_alone(contiguous, threads):
    function, p = random_function(), Problem(13, contiguous)
    FX, AGX, KKT = kkt_pass(function, p.X, p.L, p.V, p.K, threads=threads, hessian=False)
    assert KKT.nnz == 9 * p.n
    KKT = KKT.toarray()
    for i in range(p.n):
        x, lm = p.point(i)
        J = function.jacobian(x)
        np.testing.assert_array_equal(KKT[np.ix_(p.nX + p.K[i], p.V[i])], J)
        np.testing.assert_array_equal(AGX[i], first_order_adjoint(J, lm))
        np.testing.assert_allclose(FX[i], function.compute(x), rtol=1e-14, atol=1e-15)


@THREADS
def test_adjoint_gradient_alone(threads):
    function, p = random_function(), Problem(13, contiguous=False)
    FX, AGX, KKT = kkt_pass(
        function, p.X, p.L, p.V, p.K, threads=threads, jacobian=False, hessian=False
    )
    assert KKT is None
    for i in range(p.n):
        x, lm = p.point(i)
        np.testing.assert_array_equal(AGX[i], first_order_adjoint(function.jacobian(x), lm))
        np.testing.assert_allclose(FX[i], function.compute(x), rtol=1e-14, atol=1e-15)


def test_shared_columns_add_up_under_the_locks():
    """64 applications on the same three variables and constraints: every KKT entry is the sum of
    64 equal terms, whatever the order, so a lost update under contention shows as a difference."""
    function = random_function()
    n = 64
    X = np.array([0.9, -1.1, 0.6])
    L = np.array([0.4, -0.8, 1.3])
    V = np.tile([0, 1, 2], (n, 1))
    K = np.tile([2, 0, 1], (n, 1))
    f, J, g, H = function.computeall(X, L[[2, 0, 1]])
    jacobian_sum, hessian_sum = np.zeros((3, 3)), np.zeros((3, 3))
    for _ in range(n):
        jacobian_sum += J
        hessian_sum += H
    for threads in (1, 8):
        FX, AGX, KKT = kkt_pass(function, X, L, V, K, threads=threads)
        KKT = KKT.toarray()
        np.testing.assert_array_equal(FX, np.tile(f, (n, 1)))
        np.testing.assert_array_equal(AGX, np.tile(g, (n, 1)))
        np.testing.assert_array_equal(KKT[np.ix_(3 + K[0], V[0])], jacobian_sum)
        np.testing.assert_array_equal(np.tril(KKT[:3, :3]), np.tril(hessian_sum))


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize(
    "flags",
    [(True, True), (True, False), (False, False)],
    ids=["jacobian-hessian", "jacobian", "adjoint-gradient"],
)
def test_worker_exception_reaches_the_caller(threads, flags):
    function, p = random_function(), Problem(16, contiguous=False)
    p.X[p.V[11]] = 0.0  # application 11 at the origin
    with pytest.raises(ValueError, match=f"^{RADIUS_MESSAGE}$"):
        kkt_pass(function, p.X, p.L, p.V, p.K, threads=threads, jacobian=flags[0], hessian=flags[1])
    p.X[p.V[11]] = 1e-100  # a normal squared radius, values that overflow
    with pytest.raises(ValueError, match=f"^{VALUE_MESSAGE}$"):
        kkt_pass(function, p.X, p.L, p.V, p.K, threads=threads, jacobian=flags[0], hessian=flags[1])
    # The interpreter and the function carry on.
    p.X[p.V[11]] = 1.5
    assert kkt_pass(function, p.X, p.L, p.V, p.K, threads=threads)[2].nnz == 15 * p.n


def test_no_applications():
    FX, AGX, KKT = kkt_pass(
        random_function(), np.ones(4), np.ones(2), np.zeros((0, 3), int), np.zeros((0, 3), int)
    )
    assert FX.shape == (0, 3) and AGX.shape == (0, 3)
    assert KKT.shape == (6, 6) and KKT.nnz == 0


P = Problem(4, contiguous=False)


@pytest.mark.parametrize(
    ("change", "error", "text"),
    [
        ({"V": P.V[:, :2]}, ValueError, r"^V must have shape \(n, 3\), got \(4, 2\)$"),
        ({"V": P.V.ravel()}, ValueError, r"^V must have shape \(n, 3\), got \(12,\)$"),
        ({"K": P.K[:3]}, ValueError, r"^K must have shape \(4, 3\), got \(3, 3\)$"),
        (
            {"V": np.where(P.V == P.V[2, 1], P.nX, P.V)},
            ValueError,
            r"^V\[2, 1\] = 14 is outside \[0, 14\)$",
        ),
        ({"V": np.where(P.V == P.V[0, 0], -1, P.V)}, ValueError, r"^V\[0, 0\] = -1 is outside"),
        (
            {"K": np.where(P.K == P.K[3, 2], 2**40, P.K)},
            ValueError,
            r"^K\[3, 2\] = 1099511627776 is",
        ),
        (
            {"K": P.K.astype(np.uint64) - np.uint64(P.K.min() + 1)},
            ValueError,
            r"\] = 18446744073709551615 is outside \[0, 13\)$",
        ),
        # An unsigned entry is printed as given (it read as -9223372036854775808 before).
        (
            {"V": np.where(P.V == P.V[0, 0], 2**63, P.V).astype(np.uint64)},
            ValueError,
            r"^V\[0, 0\] = 9223372036854775808 is outside \[0, 14\)$",
        ),
        ({"V": P.V.astype(np.uint8)}, None, None),
        ({"V": P.V.astype(float)}, TypeError, "^V must be an integer array$"),
        ({"X": P.X.reshape(2, -1)}, ValueError, r"^X must have shape \(n,\), got \(2, 7\)$"),
        ({"L": P.L[None]}, ValueError, r"^L must have shape \(n,\)"),
        ({"threads": 0}, ValueError, r"^kkt_pass: threads must be in \[1, 256\], got 0$"),
        ({"threads": 257}, ValueError, "^kkt_pass: threads must be in"),
        (
            {"jacobian": False, "hessian": True},
            ValueError,
            "^kkt_pass: hessian=True needs jacobian",
        ),
    ],
    ids=[
        "V-columns",
        "V-1-D",
        "K-rows",
        "V-too-large",
        "V-negative",
        "K-too-large",
        "K-uint-wrap",
        "V-uint64-2**63",
        "V-uint8-accepted",
        "V-floats",
        "X-2-D",
        "L-2-D",
        "no-threads",
        "too-many-threads",
        "hessian-alone",
    ],
)
def test_kkt_pass_checks_every_shape_and_index(change, error, text):
    arguments = {"X": P.X, "L": P.L, "V": P.V, "K": P.K} | change
    if error is None:
        reference = kkt_pass(random_function(), P.X, P.L, P.V, P.K)
        result = kkt_pass(random_function(), **arguments)
        np.testing.assert_array_equal(result[0], reference[0])
        np.testing.assert_array_equal(result[2].toarray(), reference[2].toarray())
        return
    with pytest.raises(error, match=text):
        kkt_pass(random_function(), **arguments)


@pytest.mark.parametrize(
    ("call", "text"),
    [
        (lambda f: f.compute(np.ones(2)), r"^x must have shape \(3,\), got \(2,\)$"),
        (lambda f: f.compute(np.ones((1, 3))), r"^x must have shape \(3,\), got \(1, 3\)$"),
        (lambda f: f.jacobian(np.ones(4)), r"^x must have shape \(3,\), got \(4,\)$"),
        (lambda f: f.adjointgradient(np.ones(3), np.ones(2)), r"^lm must have shape \(3,\)"),
        (lambda f: f.adjointhessian(np.ones(3), 1.0), r"^lm must have shape \(3,\), got \(\)$"),
        (lambda f: f.computeall(np.ones(5), np.ones(3)), r"^x must have shape \(3,\)"),
        (lambda f: f.compute_many(np.ones((5, 2))), r"^X must have shape \(n, 3\), got \(5, 2\)$"),
        (lambda f: f.compute_many(np.ones(3)), r"^X must have shape \(n, 3\), got \(3,\)$"),
        (lambda f: f.jacobian_many(np.ones((2, 3, 1))), r"^X must have shape \(n, 3\)"),
        (
            lambda f: f.adjointhessian_many(np.ones((5, 3)), np.ones((4, 3))),
            r"^L must have shape \(5, 3\), got \(4, 3\)$",
        ),
    ],
    ids=[
        "compute-short",
        "compute-2-D",
        "jacobian-long",
        "lm-short",
        "lm-scalar",
        "computeall-x",
        "many-columns",
        "many-1-D",
        "jacobian_many-3-D",
        "hessian_many-rows",
    ],
)
def test_vector_function_checks_every_shape(call, text):
    with pytest.raises(ValueError, match=text):
        call(random_function())
