"""What Gravity and field take: real numbers only (complex, bool, string, object and ragged input
refused with TypeError in the project's words), positions outside a quarter of the reference
radius unless min_radius says otherwise (kilometres read as metres land inside), an object made
without __init__ refused clearly, and a one-line repr that names the model."""

from __future__ import annotations

import dataclasses
import pickle
import types

import numpy as np
import pytest
from conftest import GRAVITY_SHAPES

import pelorin_harmonics as ph

DEGREE = 8
R_M = np.array([7.0e6, 1.0e5, 1.0e6])
LM = np.array([0.3, -1.2, 0.7])
TURNING = ph.frames.uniform(7.292115e-5)


@pytest.fixture(scope="module")
def jgm3():
    return ph.load_model("JGM3", max_degree=DEGREE)


@pytest.fixture(scope="module")
def gravity(jgm3):
    return ph.Gravity(jgm3, DEGREE)


#: Every method with the argument that takes the bad value; the others are good.
CALLS = {
    "potential": lambda g, v: g.potential(v),
    "acceleration": lambda g, v: g.acceleration(v),
    "jacobian": lambda g, v: g.jacobian(v),
    "acceleration_and_jacobian": lambda g, v: g.acceleration_and_jacobian(v),
    "adjoint_gradient position": lambda g, v: g.adjoint_gradient(v, LM),
    "adjoint_hessian adjoint": lambda g, v: g.adjoint_hessian(R_M, v),
    # (r, r) as the state: the bad value's own dtype.
    "orbit_rhs": lambda g, v: g.orbit_rhs(0.0, np.resize(v, 6) if isinstance(v, np.ndarray) else v),
    # The inertial form reads its positions, adjoint vectors and states in the same way.
    "inertial acceleration": lambda g, v: g.inertial(TURNING, ph.frames.J2000).acceleration(0.0, v),
    "inertial adjoint_hessian adjoint": lambda g, v: g.inertial(
        TURNING, ph.frames.J2000
    ).adjoint_hessian(0.0, R_M, v),
    "inertial orbit_rhs": lambda g, v: g.inertial(TURNING, ph.frames.J2000).orbit_rhs(
        0.0, np.resize(v, 6) if isinstance(v, np.ndarray) else v
    ),
}

#: Values that are not positions, with the message's words.
NOT_REAL = [
    (R_M + 0j, "must hold real numbers .* got dtype complex128: its imaginary part would be lost"),
    (np.array([True, False, True]), "got dtype bool: True and False are not coordinates"),
    ("7000000.0, 0, 0", "must hold real numbers .* got dtype <U15"),
    ([[7e6, 0.0, 1e6], [7e6, 0.0]], r"must be an array of real numbers in metres of shape"
                                    r" \(3,\) or \(n, 3\), got a list that NumPy cannot read"),
    ([7e6, 0.0, 1e6j], "got dtype complex128"),
    (None, "must hold real numbers .* got None"),
    (np.array([7e6, 0.0, 1e6], dtype=object), "got dtype object"),
]  # fmt: skip


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize(("value", "message"), NOT_REAL, ids=lambda v: type(v).__name__)
def test_values_that_are_not_real_numbers_raise_type_errors(gravity, call, value, message):
    with pytest.raises(TypeError, match=message) as raised:
        call(gravity, value)
    assert "_gravity" not in str(raised.value)


def test_integers_and_lists_give_the_bits_of_float_arrays(gravity):
    integers = np.array([[7000000, 100000, 1000000], [4100000, 3300000, 4700000]])
    floats = integers.astype(np.float64)
    for method in GRAVITY_SHAPES:
        args = (LM,) if method.startswith("adjoint") else ()
        expected = getattr(gravity, method)(floats, *((np.tile(LM, (2, 1)),) if args else ()))
        for given in (integers, integers.astype(np.uint32), integers.tolist()):
            got = getattr(gravity, method)(given, *((np.tile(LM, (2, 1)),) if args else ()))
            np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("part", ["C", "S"])
@pytest.mark.parametrize(("dtype", "shown"), [(complex, "complex128"), (bool, "bool")])
def test_coefficients_that_are_not_real_raise_type_errors(jgm3, part, dtype, shown):
    # GravityModel refuses such arrays itself; a model of another class reaches Gravity and field
    # with them.
    with pytest.raises(TypeError, match=f"GravityModel: {part} is a {dtype.__name__} array"):
        dataclasses.replace(jgm3, **{part: getattr(jgm3, part).astype(dtype)})
    fields = {f.name: getattr(jgm3, f.name) for f in dataclasses.fields(jgm3)}
    broken = types.SimpleNamespace(**{**fields, part: getattr(jgm3, part).astype(dtype)})
    message = f"model.{part} must hold real numbers .* got dtype {shown}"
    with pytest.raises(TypeError, match=message):
        ph.Gravity(broken, DEGREE)
    with pytest.raises(TypeError, match=message):
        ph.field(broken, DEGREE)


