"""Gravity: SI acceleration with the central term, its exact derivatives and the potential,
batches against points, the field part against the host's calls to the bit, empty batches,
pickling into process pools and Dask workers, fields built from the rows up to their degree
only, and the messages that name what was asked and what the model holds."""

from __future__ import annotations

import concurrent.futures
import math
import pickle
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import mpmath
import numpy as np
import pytest
from conftest import GRAVITY_SHAPES, child_environment
from dask import distributed

import pelorin_harmonics as ph

DEGREE = 12
POINTS_M = np.array(
    [
        [4.1e6, -3.3e6, 4.7e6],
        [7.0e6, 1.0e5, 2.0e6],
        [-1.2e6, 6.6e6, -0.4e6],
        [0.3e6, -0.2e6, -6.9e6],
        [2.6e7, 3.1e7, 1.0e6],
    ]
)
ADJOINTS = np.array(
    [[0.3, -1.2, 0.7], [1.0, 2.0, 3.0], [-0.5, 0.1, 0.9], [2.0, -1.0, 0.0], [0.2, 0.2, -0.7]]
)


@pytest.fixture(scope="module")
def model():
    return ph.load_model("JGM3", max_degree=DEGREE)


def central_differences(function, r, step=0.5):
    columns = [(function(r + step * e) - function(r - step * e)) / (2 * step) for e in np.eye(3)]
    return np.stack(columns, axis=-1)


def test_central_term_and_field_in_si(model):
    with_central = ph.Gravity(model, DEGREE)
    field_only = ph.Gravity(model, DEGREE, central=False)
    function = ph.field(model, DEGREE)
    for r in POINTS_M:
        # Without the central term: the unit helpers' round trip, to the bit.
        a_field, J_field = ph.acceleration_si(function, model, r, jacobian=True)
        np.testing.assert_array_equal(field_only.acceleration(r), a_field)
        np.testing.assert_array_equal(field_only.jacobian(r), J_field)
        # The central term is -gm r / |r|^3, and dominates.
        central = -model.gm * r / np.linalg.norm(r) ** 3
        np.testing.assert_allclose(with_central.acceleration(r), central + a_field, rtol=1e-15)
        assert np.linalg.norm(a_field) < 5e-3 * np.linalg.norm(central)


@pytest.mark.parametrize("central", [True, False], ids=["central", "field only"])
def test_derivatives_against_central_differences(model, central):
    gravity = ph.Gravity(model, DEGREE, central=central)
    for r, lm in zip(POINTS_M, ADJOINTS, strict=True):
        J = gravity.jacobian(r)
        numeric = central_differences(gravity.acceleration, r)
        assert np.abs(J - numeric).max() < 1e-7 * np.abs(J).max()
        np.testing.assert_allclose(gravity.adjoint_gradient(r, lm), J.T @ lm, rtol=1e-13,
                                   atol=1e-15 * np.abs(J).max())  # fmt: skip
        H = gravity.adjoint_hessian(r, lm)
        np.testing.assert_array_equal(H, H.T)
        numeric = central_differences(lambda p, lm=lm: gravity.jacobian(p).T @ lm, r, step=5.0)
        assert np.abs(H - numeric).max() < 1e-6 * np.abs(H).max()


def all_outputs(gravity, r, lm):
    return [
        gravity.acceleration(r),
        gravity.jacobian(r),
        gravity.adjoint_gradient(r, lm),
        gravity.adjoint_hessian(r, lm),
    ]


def test_batches_equal_points(model):
    """Five points: one group of four expanded together and one alone, against one call each."""
    gravity = ph.Gravity(model, DEGREE)
    batch = all_outputs(gravity, POINTS_M, ADJOINTS)
    assert [b.shape for b in batch] == [(5, 3), (5, 3, 3), (5, 3), (5, 3, 3)]
    for i, (r, lm) in enumerate(zip(POINTS_M, ADJOINTS, strict=True)):
        for whole, single in zip(batch, all_outputs(gravity, r, lm), strict=True):
            assert single.shape == whole.shape[1:]
            np.testing.assert_array_equal(single, whole[i])


@pytest.mark.parametrize(
    ("position", "adjoint", "message"),
    [
        (np.zeros(2), None, r"position must have shape \(3,\) or \(n, 3\), got \(2,\)"),
        (np.zeros((2, 4)), None, r"got \(2, 4\)"),
        (POINTS_M, ADJOINTS[:2], r"adjoint must have the shape of position, got \(2, 3\)"),
        (np.zeros(3), np.ones(3), "Non-finite or zero harmonic radius"),
    ],
)
def test_refusals(model, position, adjoint, message):
    gravity = ph.Gravity(model, DEGREE)
    with pytest.raises(ValueError, match=message):
        if adjoint is None:
            gravity.acceleration(position)
        else:
            gravity.adjoint_hessian(position, adjoint)


