"""The stand-in host's Python surface on arguments hypothesis makes up (shapes, dtypes, strides,
index arrays, thread counts, flags): only the documented exceptions come out, each with its text,
and every call that succeeds gives the one-point results of its float64 inputs."""

from __future__ import annotations

import os
import re
import warnings

import numpy as np
import pytest
from asset_asrl.Solvers import kkt_pass
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from pelorin_harmonics_native import acceleration_function

# Under `make asan` (the sanitizer's runtime preloaded) each call is tens of times slower: fewer
# examples there, the full number in `make test`.
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")
SETTINGS = settings(
    deadline=None,
    max_examples=40 if UNDER_ASAN else 150,
    suppress_health_check=[HealthCheck.too_slow],
)
EVALUATION_ERRORS = ("Non-finite or zero harmonic radius", "Non-finite harmonic field value")
SHAPE = re.compile(r"^(x|lm|X|L|V|K) must have shape \((n|\d+)(, (n|\d+))*,?\), got \([\d, ]*\)$")


def make_function():
    rng = np.random.default_rng(17)
    C = np.tril(rng.normal(size=(6, 6))) / 4
    S = np.tril(rng.normal(size=(6, 6))) / 4
    S[:, 0] = 0.0
    return acceleration_function(C, S, 5, 4)


FUNCTION = make_function()


def documented(error: BaseException, method: str) -> bool:
    text = str(error)
    if isinstance(error, MemoryError):
        return True
    if isinstance(error, TypeError):
        return text.startswith(f"{method}(): incompatible function arguments.") or bool(
            re.fullmatch(r"(V|K) must be an integer array", text)
        )
    if isinstance(error, ValueError):
        return (
            text in EVALUATION_ERRORS
            or bool(SHAPE.match(text))
            or bool(re.fullmatch(r"(V|K)\[\d+, \d\] = -?\d+ is outside \[0, \d+\)", text))
            or bool(re.fullmatch(r"kkt_pass: threads must be in \[1, 256\], got -?\d+", text))
            or text == "kkt_pass: hessian=True needs jacobian=True"
        )
    return False


