"""Reading ICGEM .gfc files: small files written here, and the real models beside the repo."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

from pelorin_harmonics import load_icgem

SHARED_DATA = Path(__file__).resolve().parents[2].parent / "shared" / "data"

# Lines out of order, Fortran exponents, sigma columns on some lines only, entries left out
# ((1, *), (2, 1), (3, 0), (3, 2)), and a header line that is not an ICGEM keyword.
GOOD = """\
A tiny test model, after Somebody et al.
product_type            gravity_field
modelname               tiny
earth_gravity_constant  0.3986004415D+15
radius                  0.63781363E+07
max_degree              3
errors                  formal
norm                    fully_normalized
tide_system             zero_tide
J2-DOT                  -26e10-12

key  L  M  C  S  sigma_C  sigma_S
end_of_head ===================================
gfc  3  1   2.03d-06   2.48D-07   1.0e-11  1.0e-11
gfc  2  0  -4.84d-04   0.0
gfc  0  0   1.0d0      0.0d0

gfc  2  2   2.44e-06  -1.40e-06
gfc  3  3   7.21E-07   1.41e-06   1.0e-11  1.0e-11
"""

# Line numbers of the base file used by the refusal cases below (1-based).
BASE = """\
product_type gravity_field
modelname tiny
earth_gravity_constant 0.3986004415D+15
radius 0.63781363E+07
max_degree 3
norm fully_normalized
J2-DOT -26e10-12
end_of_head ====
gfc 3 1 2.03d-06 2.48D-07
gfc 2 0 -4.84d-04 0.0
gfc 0 0 1.0d0 0.0d0
gfc 2 2 2.44e-06 -1.40e-06
""".splitlines()


def write(tmp_path: Path, lines: str | list[str]) -> Path:
    path = tmp_path / "model.gfc"
    path.write_text(lines if isinstance(lines, str) else "\n".join(lines) + "\n")
    return path


def replaced(line: int, text: str) -> list[str]:
    return BASE[: line - 1] + [text] + BASE[line:]


def removed(line: int) -> list[str]:
    return BASE[: line - 1] + BASE[line:]


def test_reads_header_and_coefficients(tmp_path):
    model = load_icgem(write(tmp_path, GOOD))

    assert (model.modelname, model.max_degree, model.norm, model.tide_system) == (
        "tiny",
        3,
        "fully_normalized",
        "zero_tide",
    )
    assert model.gm == 398600441500000.0
    assert model.radius == 6378136.3
    assert model.header["errors"] == "formal"
    assert model.header["max_degree"] == "3"
    assert "J2-DOT                  -26e10-12" in model.header_text
    assert "A tiny test model, after Somebody et al." in model.header_text
    assert "J2-DOT" not in model.header

    expected_C = np.zeros((4, 4))
    expected_S = np.zeros((4, 4))
    expected_C[0, 0] = 1.0
    expected_C[2, 0] = -4.84e-4
    expected_C[2, 2], expected_S[2, 2] = 2.44e-6, -1.40e-6
    expected_C[3, 1], expected_S[3, 1] = 2.03e-6, 2.48e-7
    expected_C[3, 3], expected_S[3, 3] = 7.21e-7, 1.41e-6
    for got, expected in ((model.C, expected_C), (model.S, expected_S)):
        assert got.dtype == np.float64
        np.testing.assert_array_equal(got, expected)
        assert not got.flags.writeable


@pytest.mark.parametrize("max_degree", [0, 2, 3])
def test_truncation_keeps_the_leading_block(tmp_path, max_degree):
    path = write(tmp_path, GOOD)
    full = load_icgem(path)
    model = load_icgem(path, max_degree=max_degree)
    assert model.max_degree == max_degree
    assert model.C.shape == model.S.shape == (max_degree + 1, max_degree + 1)
    np.testing.assert_array_equal(model.C, full.C[: max_degree + 1, : max_degree + 1])
    np.testing.assert_array_equal(model.S, full.S[: max_degree + 1, : max_degree + 1])


def test_optional_keywords_and_text_before_begin_of_head(tmp_path):
    # No norm (the format's default, fully normalized), no tide_system, no modelname; a
    # keyword-like line before begin_of_head is text, not a second radius.
    lines = ["radius 1.0", "begin_of_head"] + [
        line for line in BASE if line.split()[0] not in {"norm", "modelname"}
    ]
    model = load_icgem(write(tmp_path, lines))
    assert (model.norm, model.tide_system, model.modelname) == ("fully_normalized", None, None)
    assert model.radius == 6378136.3
    assert model.header_text == ("radius 1.0", "J2-DOT -26e10-12")


def _time_variable_cases():
    return [
        (f"{key} data", BASE + [f"{key} 2 0 1.0e-11 0.0 20040101.0000"], {}, 13, f'"{key}"')
        for key in ("gfct", "trnd", "dot", "acos", "asin")
    ]


REFUSALS = [
    # (case, file lines, load_icgem keywords, line at fault, part of the message)
    ("norm", replaced(6, "norm unnormalized"), {}, 6, 'norm "unnormalized" is not supported'),
    *_time_variable_cases(),
    ("unknown data key", BASE + ["gfcx 2 1 1.0 0.0"], {}, 13, 'unknown data key "gfcx"'),
    ("duplicate", BASE + ["gfc 2 0 1.0e-6 0.0"], {}, 13, "(2, 0), first on line 10"),
    ("m above n", BASE + ["gfc 2 3 1.0e-6 0.0"], {}, 13, "(n, m) = (2, 3) is out of range"),
    ("n above header", BASE + ["gfc 4 0 1.0e-6 0.0"], {}, 13, "(4, 0) is out of range"),
    ("negative n", BASE + ["gfc -1 0 1.0e-6 0.0"], {}, 13, "(-1, 0) is out of range"),
    ("negative m", BASE + ["gfc 2 -1 1.0e-6 0.0"], {}, 13, "(2, -1) is out of range"),
    ("text C", replaced(10, "gfc 2 0 -4.84x-04 0.0"), {}, 10, '"-4.84x-04" is not a finite'),
    ("nan S", replaced(10, "gfc 2 0 -4.84d-04 nan"), {}, 10, '"nan" is not a finite number'),
    ("inf C", replaced(9, "gfc 3 1 inf 0.0"), {}, 9, '"inf" is not a finite number'),
    ("overflow C", replaced(9, "gfc 3 1 1.0d999 0.0"), {}, 9, '"1.0d999" is not a finite'),
    ("text sigma", replaced(9, "gfc 3 1 1.0 0.0 1e-11 x"), {}, 9, '"x" is not a finite number'),
    ("float n", replaced(10, "gfc 2.0 0 -4.84d-04 0.0"), {}, 10, '"2.0 0" are not integers'),
    ("short line", replaced(10, "gfc 2 0 -4.84d-04"), {}, 10, "found 3 values"),
    ("long line", replaced(10, "gfc 2 0 1 0 0 0 0"), {}, 10, "found 7 values"),
    ("no end_of_head", removed(8), {}, 11, "no end_of_head line"),
    ("no gm", removed(3), {}, 7, "the header has no earth_gravity_constant"),
    ("no radius", removed(4), {}, 7, "the header has no radius"),
    ("no max_degree", removed(5), {}, 7, "the header has no max_degree"),
    ("radius text", replaced(4, "radius 6378 km"), {}, 4, 'radius "6378 km" is not a positive'),
    ("radius zero", replaced(4, "radius 0.0"), {}, 4, 'radius "0.0" is not a positive'),
    ("gm negative", replaced(3, "earth_gravity_constant -1.0"), {}, 3, "not a positive"),
    ("max_degree text", replaced(5, "max_degree 3.0"), {}, 5, 'max_degree "3.0" is not a non'),
    ("repeated keyword", BASE[:4] + BASE[3:], {}, 5, 'keyword "radius", first on line 4'),
    ("truncation high", BASE, {"max_degree": 4}, 5, "max_degree=4 requested"),
    ("truncation negative", BASE, {"max_degree": -1}, 5, "max_degree=-1 requested"),
]


@pytest.mark.parametrize(
    ("lines", "keywords", "line", "reason"),
    [case[1:] for case in REFUSALS],
    ids=[case[0] for case in REFUSALS],
)
def test_refusals_name_the_file_and_line(tmp_path, lines, keywords, line, reason):
    path = write(tmp_path, lines)
    with pytest.raises(ValueError) as refused:
        load_icgem(path, **keywords)
    message = str(refused.value)
    assert message.startswith(f"{path}:{line}: "), message
    assert reason in message


def test_base_of_the_refusals_is_accepted(tmp_path):
    # Each refusal above is one change away from this file.
    model = load_icgem(write(tmp_path, BASE))
    assert model.C[2, 0] == -4.84e-4
    assert model.C[3, 3] == 0.0


REAL_MODELS = [
    # file, modelname, degree, tide_system, header errors, J2-DOT kept as text, spot values
    (
        "JGM3.gfc",
        "JGM3",
        70,
        None,
        "formal",
        True,
        {
            (2, 0): (-0.484169548456e-03, 0.0),
            (3, 0): (0.957170590888e-06, 0.0),
            (69, 69): (0.150404524543e-08, -0.297553067566e-08),
            (70, 70): (-0.643069333700e-09, -0.186195961771e-09),
        },
    ),
    (
        "EGM2008_120.gfc",
        "EGM2008",
        120,
        "tide_free",
        "calibrated",
        False,
        {
            (0, 0): (1.0, 0.0),
            (1, 0): (0.0, 0.0),
            (1, 1): (0.0, 0.0),
            (2, 0): (-0.484165143790815e-03, 0.0),
            (2, 2): (0.243938357328313e-05, -0.140027370385934e-05),
            (120, 119): (0.517415443686874e-09, -0.631255089888811e-09),
            (120, 120): (-0.650974846637476e-09, -0.147710757794803e-08),
        },
    ),
]


@pytest.mark.parametrize(
    ("name", "modelname", "degree", "tide_system", "errors", "j2_dot", "spots"),
    REAL_MODELS,
    ids=[case[0] for case in REAL_MODELS],
)
def test_real_models(name, modelname, degree, tide_system, errors, j2_dot, spots):
    path = SHARED_DATA / name
    if not path.is_file():
        pytest.skip(f"{path} is absent: the real-model checks need ../shared/data beside the repo")
    model = load_icgem(path)

    assert (model.modelname, model.max_degree, model.tide_system) == (
        modelname,
        degree,
        tide_system,
    )
    assert model.header["errors"] == errors
    assert model.gm == 3.986004415e14
    assert model.radius == 6378136.3
    assert model.C.shape == model.S.shape == (degree + 1, degree + 1)
    assert any(line.startswith("J2-DOT") for line in model.header_text) == j2_dot
    for (n, m), (c, s) in spots.items():
        assert (model.C[n, m], model.S[n, m]) == (c, s), (n, m)
    assert not np.triu(model.C, 1).any() and not np.triu(model.S, 1).any()

    truncated = load_icgem(path, max_degree=20)
    np.testing.assert_array_equal(truncated.C, model.C[:21, :21])
    np.testing.assert_array_equal(truncated.S, model.S[:21, :21])