def test_fields_take_the_rows_up_to_their_degree_only(model):
    """A non-finite coefficient above the degree (as the native module would refuse anywhere in
    what it is given) does not matter: only the leading block is passed."""
    C = np.array(model.C)
    C[DEGREE, 3] = np.nan
    broken = ph.GravityModel(**{**model.__dict__, "C": C})
    low = DEGREE - 1
    r = POINTS_M[0] / model.radius
    np.testing.assert_array_equal(ph.field(broken, low).compute(r), ph.field(model, low).compute(r))
    np.testing.assert_array_equal(
        ph.Gravity(broken, low).acceleration(POINTS_M),
        ph.Gravity(model, low).acceleration(POINTS_M),
    )
    with pytest.raises(ValueError, match="Invalid spherical-harmonic coefficients"):
        ph.field(broken, DEGREE)
    with pytest.raises(ValueError, match=f"degree {DEGREE + 1} requested, but the model JGM3 has"
                       f" max_degree {DEGREE}"):  # fmt: skip
        ph.Gravity(model, DEGREE + 1)
    # The pickle carries the leading block only.
    assert ph.Gravity(model, 4).__getstate__()["C"].shape == (5, 5)


def grid(count=24):
    rng = np.random.default_rng(7)
    direction = rng.normal(size=(count, 3))
    return 6.6e6 * direction / np.linalg.norm(direction, axis=1)[:, None]


def evaluate_chunk(gravity, points, adjoints):
    return all_outputs(gravity, points, adjoints)


def test_pickles_and_runs_in_a_process_pool(model):
    gravity = ph.Gravity(model, DEGREE, order=8)
    copy = pickle.loads(pickle.dumps(gravity))
    assert (copy.degree, copy.order, copy.central, copy.gm) == (DEGREE, 8, True, model.gm)
    points = grid()
    adjoints = np.cos(points / 1e6)
    serial = all_outputs(gravity, points, adjoints)
    for mine, theirs in zip(serial, all_outputs(copy, points, adjoints), strict=True):
        np.testing.assert_array_equal(mine, theirs)

    chunks = np.array_split(np.arange(len(points)), 3)
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        parts = list(
            pool.map(
                evaluate_chunk,
                [gravity] * 3,
                [points[c] for c in chunks],
                [adjoints[c] for c in chunks],
            )  # fmt: skip
        )
    for k, whole in enumerate(serial):
        np.testing.assert_array_equal(np.concatenate([p[k] for p in parts]), whole)


def test_dask_cluster_of_two_workers_gives_the_serial_result(model):
    gravity = ph.Gravity(model, DEGREE)
    points = grid(40)
    adjoints = np.sin(points / 1e6)
    serial = all_outputs(gravity, points, adjoints)
    chunks = np.array_split(np.arange(len(points)), 5)
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        remote = client.scatter(gravity, broadcast=True)
        futures = [
            client.submit(evaluate_chunk, remote, points[c], adjoints[c], pure=False)
            for c in chunks
        ]
        parts = client.gather(futures)
    for k, whole in enumerate(serial):
        np.testing.assert_array_equal(np.concatenate([p[k] for p in parts]), whole)


# The potential -------------------------------------------------------------------------------