def attempt(method, call):
    """call() -> its result, or None after a documented exception; anything else fails."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # complex to real, bools as indices
            result = call()
    except Exception as error:
        assert documented(error, method), f"{type(error).__name__}: {error}"
        event(f"{method}: {type(error).__name__}")
        return None
    event(f"{method}: result")
    return result


# ---- Array-likes of every kind ------------------------------------------------------------------

DTYPES = [
    np.float64,
    np.float32,
    np.float16,
    np.int64,
    np.int8,
    np.uint64,
    np.bool_,
    np.complex128,
    np.dtype("U4"),
    np.dtype("datetime64[s]"),
]
# Positions near the unit sphere mostly, the origin and non-finite values sometimes.
coordinates = st.one_of(
    *[st.floats(-2.0, 2.0)] * 15, st.sampled_from([0.0, np.nan, np.inf, 1e200, 1e-200])
)


@st.composite
def float_arrays(draw, shape):
    """A float64 array of `shape`, in one of several memory layouts."""
    layout = draw(st.sampled_from(["plain", "fortran", "strided", "reversed", "broadcast"]))
    if layout == "broadcast" and len(shape) >= 1 and shape[0] > 0:
        row = draw(hnp.arrays(np.float64, shape[1:], elements=coordinates))
        return np.broadcast_to(row, shape)
    base = draw(hnp.arrays(np.float64, shape, elements=coordinates))
    if layout == "fortran":
        return np.asfortranarray(base)
    if layout == "strided" and len(shape) >= 1:
        return np.repeat(base, 2, axis=0)[::2]
    if layout == "reversed" and len(shape) >= 1:
        return np.ascontiguousarray(base[::-1])[::-1]  # the same values, negative strides
    return base


def shapes_near(rows):
    """Mostly (n, rows) for small n, sometimes any other shape."""
    usual = st.integers(0, 11).map(lambda n: (n, rows))
    anything = hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=5)
    return st.one_of(usual, usual, usual, anything)


def array_like(shapes):
    other = st.one_of(
        shapes.flatmap(lambda s: hnp.arrays(st.sampled_from(DTYPES), s)),
        shapes.flatmap(
            lambda s: hnp.arrays(
                object, s, elements=st.one_of(coordinates, st.none(), st.text(max_size=1))
            )
        ),
        st.none(),
        st.text(max_size=3),
        st.floats(),
        st.lists(st.lists(coordinates, max_size=4), max_size=4),
        st.builds(object),
        st.sampled_from([np.broadcast_to(1.0, (2**44, 3)), np.broadcast_to(1.0, (2**46,))]),
    )
    return st.one_of(shapes.flatmap(float_arrays), shapes.flatmap(float_arrays), other)


def as_float(a):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # complex to real
        return np.array(a, dtype=np.float64)


# ---- One-point and many-point methods -----------------------------------------------------------


@SETTINGS
@given(
    array_like(st.just((3,)) | shapes_near(3).map(lambda s: s[1:])),
    array_like(st.just((3,)) | shapes_near(3).map(lambda s: s[1:])),
)
def test_one_point_methods(x, lm):
    f = FUNCTION
    value = attempt("compute", lambda: f.compute(x))
    J = attempt("jacobian", lambda: f.jacobian(x))
    every = attempt("computeall", lambda: f.computeall(x, lm))
    if value is not None:
        assert value.shape == (3,)
    if J is not None:
        assert J.shape == (3, 3)
        np.testing.assert_array_equal(J, f.jacobian(as_float(x)))
    if every is not None:
        np.testing.assert_array_equal(
            every[3], attempt("adjointhessian", lambda: f.adjointhessian(x, lm))
        )
        np.testing.assert_array_equal(
            every[2], attempt("adjointgradient", lambda: f.adjointgradient(x, lm))
        )


@SETTINGS
@given(array_like(shapes_near(3)), array_like(shapes_near(3)), st.booleans())
def test_many_point_methods(X, L, vectorize):
    f = FUNCTION
    assert attempt("enable_vectorization", lambda: f.enable_vectorization(vectorize)) is None
    values = attempt("compute_many", lambda: f.compute_many(X))
    jacobians = attempt("jacobian_many", lambda: f.jacobian_many(X))
    hessians = attempt("adjointhessian_many", lambda: f.adjointhessian_many(X, L))
    if values is None and jacobians is None and hessians is None:
        return
    points = as_float(X)
    for i, x in enumerate(points):
        if values is not None:
            np.testing.assert_array_equal(values[i], f.compute(x))
        if jacobians is not None:
            np.testing.assert_array_equal(jacobians[i], f.jacobian(x))
        if hessians is not None:
            np.testing.assert_array_equal(hessians[i], f.adjointhessian(x, as_float(L)[i]))


@SETTINGS
@given(st.one_of(st.booleans(), st.integers(), st.none(), st.floats(), st.text(max_size=2)))
def test_enable_vectorization_arguments(b):
    x = np.array([1.2, 0.0, 0.3])
    before = FUNCTION.compute(x)
    attempt("enable_vectorization", lambda: FUNCTION.enable_vectorization(b))
    np.testing.assert_array_equal(FUNCTION.compute(x), before)


# ---- kkt_pass -----------------------------------------------------------------------------------

INDEX_DTYPES = [np.int64, np.int32, np.int8, np.uint8, np.uint64, np.int16]


@st.composite
def index_arrays(draw, n, bound, valid):
    """An (n, 3) integer array of entries in [0, bound), of any integer dtype and layout; unless
    `valid`, sometimes out of range, of another shape or kind."""
    kinds = ["valid"] * 6 + ["out-of-range", "shape", "float", "anything"]
    kind = "valid" if valid else draw(st.sampled_from(kinds))
    if kind == "anything":
        return draw(array_like(shapes_near(3)))
    shape = (n, 3) if kind != "shape" else draw(shapes_near(3))
    high = bound - 1 if kind != "out-of-range" else bound + 2
    low = 0 if kind != "out-of-range" else -2
    dtype = draw(st.sampled_from(INDEX_DTYPES))
    info = np.iinfo(dtype)
    low, high = max(low, int(info.min)), min(high, int(info.max))
    if high < low:
        return np.zeros(shape, dtype=dtype)
    entries = draw(hnp.arrays(dtype, shape, elements=st.integers(low, high)))
    if kind == "float":
        return entries.astype(np.float64)
    if draw(st.booleans()) and len(shape) == 2:
        return np.asfortranarray(entries)
    return entries


@st.composite
def solver_passes(draw, valid):
    """kkt_pass's arguments; when `valid`, only those whose shapes, indices and flags pass the
    host's checks."""
    n = draw(st.integers(0, 9))
    nX, nL = draw(st.integers(int(valid), 3 * n + 3)), draw(st.integers(int(valid), 3 * n + 3))
    vectors = shapes_near(1).map(lambda s: s[:1])
    if valid:
        X, L = draw(float_arrays((nX,))), draw(float_arrays((nL,)))
    else:
        X = draw(st.one_of(float_arrays((nX,)), float_arrays((nX,)), array_like(vectors)))
        L = draw(st.one_of(float_arrays((nL,)), float_arrays((nL,)), array_like(vectors)))
    V = draw(index_arrays(n, max(nX, 1), valid))
    K = draw(index_arrays(n, max(nL, 1), valid))
    threads = draw(
        st.integers(1, 12)
        if valid
        else st.one_of(*[st.integers(1, 12)] * 5, st.sampled_from([0, -1, 256, 257, 2**31 - 1]))
    )
    flags = [(True, True), (True, False), (False, False)]
    jacobian, hessian = draw(st.sampled_from(flags if valid else flags * 3 + [(False, True)]))
    lock_free = draw(st.booleans())
    return X, L, V, K, threads, jacobian, hessian, lock_free


