"""Gravity: SI acceleration with the central term and its exact derivatives, batches through the
host's batched calls or one call per point, pickling into process pools and Dask workers, and
fields built from the rows up to their degree only."""

from __future__ import annotations

import concurrent.futures
import pickle

import numpy as np
import pytest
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


class OnePointOnly:
    """The host function's one-point calls, without its batched ones."""

    def __init__(self, function):
        self._function = function
        self.calls = 0

    def __getattr__(self, name):
        if name.endswith("_many"):
            raise AttributeError(name)
        self.calls += 1
        return getattr(self._function, name)


def all_outputs(gravity, r, lm):
    return [
        gravity.acceleration(r),
        gravity.jacobian(r),
        gravity.adjoint_gradient(r, lm),
        gravity.adjoint_hessian(r, lm),
    ]


def test_batches_equal_points_with_and_without_batched_calls(model):
    gravity = ph.Gravity(model, DEGREE)
    batch = all_outputs(gravity, POINTS_M, ADJOINTS)
    assert [b.shape for b in batch] == [(5, 3), (5, 3, 3), (5, 3), (5, 3, 3)]
    for i, (r, lm) in enumerate(zip(POINTS_M, ADJOINTS, strict=True)):
        for whole, single in zip(batch, all_outputs(gravity, r, lm), strict=True):
            assert single.shape == whole.shape[1:]
            np.testing.assert_array_equal(single, whole[i])

    gravity.function = OnePointOnly(gravity.function)
    fallback = all_outputs(gravity, POINTS_M, ADJOINTS)
    assert gravity.function.calls == 4  # one lookup of the one-point call per method
    for whole, each in zip(batch, fallback, strict=True):
        np.testing.assert_array_equal(each, whole)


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
    with pytest.raises(ValueError, match="Invalid spherical-harmonic coefficients"):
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
