"""acceleration_function's arguments: what converts, what is refused, and that nothing is shared
with the caller's arrays."""

from __future__ import annotations

import gc
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from pelorin_harmonics_native import acceleration_function

INVALID_FIELD = "Invalid spherical-harmonic coefficients or degree/order"
INCOMPATIBLE = "acceleration_function(): incompatible function arguments."
POINTS = np.array([[1.1, -0.4, 0.7], [-0.3, 1.2, -0.9], [0.2, 0.1, -1.5]])


def coefficients(size=4, seed=7):
    rng = np.random.default_rng(seed)
    C = np.tril(rng.normal(size=(size, size)))
    S = np.tril(rng.normal(size=(size, size)))
    S[:, 0] = 0.0
    return C, S


def values(function):
    """Accelerations and Jacobians at POINTS, bit for bit comparable."""
    return np.stack([function.compute(x) for x in POINTS]), np.stack(
        [function.jacobian(x) for x in POINTS]
    )


def assert_same_values(f, g):
    for a, b in zip(values(f), values(g), strict=True):
        np.testing.assert_array_equal(a, b)


C4, S4 = coefficients()


@pytest.mark.parametrize(
    "args",
    [
        pytest.param((None, S4, 3, 3), id="None-as-C"),
        pytest.param((C4, None, 3, 3), id="None-as-S"),
        pytest.param((C4[None], S4, 3, 3), id="3-D-C"),
        pytest.param((C4, np.zeros((2, 2, 2)), 3, 3), id="3-D-S"),
        pytest.param((np.float64(1.0), S4, 3, 3), id="0-D-C"),
        pytest.param((C4, S4, 3.0, 3), id="float-degree"),
        pytest.param((C4, S4, np.float64(3.0), 3), id="numpy-float-degree"),
        pytest.param((C4, S4, 3, 2.0), id="float-order"),
        pytest.param((C4, S4, 2**31, 3), id="degree-above-int"),
        pytest.param((C4, S4, 3, -(2**31) - 1), id="order-below-int"),
        pytest.param((C4, S4, "3", 3), id="str-degree"),
        pytest.param((C4, S4, 3), id="three-arguments"),
        pytest.param((C4, S4, 3, 3, 3), id="five-arguments"),
        pytest.param((np.array([["a", "b"], ["c", "d"]]), S4, 3, 3), id="str-array"),
    ],
)
def test_arguments_that_do_not_convert(args):
    with pytest.raises(TypeError) as raised:
        acceleration_function(*args)
    text = str(raised.value)
    assert text.startswith(INCOMPATIBLE)
    assert "1. (arg0: numpy.ndarray[numpy.float64[m, n]]" in text
    assert "Invoked with:" in text


@pytest.mark.parametrize(
    "kwargs",
    [
        {"C": C4, "S": S4, "degree": 3, "order": 3},
        {"arg0": C4, "arg1": S4, "arg2": 3, "arg3": 3},
    ],
    ids=["parameter-names", "rendered-names"],
)
def test_keyword_arguments_are_refused(kwargs):
    with pytest.raises(TypeError, match=r"^acceleration_function\(\): incompatible"):
        acceleration_function(**kwargs)
    with pytest.raises(TypeError, match=r"^acceleration_function\(\): incompatible"):
        acceleration_function(C4, S4, 3, order=3)


@pytest.mark.parametrize(
    ("C", "S", "degree", "order"),
    [
        pytest.param(np.zeros(4), np.zeros(4), 2, 2, id="1-D-arrays"),
        pytest.param(np.zeros(4), S4, 3, 3, id="1-D-C"),
        pytest.param(C4, S4, 4, 3, id="degree-equal-to-size"),
        pytest.param(C4, S4, 3, 4, id="order-above-degree"),
        pytest.param(C4, S4, 1, 0, id="degree-1"),
        pytest.param(C4, S4, 3, -1, id="order-negative"),
        pytest.param(C4, S4[:, :3], 3, 3, id="S-not-square"),
        pytest.param(C4, np.zeros((5, 5)), 3, 3, id="sizes-differ"),
        pytest.param(np.zeros((0, 0)), np.zeros((0, 0)), 2, 2, id="empty"),
        pytest.param(np.where(np.eye(4) == 1, np.nan, C4), S4, 3, 3, id="NaN-in-C-unread"),
        pytest.param(C4, np.where(np.eye(4) == 1, np.inf, S4), 3, 3, id="inf-in-S"),
        pytest.param(C4, -np.where(np.eye(4) == 1, np.inf, S4), 3, 3, id="minus-inf-in-S"),
    ],
)
def test_rejected_fields(C, S, degree, order):
    with pytest.raises(ValueError) as raised:
        acceleration_function(C, S, degree, order)
    assert str(raised.value) == INVALID_FIELD


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda a: a.astype(np.int64), id="int64"),
        pytest.param(lambda a: a.astype(np.int32), id="int32"),
        pytest.param(lambda a: a.astype(np.float32), id="float32"),
        pytest.param(lambda a: a.astype(bool), id="bool"),
        pytest.param(lambda a: a.tolist(), id="nested-lists"),
        pytest.param(np.asfortranarray, id="Fortran-order"),
        pytest.param(lambda a: np.repeat(np.repeat(a, 2, 0), 2, 1)[::2, ::2], id="strided-view"),
    ],
)
def test_array_conversions(convert):
    """Every accepted kind of array gives the values of its float64 copy."""
    rng = np.random.default_rng(3)
    C = rng.integers(-3, 4, size=(4, 4)).astype(np.float64)
    S = rng.integers(-3, 4, size=(4, 4)).astype(np.float64)
    expected = acceleration_function(
        np.asarray(convert(C), dtype=np.float64), np.asarray(convert(S), dtype=np.float64), 3, 3
    )
    assert_same_values(acceleration_function(convert(C), convert(S), 3, 3), expected)


