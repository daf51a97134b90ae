"""acceleration_function on arguments hypothesis makes up: every call returns a working function or
raises TypeError (the binding library's text), ValueError (the field's text) or MemoryError.

For float64 matrices and Python ints the outcome is predicted from the field's rules, and a
function must give, bit for bit, what the same field gives from its canonical matrices (only the
entries the sum reads, 2 <= n <= degree and 0 <= m <= min(n, order), kept; everything else zero,
the size degree + 1): an evaluation that read any other entry, or that took the matrices' size for
another, would differ.
"""

from __future__ import annotations

from decimal import Decimal

import numpy as np
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from pelorin_harmonics_native import acceleration_function

INVALID_FIELD = "Invalid spherical-harmonic coefficients or degree/order"
INCOMPATIBLE = "acceleration_function(): incompatible function arguments."
POINTS = np.array([[1.1, -0.4, 0.7], [-0.3, 0.2, -1.6], [0.0, 0.0, 1.2]])
INT32 = (-(2**31), 2**31 - 1)

# Slow under the sanitizers, so no deadline; the examples differ from run to run on purpose.
SETTINGS = settings(deadline=None, max_examples=150, suppress_health_check=[HealthCheck.too_slow])


def outcome(C, S, degree, order):
    """Calls acceleration_function; returns ("function", f), ("type", None), ("value", None) or
    ("memory", None), checking each exception's text and evaluating a function once."""
    try:
        function = acceleration_function(C, S, degree, order)
    except TypeError as error:
        assert str(error).startswith(INCOMPATIBLE), str(error)
        event("TypeError")
        return "type", None
    except ValueError as error:
        assert str(error) == INVALID_FIELD
        event("ValueError")
        return "value", None
    except MemoryError:
        event("MemoryError")
        return "memory", None
    event("function")
    assert (function.IRows(), function.ORows()) == (3, 3)
    value = function.compute(POINTS[0])
    assert value.shape == (3,) and value.dtype == np.float64
    return "function", function


# ---- Anything at all ----------------------------------------------------------------------------

DTYPES = [
    np.float64,
    np.float32,
    np.float16,
    np.int8,
    np.int64,
    np.uint8,
    np.uint64,
    np.bool_,
    np.complex128,
    np.dtype("U3"),
    np.dtype("S2"),
    np.dtype("datetime64[s]"),
    np.dtype("timedelta64[ms]"),
]

any_array = st.one_of(
    hnp.arrays(
        st.sampled_from(DTYPES),
        hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=6),
    ),
    hnp.arrays(
        object,
        hnp.array_shapes(min_dims=1, max_dims=2, min_side=0, max_side=4),
        elements=st.one_of(st.none(), st.integers(), st.floats(), st.text(max_size=2)),
    ),
)
# Views of one element whose copies cannot be allocated.
huge_view = st.sampled_from([(2**23, 2**23), (2**40, 3), (2**59,)]).map(
    lambda shape: np.broadcast_to(np.zeros(1), shape)
)
any_coefficients = st.one_of(
    any_array,
    huge_view,
    st.none(),
    st.integers(),
    st.floats(),
    st.text(max_size=3),
    st.lists(st.lists(st.floats(), max_size=4), max_size=4),
    st.lists(st.one_of(st.integers(-5, 5), st.text(max_size=1)), max_size=5),
    st.dictionaries(st.text(max_size=1), st.integers(), max_size=2),
    st.builds(object),
)
any_integer_like = st.one_of(
    st.integers(-3, 12),
    st.integers(),
    st.floats(),
    st.booleans(),
    st.none(),
    st.text(max_size=2),
    st.decimals(),
    st.fractions(),
    hnp.from_dtype(np.dtype(np.int64)),
    hnp.from_dtype(np.dtype(np.uint8)),
    hnp.from_dtype(np.dtype(np.float64)),
    any_array,
)


@SETTINGS
@given(any_coefficients, any_coefficients, any_integer_like, any_integer_like)
def test_any_arguments(C, S, degree, order):
    outcome(C, S, degree, order)


@SETTINGS
@given(
    st.integers(3, 8).flatmap(lambda size: matrix((size, size))),
    st.one_of(st.integers(-3, 8), st.decimals(), st.fractions(), st.booleans()),
)
def test_number_protocol_degrees(C, degree):
    """A degree that is not a float converts through int() when that is exact, else never."""
    kind, _ = outcome(C, C, degree, 0)
    if isinstance(degree, Decimal) and not degree.is_finite() or int(degree) != degree:
        assert kind == "type"
        return
    expected, _ = outcome(C, C, int(degree), 0)
    assert kind == expected