# The reference sphere ----------------------------------------------------------------------

QUARTER = 6378136.3 / 4
REFUSED_INSIDE = (
    r"far inside the reference sphere of radius 6378136.3 m: positions are in metres .*"
    r" min_radius = 1594534.07 m are refused, and Gravity\(\.\.\., min_radius=\) lowers it"
)


@pytest.mark.parametrize(
    ("position", "refused"),
    [
        ([7000.0, 0.0, 1000.0], True),  # kilometres by mistake
        ([0.0, 0.0, QUARTER * (1 - 1e-15)], True),
        ([0.0, QUARTER * 0.6, QUARTER * 0.8 * (1 + 1e-15)], False),
        ([1e-300, 0.0, 0.0], True),  # |r|^2 underflows to 0: still a position, still inside
        ([0.0, 0.0, 6356752.3], False),  # the pole of the ellipsoid, inside the sphere
        ([1.7e6, 0.0, 0.0], False),  # a quarter radius and a little more
    ],
)
def test_positions_far_inside_the_sphere_are_refused(gravity, position, refused):
    for method, call in CALLS.items():
        if method.endswith(" adjoint"):
            continue
        if not refused:
            call(gravity, np.array(position))
            continue
        with pytest.raises(ValueError, match=REFUSED_INSIDE):
            call(gravity, np.array(position))


def test_one_point_inside_refuses_its_batch_and_is_named(gravity):
    batch = np.tile(R_M, (37, 1))
    batch[29] = [7000.0, 0.0, 1000.0]
    with pytest.raises(
        ValueError, match=r"position \(7000, 0, 1000\) is 7071.07 m from the centre"
    ):
        gravity.jacobian(batch)
    with pytest.raises(ValueError, match="far inside"):
        gravity.variational_rhs(0.0, np.concatenate([batch[29], np.zeros(3), np.eye(6).ravel()]))


def test_min_radius_lowers_the_threshold_and_zero_keeps_the_fields_own_refusal(jgm3):
    deep = np.array([0.0, 3e5, 4e5])  # 500 km from the centre
    lower = ph.Gravity(jgm3, DEGREE, min_radius=4e5)
    assert np.all(np.isfinite(lower.acceleration(deep)))
    with pytest.raises(ValueError, match=r"is 300000 m .* min_radius = 400000 m"):
        lower.acceleration(deep * 0.6)
    none = ph.Gravity(jgm3, DEGREE, min_radius=0)
    assert np.all(np.isfinite(none.acceleration(deep * 1e-3)))
    with pytest.raises(ValueError, match="Non-finite or zero harmonic radius"):
        none.acceleration(np.zeros(3))
    # Kept through pickling.
    assert pickle.loads(pickle.dumps(lower)).min_radius == 4e5
    with pytest.raises(ValueError, match="is 300000 m"):
        pickle.loads(pickle.dumps(lower)).acceleration(deep * 0.6)


@pytest.mark.parametrize("value", [-1.0, float("nan"), float("inf")])
def test_min_radius_must_be_finite_and_not_negative(jgm3, value):
    with pytest.raises(ValueError, match=r"min_radius must be finite and at least 0 \(m\), got"):
        ph.Gravity(jgm3, DEGREE, min_radius=value)


# Objects made without __init__, and the repr -------------------------------------------------


@pytest.mark.parametrize(
    "use",
    [
        lambda g: g.acceleration(R_M),
        lambda g: g.jacobian(R_M),
        lambda g: g.adjoint_hessian(R_M, LM),
        lambda g: g.variational_rhs(0.0, np.zeros(42)),
        lambda g: g.function,
        lambda g: pickle.dumps(g),
    ],
)
def test_an_object_made_without_init_says_so(use):
    bare = ph.Gravity.__new__(ph.Gravity)
    with pytest.raises(TypeError, match=r"made without __init__ .* build it as Gravity\(model,"):
        use(bare)
    assert repr(bare) == "Gravity(<not initialized>)"


def test_the_repr_is_one_line_naming_the_model(jgm3):
    assert repr(ph.Gravity(jgm3, 6)) == "Gravity('JGM3', degree=6, order=6, central=True)"
    assert (
        repr(ph.Gravity(jgm3, 6, 4, central=False, partials_degree=3, min_radius=0.0))
        == "Gravity('JGM3', degree=6, order=4, central=False, partials_degree=3, min_radius=0.0)"
    )
    odd = dataclasses.replace(jgm3, modelname="two\nlines")
    assert "\n" not in repr(ph.Gravity(odd, 4))
    unnamed = dataclasses.replace(jgm3, modelname=None, path="/data/gggrx_1200a_sha.tab")
    assert repr(ph.Gravity(unnamed, 4)).startswith("Gravity('gggrx_1200a_sha.tab', degree=4")
