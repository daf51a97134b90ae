"""The demo (examples/) and the README's first Python snippet: the point-mass model against its
direct sum, the map and orbit pieces on small inputs, a small body's degree-2 model (the map and
the search drawn from degree 2, the flow check scaled to the body), and whole runs of the script
(marked slow)."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from conftest import SMALL_BODY

REPO = Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"
sys.path.insert(0, str(EXAMPLES))

import demo  # noqa: E402
from point_masses import demo_point_masses, unit_vectors  # noqa: E402

import pelorin_harmonics as ph  # noqa: E402


@pytest.fixture(scope="module")
def point_masses(tmp_path_factory):
    """The demo's point masses, their .gfc file and the model read back from it."""
    out = tmp_path_factory.mktemp("point-masses")
    model, masses = demo.load_model(None, out)
    return model, masses


def test_written_coefficients_read_back_unchanged(point_masses):
    model, masses = point_masses
    C, S = masses.coefficients(model.max_degree)
    np.testing.assert_array_equal(model.C, C)
    np.testing.assert_array_equal(model.S, S)
    # The barycentre is the origin: no degree-1 terms.
    assert np.abs(C[1]).max() < 1e-18 and np.abs(S[1]).max() < 1e-18


def test_series_converges_to_the_direct_sum(point_masses):
    """The closed-form coefficients match the field's normalization and sign conventions only if
    the truncated series approaches the masses' own sum (less the central term)."""
    model, masses = point_masses
    rows = demo.convergence_rows(model, masses, [4, 16, 32, model.max_degree], points=400)
    errors = [relative for _, _, relative in rows]
    assert errors == sorted(errors, reverse=True)
    assert errors[0] > 0.1
    assert errors[-1] < 1e-6


def test_disturbance_grid_against_the_direct_sum(point_masses):
    """Every grid point in its place: the four-lane batch, the chunks and the reshape."""
    model, masses = point_masses
    function = ph.field(model)
    latitudes, longitudes, grid = demo.disturbance_grid(function, model, 7.5)
    assert grid.shape == (25, 49)
    lat, lon = np.meshgrid(latitudes, longitudes, indexing="ij")
    unit = unit_vectors(lat, lon).reshape(-1, 3)
    direct = -(masses.disturbance_acceleration(unit) * unit).sum(axis=1).reshape(grid.shape)
    assert np.abs(grid - direct).max() < 1e-6 * np.abs(direct).max()


def test_transition_matrix_exact_jacobian_beats_finite_differences(point_masses):
    """One orbit of the variational equations on a small field: the exact Jacobian's matrix is
    closer to the reference than either finite-difference one, and the reference itself agrees
    with central differences of the flow (no Jacobian in it at all)."""
    model, _ = point_masses
    gravity = ph.Gravity(model, 8)
    state = demo.initial_state(model)
    period = demo.orbital_period(model.gm, state)
    reference = demo.transition_matrix(
        gravity, state, period, gravity.jacobian, "reference", 2.3e-14, max_step=period / 1000
    )
    assert (
        demo.scaled_error(
            demo.flow_differences(gravity, state, period, 2.3e-14), reference.transition, state
        )
        < 1e-6
    )
    errors = {}
    for label, jacobian in demo.jacobian_methods(gravity).items():
        run = demo.transition_matrix(gravity, state, period, jacobian, label, 1e-12)
        errors[label] = demo.scaled_error(run.transition, reference.transition, state)
    assert errors["exact"] < errors["central differences"] < errors["forward differences"]
    assert errors["exact"] < 1e-2 * errors["forward differences"], errors


@pytest.mark.parametrize("exact", [True, False], ids=["exact Hessian", "BFGS"])
def test_trust_constr_finds_the_largest_radial_disturbance(point_masses, exact):
    model, masses = point_masses
    gravity = ph.Gravity(model, 8, central=False)
    start = demo.coarse_maxima(gravity, 1)[0]
    run = demo.largest_disturbance(gravity, start, exact)
    assert run.status in (1, 2), run
    assert run.violation <= demo.TRUST_TOLERANCE
    assert (run.hessian_calls > 0) == exact
    # A local maximum of -a . r_hat on the sphere, no smaller than at the start.
    x = unit_vectors(run.latitude, run.longitude)

    def radial(u):
        return float(-gravity.acceleration(u * model.radius) @ u)

    assert radial(x) == pytest.approx(run.disturbance, rel=1e-12)
    assert radial(x) >= radial(start)
    for d_lat, d_lon in ((0.05, 0), (-0.05, 0), (0, 0.05), (0, -0.05)):
        assert radial(unit_vectors(run.latitude + d_lat, run.longitude + d_lon)) < radial(x)


