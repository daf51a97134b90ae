"""The demo's map: a grid step that does not alias the model's degree, a colour scale clipped at
a percentile so that a few extreme values do not flatten the map, and the model's name and tide
system printed (or said to be absent)."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pytest
from conftest import SMALL_BODY

import pelorin_harmonics as ph

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))
import demo  # noqa: E402


@pytest.mark.parametrize(
    ("degree", "step"),
    [(2, 1.0), (70, 1.0), (180, 1.0), (181, 0.5), (360, 0.5), (720, 0.25), (900, 0.2),
     (1200, 0.1), (2190, 0.05), (10800, 0.01)],
)  # fmt: skip
def test_the_grid_step_follows_the_degree(degree, step):
    assert demo.grid_step_for(degree) == step
    # Two samples at least along the shortest wavelength, 360 / degree deg (to 10800).
    assert step <= 180.0 / degree or step == demo.GRID_STEPS[-1]


def test_a_few_extreme_values_do_not_set_the_colour_scale():
    rng = np.random.default_rng(4)
    values = rng.normal(scale=30.0, size=(91, 181))
    values[45, 90] = 3500.0  # one extreme point
    limit = demo.colour_limit(values)
    assert 60.0 < limit < 120.0  # about 2.8 standard deviations, not the spike
    assert demo.colour_limit(np.zeros((3, 3))) == 1.0


def test_the_map_says_its_step_and_scale_and_the_model_its_name_and_tide_system(tmp_path, capsys):
    path = tmp_path / "small_body.gfc"
    path.write_text(SMALL_BODY, encoding="ascii")
    model = ph.load_model(path)
    demo.show_map(ph.field(model), model, None, 2, tmp_path)
    out = " ".join(capsys.readouterr().out.split())
    assert "1 deg grid on the reference sphere (chosen for degree 2: at most 180/2 deg" in out
    assert "colour scale +-" in out and "99.5th percentile of |disturbance|" in out
    demo.show_map(ph.field(model), model, 120.0, 2, tmp_path)
    out = " ".join(capsys.readouterr().out.split())
    assert "coarser than 180/2 deg, so degrees above 2 alias into the map" in out
    demo.show_model(str(path), tmp_path)
    out = " ".join(capsys.readouterr().out.split())
    assert "small_body from" in out and "tide system not stated in the file" in out
    demo.show_model("JGM3", tmp_path)
    assert "tide system " in capsys.readouterr().out