class Index:
    """An object with __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# Degrees and orders that would be truncated by int(); each is refused as a float is.
INEXACT = [
    pytest.param(np.float32(3.9), id="float32"),
    pytest.param(np.float32(3.0), id="integral-float32"),
    pytest.param(np.float16(3), id="float16"),
    pytest.param(np.longdouble(3), id="longdouble"),
    pytest.param(np.array(3.9), id="0-D-float-array"),
    pytest.param(np.array(3.0, dtype=np.float32), id="0-D-float32-array"),
    pytest.param(np.complex64(3), id="complex64"),
    pytest.param(np.array(3 + 0j), id="0-D-complex-array"),
    pytest.param(np.array([3]), id="1-D-array"),
    pytest.param(Decimal("3.7"), id="Decimal-3.7"),
    pytest.param(Fraction(7, 2), id="Fraction-7/2"),
]


@pytest.mark.parametrize("value", INEXACT)
@pytest.mark.parametrize("position", [2, 3], ids=["degree", "order"])
def test_inexact_degree_or_order_is_refused_like_a_float(value, position):
    """The TypeError reads exactly as for the Python float 3.0 in the same place: the same
    signature, then the arguments given."""

    def refusal(v):
        args = [C4, S4, 3, 3]
        args[position] = v
        with pytest.raises(TypeError) as raised:
            acceleration_function(*args)
        return str(raised.value), "Invoked with: " + ", ".join(repr(a) for a in args)

    float_text, float_args = refusal(3.0)
    assert float_text.endswith(float_args)
    text, args = refusal(value)
    assert text == float_text.removesuffix(float_args) + args


@pytest.mark.parametrize(
    ("degree", "order"),
    [
        (np.int64(3), np.int32(2)),
        (np.uint8(3), True),
        (Decimal(3), 2),
        (Decimal("3.000"), Fraction(2)),
        (Index(3), Index(2)),
        (np.array(3), np.array(2, dtype=np.uint16)),
    ],
    ids=[
        "numpy-ints",
        "uint8-and-bool",
        "Decimal",
        "exact-Decimal-and-Fraction",
        "__index__",
        "0-D-int-arrays",
    ],
)
def test_integer_like_degree_and_order(degree, order):
    assert_same_values(
        acceleration_function(C4, S4, degree, order),
        acceleration_function(C4, S4, 3, int(order)),
    )


def test_the_same_array_as_C_and_S():
    A = coefficients()[0]
    shared = acceleration_function(A, A, 3, 3)
    separate = acceleration_function(A.copy(), A.copy(), 3, 3)
    assert_same_values(shared, separate)
    A[2:, :] = 5.0
    assert_same_values(shared, separate)


def test_caller_arrays_changed_or_deleted_after_the_call():
    C, S = coefficients()
    function = acceleration_function(C, S, 3, 3)
    reference = acceleration_function(C.copy(), S.copy(), 3, 3)
    C *= 2.0
    S[3, 3] = np.nan
    assert_same_values(function, reference)
    del C, S
    gc.collect()
    assert_same_values(function, reference)


@pytest.mark.parametrize(
    "shape",
    [(2**23, 2**23), (2**30, 2**29), (2**59,)],
    ids=["512TiB", "largest-numpy-view", "1-D"],
)
def test_copy_that_cannot_be_allocated(shape):
    """Views of one element whose copies exceed any address space."""
    huge = np.broadcast_to(np.zeros(1), shape)
    with pytest.raises(MemoryError):
        acceleration_function(huge, huge, 2, 2)
    # The module is still usable after the failed call.
    assert acceleration_function(C4, S4, 3, 3).IRows() == 3