def run_demo(tmp_path: Path, *arguments: str) -> subprocess.CompletedProcess:
    out = tmp_path / "out"
    command = [sys.executable, str(EXAMPLES / "demo.py"), *arguments, "--out", str(out)]
    command += ["--grid-step", "15", "--solver-points", "40", "--trust-degree", "8"]
    run = subprocess.run(command, capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    return run


def assert_map_written(stdout: str, stem: str) -> None:
    found = re.search(r"^  map: (.+)$", stdout, re.MULTILINE)
    assert found, stdout
    path = Path(found.group(1))
    assert path.name == f"{stem}_radial_disturbance.png"
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def transition_rows(stdout: str) -> dict[str, list[str]]:
    """Step 4's table: label -> steps, rate calls, wall, error of Phi."""
    rows = {}
    for label in ("exact", "forward differences", "central differences"):
        found = re.search(rf"^ +{label} +(\d.+)$", stdout, re.MULTILINE)
        assert found, stdout
        rows[label] = found.group(1).split()
    return rows


def trust_rows(stdout: str) -> list[list[str]]:
    """Step 5's table rows: Hessian, latitude, ..., status, wall."""
    table = stdout[stdout.index("\n5. ") : stdout.index("\n6. ")]
    return [
        line.replace("exact Hessian", "exact").split()
        for line in table.splitlines()
        if re.match(r"^ +(exact Hessian|BFGS) +-?\d", line)
    ]


def check_new_steps(stdout: str) -> None:
    rows = transition_rows(stdout)
    # The same steps (the orbit's error chooses them), the exact Jacobian's error the smallest.
    assert len({row[0] for row in rows.values()}) == 1
    error = {label: float(row[3]) for label, row in rows.items()}
    assert error["exact"] < error["central differences"] < error["forward differences"], rows
    trust = trust_rows(stdout)
    assert len(trust) == 2 * demo.TRUST_STARTS
    assert all(row[9] in ("1", "2") for row in trust), trust
    assert all(int(row[7]) > 0 for row in trust if row[0] == "exact")


@pytest.mark.heavy
def test_demo_with_its_point_masses(tmp_path):
    stdout = run_demo(tmp_path).stdout
    assert (tmp_path / "out" / "point_masses.gfc").is_file()
    table = stdout[stdout.index("max |error| [mGal]") : stdout.index("\n2. One point")]
    degrees = [int(line.split()[0]) for line in table.splitlines()[1:] if line.strip()]
    assert degrees == [2, 4, 8, 16, 24, 32, 48, 64]
    assert_map_written(stdout, "point_masses")
    check_new_steps(stdout)
    block = re.search(r"Jacobian block differs from jacobian\(\) by (\S+)$", stdout, re.MULTILINE)
    assert block and float(block.group(1)) < 1e-12, stdout
    assert stdout.rstrip().splitlines()[-1].startswith("Done in")


@pytest.mark.heavy
def test_demo_with_a_model_file(tmp_path):
    demo_point_masses().write_gfc(tmp_path / "small.gfc", 12)
    stdout = run_demo(tmp_path, str(tmp_path / "small.gfc"), "--orbit-degree", "8").stdout
    assert "degree and order up to 12" in stdout
    assert "max |error|" not in stdout  # no direct sum to compare with for a file
    assert_map_written(stdout, "small")
    assert "degree and order 8 plus the central term" in stdout
    check_new_steps(stdout)


@pytest.fixture
def small_body(tmp_path):
    """A small body's degree-2 field (a 246 m asteroid of gm 4.89 m^3/s^2), as a file."""
    path = tmp_path / "small_body.gfc"
    path.write_text(SMALL_BODY, encoding="ascii")
    return path


def test_a_degree_2_model_draws_its_whole_field_on_the_map(small_body, tmp_path, capsys):
    model = ph.load_model(small_body)
    path = demo.show_map(ph.field(model), model, 15.0, 3, tmp_path)
    out = capsys.readouterr().out
    assert "leaving out the degrees below 3 needs a model of degree 3 or more; this one has" in out
    assert "the whole field is drawn, degrees 2-2" in " ".join(out.split())
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    low, _ = demo.lowest_degree(model, 3)
    _, _, grid = demo.disturbance_grid(ph.field(model), model, 15.0)
    assert low == 2 and np.abs(grid).max() > 0.0  # not a blank map
    # A model of degree 3 or more leaves degree 2 out, as before.
    assert demo.lowest_degree(ph.load_model("JGM3", max_degree=4), 3) == (3, None)


def test_a_degree_2_model_is_searched_whole(small_body, capsys):
    runs = demo.show_largest_disturbance(ph.load_model(small_body), 2, 3)
    out = " ".join(capsys.readouterr().out.split())
    assert "degrees 2 to 2" in out and "the whole field is drawn" in out
    assert all(run.status in (1, 2) and run.disturbance > 0.0 for run in runs)


def test_the_flow_check_scales_with_the_body_and_states_its_bound(small_body):
    model = ph.load_model(small_body)
    state = demo.initial_state(model)
    steps = demo.flow_steps(state)
    np.testing.assert_allclose(steps[:3], demo.FLOW_STEP * 1.08 * 246.0)
    np.testing.assert_allclose(steps[3:], demo.FLOW_STEP * np.linalg.norm(state[3:]))
    earth = demo.flow_steps(demo.initial_state(ph.load_model("JGM3", max_degree=2)))
    assert 95.0 < earth[0] < 110.0 and 0.1 < earth[3] < 0.13  # about 100 m and 0.1 m/s
    assert demo.flow_verdict(1.4e-8) == (
        "agree with the reference to 1.4e-08, within the bound 1e-06: the reference holds"
    )
    assert demo.flow_verdict(1.6e-1) == (
        "differ from the reference by 1.6e-01, above the bound 1e-06: the reference is in doubt"
    )
    # A tenth of an orbit of the small body: the flow's central differences against the exact
    # Jacobian's matrix, within the bound.
    gravity = ph.Gravity(model, 2)
    duration = 0.05 * demo.orbital_period(model.gm, state)
    reference = demo.transition_matrix(gravity, state, duration, gravity.jacobian, "reference",
                                       1e-13, max_step=duration / 100)  # fmt: skip
    check = demo.scaled_error(demo.flow_differences(gravity, state, duration, 1e-13, 100),
                              reference.transition, state)  # fmt: skip
    assert check <= demo.FLOW_CHECK_BOUND, check


@pytest.mark.heavy
def test_demo_with_a_degree_2_model(tmp_path, small_body):
    stdout = run_demo(tmp_path, str(small_body)).stdout
    flat = " ".join(stdout.split())
    assert "the whole field is drawn, degrees 2-2" in flat
    assert "from 0.0 to 0.0 mGal" not in stdout
    assert "within the bound 1e-06: the reference holds" in flat
    assert "degrees 2 to 2:" in stdout
    assert_map_written(stdout, "small_body")
    check_new_steps(stdout)


def readme_snippet() -> str:
    text = (REPO / "README.md").read_text(encoding="utf-8")
    found = re.search(r"```python\n(.*?)```", text, re.DOTALL)
    assert found, "README.md has no ```python block"
    return found.group(1)


def test_readme_snippet_gives_si_gravity_in_five_lines(capsys):
    snippet = readme_snippet()
    statements = [line for line in snippet.splitlines() if line.strip()]
    assert len(statements) <= 5, snippet
    namespace: dict = {}
    exec(compile(snippet, "README.md", "exec"), namespace)
    assert capsys.readouterr().out.strip()
    # The central term and the field's share, each computed another way.
    model = ph.load_model("EGM2008_120", max_degree=20)
    r = np.array([7.0e6, 0.0, 1.0e6])
    central = -model.gm * r / np.linalg.norm(r) ** 3
    a_field, J_field = ph.acceleration_si(ph.field(model, 20), model, r, jacobian=True)
    np.testing.assert_allclose(namespace["a"], central + a_field, rtol=1e-15)
    J_central = -model.gm * (np.eye(3) - 3 * np.outer(r, r) / (r @ r)) / np.linalg.norm(r) ** 3
    np.testing.assert_allclose(namespace["J"], J_central + J_field, rtol=1e-13, atol=1e-20)