# ---- Numeric arrays and Python ints: predicted outcomes, canonical values ----------------------

# How the caller's matrices may come: every one converts to the float64 matrix of np.asarray.
CONVERSIONS = {
    "float64": lambda a: a,
    "float32": lambda a: a.astype(np.float32),
    "int64": lambda a: np.round(8 * a).astype(np.int64),
    "bool": lambda a: a != 0,
    "object": lambda a: a.astype(object),
    "nested-lists": lambda a: a.tolist(),
    "str": lambda a: a.astype(str),
    "Fortran-order": np.asfortranarray,
    "strided-view": lambda a: np.repeat(a, 2, axis=0)[::2],
}
EXACT_FOR_NON_FINITE = {
    "float64",
    "float32",
    "object",
    "nested-lists",
    "str",
    "Fortran-order",
    "strided-view",
}

# A valid field four times in thirteen, otherwise with one thing wrong.
DEFECTS = ["none"] * 4 + [
    "degree-not-below-size",
    "degree-below-2",
    "order-above-degree",
    "order-negative",
    "S-of-another-size",
    "C-not-square",
    "one-dimensional",
    "non-finite-entry",
    "beyond-int32",
]


def matrix(shape):
    return hnp.arrays(np.float64, shape, elements=st.floats(-4.0, 4.0, width=64))


@st.composite
def numeric_field(draw):
    size = draw(st.integers(3, 14))
    degree = draw(st.integers(2, size - 1))
    order = draw(st.integers(0, degree))
    C, S = draw(matrix((size, size))), draw(matrix((size, size)))
    defect = draw(st.sampled_from(DEFECTS))
    if defect == "degree-not-below-size":
        degree = draw(st.integers(size, size + 3))
    elif defect == "degree-below-2":
        degree = draw(st.integers(-3, 1))
    elif defect == "order-above-degree":
        order = degree + draw(st.integers(1, 3))
    elif defect == "order-negative":
        order = draw(st.integers(-3, -1))
    elif defect == "S-of-another-size":
        S = draw(matrix(draw(st.sampled_from([(size + 1, size + 1), (size, size - 1), (size,)]))))
    elif defect == "C-not-square":
        C = draw(matrix(draw(st.sampled_from([(size, size + 1), (size + 1, size)]))))
    elif defect == "one-dimensional":
        C = C[:, 0]
    elif defect == "non-finite-entry":
        target = draw(st.sampled_from([C, S]))
        target.flat[draw(st.integers(0, target.size - 1))] = draw(
            st.sampled_from([np.nan, np.inf, -np.inf])
        )
    elif defect == "beyond-int32":
        huge = draw(st.sampled_from([2**31, -(2**31) - 1, 2**40, -(2**63)]))
        degree, order = draw(st.sampled_from([(huge, order), (degree, huge)]))
    names = sorted(CONVERSIONS)
    if not (np.isfinite(C).all() and np.isfinite(S).all()):
        names = sorted(EXACT_FOR_NON_FINITE)
    convert = CONVERSIONS[draw(st.sampled_from(names))]
    return convert(C), convert(S), degree, order


def predicted(C, S, degree, order):
    if not (INT32[0] <= degree <= INT32[1] and INT32[0] <= order <= INT32[1]):
        return "type"
    C = C.reshape(-1, 1) if C.ndim == 1 else C
    S = S.reshape(-1, 1) if S.ndim == 1 else S
    accepted = (
        0 <= order <= degree
        and degree >= 2
        and C.shape[0] > degree
        and C.shape[1] == C.shape[0]
        and S.shape == C.shape
        and np.isfinite(C).all()
        and np.isfinite(S).all()
    )
    return "function" if accepted else "value"


def canonical(M, degree, order):
    kept = np.zeros((degree + 1, degree + 1))
    for n in range(2, degree + 1):
        m = min(n, order) + 1
        kept[n, :m] = M[n, :m]
    return kept


@SETTINGS
@given(numeric_field())
def test_numeric_fields(field):
    C, S, degree, order = field
    C64, S64 = np.asarray(C, dtype=np.float64), np.asarray(S, dtype=np.float64)
    kind, function = outcome(C, S, degree, order)
    assert kind == predicted(C64, S64, degree, order)
    if kind != "function":
        return
    reference = acceleration_function(
        canonical(C64, degree, order), canonical(S64, degree, order), degree, order
    )
    for x in POINTS:
        np.testing.assert_array_equal(function.compute(x), reference.compute(x))
        np.testing.assert_array_equal(function.jacobian(x), reference.jacobian(x))
        assert np.isfinite(function.jacobian(x)).all()
    np.testing.assert_array_equal(function.compute_many(POINTS), reference.compute_many(POINTS))