def legendre_derivative(n: int, m: int) -> dict[int, Fraction]:
    """d^m/dt^m of the Legendre polynomial P_n(t) = 2^-n sum_k (-1)^k C(n, k) C(2n - 2k, n)
    t^(n - 2k), exactly: power -> coefficient."""
    terms = {}
    for k in range(n // 2 + 1):
        power = n - 2 * k
        if power < m:
            continue
        coefficient = Fraction((-1) ** k * math.comb(n, k) * math.comb(2 * n - 2 * k, n), 2**n)
        terms[power - m] = coefficient * math.perm(power, m)
    return terms


def potential_reference(model, degree, position_m, digits=30):
    """gm/R sum over n = 2..degree, m = 0..n of (C cos m lon + S sin m lon) Pbar_nm(sin lat)
    (R/r)^(n+1) at `digits` digits, Pbar_nm(t) = N_nm (1 - t^2)^(m/2) d^m P_n / dt^m from the
    Legendre polynomials' exact coefficients (no recursion of ours), N_nm the full
    normalization; and gm/r, the central term."""
    with mpmath.workdps(digits):
        x, y, z = (mpmath.mpf(float(v)) / mpmath.mpf(model.radius) for v in position_m)
        r = mpmath.sqrt(x * x + y * y + z * z)
        t, lon = z / r, mpmath.atan2(y, x)
        total = mpmath.mpf(0)
        for n in range(2, degree + 1):
            for m in range(n + 1):
                ratio = mpmath.mpf(math.factorial(n - m)) / math.factorial(n + m)
                norm = mpmath.sqrt((2 if m else 1) * (2 * n + 1) * ratio)
                derivative = sum(mpmath.mpf(c.numerator) / c.denominator * t**k
                                 for k, c in legendre_derivative(n, m).items())  # fmt: skip
                p = norm * (1 - t * t) ** (mpmath.mpf(m) / 2) * derivative
                harmonic = (mpmath.mpf(float(model.C[n, m])) * mpmath.cos(m * lon)
                            + mpmath.mpf(float(model.S[n, m])) * mpmath.sin(m * lon))  # fmt: skip
                total += harmonic * p / r ** (n + 1)
        scale = mpmath.mpf(model.gm) / mpmath.mpf(model.radius)
        return float(total * scale), float(scale / r)


def test_potential_against_an_independent_sum(model):
    points = np.vstack([POINTS_M, [[6.3e6, 1.0e3, 5.0e5], [1.0e3, -2.0e3, 6.36e6]]])
    field_only = ph.Gravity(model, DEGREE, central=False)
    total = ph.Gravity(model, DEGREE)
    U_field, U_total = field_only.potential(points), total.potential(points)
    assert U_field.shape == U_total.shape == (len(points),)
    for k, r in enumerate(points):
        field, central = potential_reference(model, DEGREE, r)
        # Relative to the field's own size at that point: the quadrature's rounding only.
        assert abs(U_field[k] - field) <= 4e-15 * abs(field), (k, U_field[k], field)
        assert abs(U_total[k] - (central + field)) <= 2e-16 * central
        one = total.potential(r)
        assert one.shape == () and one == U_total[k]  # a batch gives each point's bits


def test_potential_of_point_masses_against_their_direct_sum():
    """The demo's point masses (examples/point_masses.py): their potential sum mu_i / |r - s_i|,
    which the series converges to (0.75^n at the surface)."""
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
    from point_masses import demo_point_masses

    masses = demo_point_masses()
    C, S = masses.coefficients(64)
    model = ph.GravityModel(C=C, S=S, gm=masses.gm, radius=masses.radius, max_degree=64,
                            norm="fully_normalized", tide_system=None, modelname="masses",
                            header={}, header_text=(), path="<point masses>")  # fmt: skip
    gravity = ph.Gravity(model, 64)
    rng = np.random.default_rng(3)
    unit = rng.normal(size=(20, 3))
    unit /= np.linalg.norm(unit, axis=1)[:, None]
    x = unit * rng.uniform(1.05, 2.0, (20, 1))
    direct = sum(f / np.linalg.norm(x - s, axis=1) for f, s in
                 zip(masses.fractions, masses.positions, strict=True))  # fmt: skip
    direct = direct * masses.gm / masses.radius
    np.testing.assert_allclose(gravity.potential(x * masses.radius), direct, rtol=3e-15)


def test_the_acceleration_is_the_gradient_of_the_potential(model):
    gravity = ph.Gravity(model, DEGREE)
    for r in POINTS_M:
        numeric = central_differences(lambda p: np.atleast_1d(gravity.potential(p)), r, step=2.0)
        np.testing.assert_allclose(numeric[0], gravity.acceleration(r), rtol=1e-7)


# Batches -------------------------------------------------------------------------------------


def evaluate(gravity, method, r, lm):
    call = getattr(gravity, method)
    return call(r, lm) if method.startswith("adjoint") else call(r)


@pytest.mark.parametrize("method", GRAVITY_SHAPES)
def test_empty_batches_give_empty_arrays(model, method):
    gravity = ph.Gravity(model, DEGREE)
    result = evaluate(gravity, method, np.zeros((0, 3)), np.zeros((0, 3)))
    assert result.shape == (0, *GRAVITY_SHAPES[method]) and result.dtype == np.float64


@pytest.mark.parametrize("degree", [2, DEGREE, 70])
def test_the_field_part_has_the_host_calls_bits(degree):
    """Without the central term every output of a batch (groups of four expanded together, the
    rest one by one) has the bits of the host's one-point call on the same field scaled by
    gm / R**k, the signs of zeros included: the adjoint gradient from the second-order expansion
    against the host's third-order kernel, the acceleration and Jacobian of
    acceleration_and_jacobian against two calls."""
    model = ph.load_model("JGM3", max_degree=degree)
    gravity = ph.Gravity(model, degree, central=False)
    rng = np.random.default_rng(degree)
    r = rng.normal(size=(203, 3))
    r *= model.radius * rng.uniform(1.0, 3.0, (203, 1)) / np.linalg.norm(r, axis=1)[:, None]
    r[:3] = [[7.0e6, 0.0, 0.0], [0.0, 0.0, 7.0e6], [3.0e6, 4.0e6, 0.0]]
    lm = rng.normal(size=(203, 3))
    lm[5:9] = [[0.0, -0.0, 0.0], [-0.0, -0.0, -0.0], [1.0, 0.0, 0.0], [0.0, 0.0, -2.0]]
    function = ph.field(model, degree)
    x = r / model.radius
    gm, R = model.gm, model.radius
    a, J = gravity.acceleration_and_jacobian(r)
    cases = [
        (gravity.acceleration(r), [function.compute(p) for p in x], gm / R**2),
        (a, [function.compute(p) for p in x], gm / R**2),
        (gravity.jacobian(r), [function.jacobian(p) for p in x], gm / R**3),
        (J, [function.jacobian(p) for p in x], gm / R**3),
        (
            gravity.adjoint_gradient(r, lm),
            [function.adjointgradient(p, v) for p, v in zip(x, lm, strict=True)],
            gm / R**3,
        ),
        (
            gravity.adjoint_hessian(r, lm),
            [function.adjointhessian(p, v) for p, v in zip(x, lm, strict=True)],
            gm / R**4,
        ),
    ]
    for ours, host, scale in cases:
        expected = np.array(host) * scale
        assert np.array_equal(ours.view(np.uint64), expected.view(np.uint64))


# Degrees, orders, sigmas and the native import -----------------------------------------------


def test_degrees_and_orders_outside_the_model_name_both():
    jgm3 = ph.load_model("JGM3")
    cases = [
        ((71,), "degree 71 requested, but the model JGM3 has max_degree 70: a field's degree runs"
                " from 2 to it"),
        ((1,), "degree 1 requested, but the model JGM3 has max_degree 70: a field's degree runs"
               " from 2 to it"),
        ((20, 21), "order 21 requested for degree 20: the order runs from 0 to the degree"),
        ((20, -1), "order -1 requested for degree 20: the order runs from 0 to the degree"),
        ((70, 71), "order 71 requested, but the model JGM3 has max_order 70"),
    ]  # fmt: skip
    for arguments, message in cases:
        for make in (ph.Gravity, ph.field):
            with pytest.raises(ValueError) as error:
                make(jgm3, *arguments)
            assert str(error.value) == message
    assert ph.Gravity(jgm3, 70).order == 70 and ph.Gravity(jgm3, 20).order == 20


def test_the_sigmas_of_a_file_are_kept():
    jgm3 = ph.load_model("JGM3")
    assert jgm3.sigma_C.shape == jgm3.C.shape and not jgm3.sigma_C.flags.writeable
    assert (jgm3.sigma_C[2, 0], jgm3.sigma_S[2, 0]) == (0.466e-10, 0.0)
    egm = ph.load_model("EGM2008_120", max_degree=4)
    assert (egm.sigma_C[2, 2], egm.sigma_S[2, 2]) == (0.7230231722e-11, 0.7425816951e-11)
    copy = pickle.loads(pickle.dumps(egm))
    np.testing.assert_array_equal(copy.sigma_S, egm.sigma_S)
    assert copy.max_order == 4 and not copy.sigma_S.flags.writeable


def test_without_the_host_the_import_error_says_why():
    """pelorin_harmonics_native's ImportError "initialization failed" carries its reason as its
    cause; the companion's error says it in its message, for the host's function only: Gravity
    works without the host."""
    script = (
        "import sys\n"
        "sys.modules['asset_asrl'] = None  # the host cannot be imported\n"
        "import pelorin_harmonics as ph\n"
        "model = ph.load_model('JGM3', max_degree=4)\n"
        "gravity = ph.Gravity(model, 4)\n"
        "assert gravity.acceleration([7e6, 0, 0])[0] < -8.0\n"
        "try:\n"
        "    gravity.function\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120, env=child_environment())  # fmt: skip
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == (
        "pelorin_harmonics_native cannot be imported, so no field can be built: initialization"
        " failed: ModuleNotFoundError: import of asset_asrl halted; None in sys.modules (it"
        " needs the host, asset_asrl 0.5.1, installed and importable)"
    )


def test_without_the_host_installed_the_import_error_says_why(tmp_path):
    """The issue's case: the companion and the native module beside NumPy, no asset_asrl
    distribution at all (a fresh interpreter without site folders)."""
    import numpy
    import pelorin_harmonics_native

    import pelorin_harmonics

    site = tmp_path / "site"
    site.mkdir()
    for module in (numpy, pelorin_harmonics):
        (site / Path(module.__file__).parent.name).symlink_to(Path(module.__file__).parent)
    libs = Path(numpy.__file__).parent.parent / "numpy.libs"
    if libs.is_dir():
        (site / "numpy.libs").symlink_to(libs)
    native = Path(pelorin_harmonics_native.__file__)
    (site / native.name).symlink_to(native)
    script = (
        f"import sys\nsys.path.insert(0, {str(site)!r})\n"
        "import pelorin_harmonics as ph\n"
        "model = ph.load_model('JGM3', max_degree=4)\n"
        "a, J = ph.Gravity(model, 4).acceleration_and_jacobian([7e6, 0, 0])\n"
        "assert a[0] < -8.0 and J[0, 0] > 0.0, (a, J)\n"
        "try:\n"
        "    ph.field(model)\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    run = subprocess.run([sys.executable, "-S", "-c", script], capture_output=True, text=True,
                         timeout=120, env=child_environment())  # fmt: skip
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == (
        "pelorin_harmonics_native cannot be imported, so no field can be built: initialization"
        " failed: PackageNotFoundError: No package metadata was found for asset_asrl (it needs"
        " the host, asset_asrl 0.5.1, installed and importable)"
    )


def readme_block(marker: str) -> str:
    """The README's ```python block that holds `marker`."""
    text = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    blocks = [b for b in text.split("```python\n")[1:] if marker in b.split("```")[0]]
    assert len(blocks) == 1, marker
    return blocks[0].split("```")[0]


def test_the_readme_frame_example_rotates_in_and_out():
    """The README's rotation in and out of the body-fixed frame. The field's bits are compared on
    identical inputs only; what went through a product with Q is compared to a few units in the
    last place of the vector's length, since NumPy's BLAS picks its kernels per CPU and each sums
    the three products in an order of its own (a component near zero is not good to its own
    last place)."""
    namespace: dict = {}
    exec(compile(readme_block("inertial -> body-fixed"), "README.md", "exec"), namespace)
    Q, gravity = namespace["Q"], namespace["gravity"]
    r, lm, r_body = namespace["r_inertial"], namespace["lm_inertial"], namespace["r_body"]
    a_body = gravity.acceleration(r_body)
    rotated = 1e-15 * np.linalg.norm(a_body)
    np.testing.assert_allclose(Q @ Q.T, np.eye(3), atol=1e-15)
    # The same quantities as a field turned with the body: rotating everything back agrees.
    np.testing.assert_allclose(Q @ namespace["a_inertial"], a_body, rtol=0, atol=rotated)
    J = namespace["J_inertial"]
    np.testing.assert_allclose(J, J.T, rtol=1e-12, atol=1e-20)
    np.testing.assert_allclose(namespace["g_inertial"], J.T @ lm, rtol=1e-12)
    H = namespace["H_inertial"]
    numeric = central_differences(lambda p: Q.T @ gravity.jacobian(Q @ p).T @ (Q @ lm), r, 5.0)
    assert np.abs(H - numeric).max() < 1e-6 * np.abs(H).max()
    assert namespace["U"] == gravity.potential(r_body)
    # The batch forms of the comment: a row of the batch has the bits of the one point it holds.
    rs = np.stack([r, 1.1 * r])
    rs_body = rs @ Q.T
    np.testing.assert_array_equal(gravity.acceleration(rs_body)[0],
                                  gravity.acceleration(rs_body[0]))  # fmt: skip
    np.testing.assert_allclose((gravity.acceleration(rs_body) @ Q)[0], namespace["a_inertial"],
                               rtol=0, atol=rotated)  # fmt: skip
    np.testing.assert_allclose((Q.T @ gravity.jacobian(rs @ Q.T) @ Q)[0], J, rtol=1e-14,
                               atol=1e-22)  # fmt: skip