@SETTINGS
@given(st.booleans().flatmap(solver_passes))
def test_kkt_pass(arguments):
    X, L, V, K, threads, jacobian, hessian, lock_free = arguments
    result = attempt(
        "kkt_pass",
        lambda: kkt_pass(
            FUNCTION,
            X,
            L,
            V,
            K,
            threads=threads,
            jacobian=jacobian,
            hessian=hessian,
            jacobian_lock_free=lock_free,
        ),
    )
    if result is None:
        return
    FX, AGX, KKT = result
    X, L = as_float(X), as_float(L)
    V, K = np.asarray(V).astype(np.int64), np.asarray(K).astype(np.int64)
    assert FX.shape == (len(V), 3) and AGX.shape == (len(V), 3)
    assert (KKT is None) == (not jacobian)
    for i in range(len(V)):
        if hessian:
            f, J, g, H = FUNCTION.computeall(X[V[i]], L[K[i]])
            np.testing.assert_array_equal(FX[i], f)
            np.testing.assert_array_equal(AGX[i], g)
        else:
            # The pass expanded to second order only, which may be finite where the third-order
            # expansion of computeall is not: the one-point second-order call is the reference.
            f, J = FUNCTION.compute(X[V[i]]), FUNCTION.jacobian(X[V[i]])
            np.testing.assert_allclose(FX[i], f, rtol=1e-13, atol=1e-300)
            g = J.T @ L[K[i]]
            np.testing.assert_allclose(AGX[i], g, rtol=1e-12, atol=1e-12 * np.abs(J).max())
    if threads > 1:
        one = kkt_pass(FUNCTION, X, L, V, K, jacobian=jacobian, hessian=hessian)
        np.testing.assert_array_equal(FX, one[0])
        np.testing.assert_array_equal(AGX, one[1])
        # With jacobian_lock_free the Jacobian entries are added without the column lock: the
        # caller promises that no two applications add into one entry, and where they do, the
        # threads' unlocked additions race.
        if jacobian and (not lock_free or not shares_a_jacobian_entry(V, K)):
            np.testing.assert_allclose(KKT.toarray(), one[2].toarray(), rtol=1e-12, atol=1e-12)


def shares_a_jacobian_entry(V, K):
    """Whether two applications add into one KKT Jacobian entry (constraint row K[i, k], variable
    column V[i, j])."""
    entries = [{(k, v) for k in K[i] for v in V[i]} for i in range(len(V))]
    return any(entries[a] & entries[b] for a in range(len(V)) for b in range(a))


@pytest.mark.parametrize("protocol", [0, 2])
def test_pickling_refused_here_too(protocol):
    import pickle

    with pytest.raises(TypeError, match="^VectorFunction objects cannot be pickled$"):
        pickle.dumps(FUNCTION, protocol)
