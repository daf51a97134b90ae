"""Reading ICGEM .gfc files: small files written here and the shipped models, through both
scanners (the native one and the pure-Python one), which must agree on every file."""

from __future__ import annotations

import bz2
import gzip
import lzma
import re
import zipfile
from pathlib import Path

import numpy as np
import pytest
from conftest import readings_of_random_edits

import pelorin_harmonics as ph
from pelorin_harmonics import _reader, icgem

MODELS = Path(icgem.__file__).parent / "models"

SCANNERS = ["native", "python"]


@pytest.fixture(params=SCANNERS)
def load(request):
    """load(path, max_degree=None, allow_missing=False) through one scanner."""
    native = request.param == "native"
    if native:
        assert _reader._gfc is not None, "the native scanner pelorin_harmonics._gfc is not built"

    def read(path, max_degree=None, allow_missing=False):
        return icgem._load(path, max_degree, allow_missing, native=native)

    return read


# Lines out of order, Fortran exponents, every (n, m) of degrees 2 and 3 (none of degree 1), a
# header line that is not an ICGEM keyword, a form feed and a line separator inside header text.
GOOD = """\
A tiny test model, after Somebody et al.\f and a form feed
product_type            gravity_field
modelname               tiny
earth_gravity_constant  0.3986004415D+15
radius                  0.63781363E+07
max_degree              3
errors                  formal
norm                    fully_normalized
tide_system             zero_tide
J2-DOT                  -26e10-12\u2028(a line separator)

key  L  M  C  S  sigma_C  sigma_S
end_of_head ===================================
gfc  3  1   2.03d-06   2.48D-07   1.0e-11  1.0e-11
gfc  2  0  -4.84d-04   0.0        1.0e-11  0.0
gfc  0  0   1.0d0      0.0d0      0.0      0.0

gfc  2  2   2.44e-06  -1.40e-06   1.0e-11  1.0e-11
gfc  2  1   0.0        0.0        0.0      0.0
gfc  3  0   9.57E-07   0.0        1.0e-11  0.0
gfc  3  2   9.05e-07  -6.19e-07   1.0e-11  1.0e-11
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
gfc 2 1 0.0 0.0
gfc 3 0 9.57e-07 0.0
gfc 3 2 9.05e-07 -6.19e-07
gfc 3 3 7.21e-07 1.41e-06
""".splitlines()


def write(tmp_path: Path, lines: str | list[str], name: str = "model.gfc") -> Path:
    path = tmp_path / name
    text = lines if isinstance(lines, str) else "\n".join(lines) + "\n"
    path.write_bytes(text.encode("utf-8"))
    return path


def replaced(line: int, text: str, lines: list[str] = BASE) -> list[str]:
    return lines[: line - 1] + [text] + lines[line:]


def removed(line: int) -> list[str]:
    return BASE[: line - 1] + BASE[line:]


def test_reads_header_and_coefficients(tmp_path, load):
    model = load(write(tmp_path, GOOD))

    assert (model.modelname, model.max_degree, model.norm, model.tide_system) == (
        "tiny",
        3,
        "fully_normalized",
        "zero_tide",
    )
    assert model.gm == 398600441500000.0
    assert model.radius == 6378136.3
    assert model.missing == 0
    assert model.header["errors"] == "formal"
    assert model.header["max_degree"] == "3"
    assert "J2-DOT                  -26e10-12\u2028(a line separator)" in model.header_text
    assert "A tiny test model, after Somebody et al.\f and a form feed" in model.header_text
    assert "J2-DOT" not in model.header

    expected_C = np.zeros((4, 4))
    expected_S = np.zeros((4, 4))
    expected_C[0, 0] = 1.0
    expected_C[2, 0] = -4.84e-4
    expected_C[2, 2], expected_S[2, 2] = 2.44e-6, -1.40e-6
    expected_C[3, 0] = 9.57e-7
    expected_C[3, 1], expected_S[3, 1] = 2.03e-6, 2.48e-7
    expected_C[3, 2], expected_S[3, 2] = 9.05e-7, -6.19e-7
    expected_C[3, 3], expected_S[3, 3] = 7.21e-7, 1.41e-6
    for got, expected in ((model.C, expected_C), (model.S, expected_S)):
        assert got.dtype == np.float64
        np.testing.assert_array_equal(got, expected)
        assert not got.flags.writeable


@pytest.mark.parametrize("max_degree", [0, 2, 3])
def test_truncation_keeps_the_leading_block(tmp_path, load, max_degree):
    path = write(tmp_path, GOOD)
    full = load(path)
    model = load(path, max_degree=max_degree)
    assert model.max_degree == max_degree
    assert model.C.shape == model.S.shape == (max_degree + 1, max_degree + 1)
    np.testing.assert_array_equal(model.C, full.C[: max_degree + 1, : max_degree + 1])
    np.testing.assert_array_equal(model.S, full.S[: max_degree + 1, : max_degree + 1])


def test_optional_keywords_and_text_before_begin_of_head(tmp_path, load):
    # No norm (the format's default, fully normalized), no tide_system, no modelname (the
    # file's name names the model); a keyword-like line before begin_of_head is text, not a
    # second radius.
    lines = ["radius 1.0", "begin_of_head"] + [
        line for line in BASE if line.split()[0] not in {"norm", "modelname"}
    ]
    model = load(write(tmp_path, lines))
    assert (model.norm, model.tide_system, model.modelname) == ("fully_normalized", None, "model")
    assert model.radius == 6378136.3
    assert model.header_text == ("radius 1.0", "J2-DOT -26e10-12")


# Header lines as producers write them, and what the model keeps of each.
DIALECTS = [
    # (case, header line replacing line 3 or added after it, model attribute, value)
    ("gravity_constant of another body", ("gravity_constant 0.4902800118E+13", 3), "gm",
     4902800118000.0),
    ("GRAVITY_CONSTANT in capitals", ("GRAVITY_CONSTANT: 0.4282837521E+14", 3), "gm",
     42828375210000.0),
    ("errors with text after its value",
     ("errors          calibrated (sigma calibration factor =  2.00)", 0), "errors",
     "calibrated (sigma calibration factor =  2.00)"),
    ("errors of another case", ("errors Calibrated_And_Formal", 0), "errors",
     "Calibrated_And_Formal"),
]  # fmt: skip


@pytest.mark.parametrize(
    ("line", "attribute", "value"), [c[1:] for c in DIALECTS], ids=[c[0] for c in DIALECTS]
)
def test_header_dialects_are_read(tmp_path, load, line, attribute, value):
    written, at = line
    lines = replaced(at, written) if at else BASE[:6] + [written] + BASE[6:]
    model = load(write(tmp_path, lines))
    got = model.header["errors"] if attribute == "errors" else getattr(model, attribute)
    assert got == value
    assert model.C[3, 3] == 7.21e-7


def test_missing_coefficients_only_when_allowed(tmp_path, load):
    path = write(tmp_path, removed(13) + ["gfc 1 1 0.0 0.0"])  # (2, 1) missing; degree 1 optional
    with pytest.raises(ValueError) as refused:
        load(path)
    assert str(refused.value) == (
        f"{path}:16: (n, m) = (2, 1) has no gfc line (1 of degrees 2 to 3, orders 0 to 3, have"
        " none); load_icgem(..., allow_missing=True) reads missing coefficients as zero"
    )
    model = load(path, allow_missing=True)
    assert model.missing == 1
    assert model.C[2, 1] == model.S[2, 1] == 0.0 and model.C[2, 2] == 2.44e-6
    # Below the degree read, nothing is missing.
    assert load(path, max_degree=1).missing == 0


def test_a_header_degree_beyond_the_file_is_refused_before_allocating(tmp_path, load):
    # 30000 would take 14 GB of coefficients; the file holds a few hundred bytes.
    path = write(tmp_path, replaced(5, "max_degree 30000"))
    with pytest.raises(ValueError) as refused:
        load(path)
    assert str(refused.value).startswith(
        f"{path}:5: max_degree 30000: degrees 2 to 30000 take at least 29999 gfc lines (one of"
        " order 0 each), at least 359987 bytes"
    )
    with pytest.raises(ValueError, match="degrees 2 to 30000 take"):
        load(path, allow_missing=True)
    # Asking for less reserves only that much, and reads.
    model = load(path, max_degree=3)
    assert model.C.shape == (4, 4) and model.C[3, 3] == 7.21e-7


def _time_variable_cases():
    # Without epoch=, a time-variable line is refused at once, with a message naming epoch=.
    return [
        (
            f"{key} data",
            BASE + [f"{key} 2 0 1.0e-11 0.0 20040101.0000"],
            {},
            17,
            f'time-variable data "{key}": load_icgem(..., epoch=...) evaluates the model at an'
            " epoch",
        )
        for key in ("gfct", "trnd", "dot", "acos", "asin")
    ]


HUGE = "9" * 5000  # int() refuses more than 4300 digits
REFUSALS = [
    # (case, file lines, load keywords, line at fault, part of the message)
    ("norm", replaced(6, "norm unnormalized"), {}, 6, 'norm "unnormalized" is not supported'),
    # Keywords match whatever their case: a capitalised norm is read, and refused.
    ("Norm", replaced(6, "Norm unnormalized"), {}, 6, 'norm "unnormalized" is not supported'),
    ("NORM:", replaced(6, "NORM: un-normalized"), {}, 6, 'norm "un-normalized" is not'),
    ("norm 4pi", replaced(6, "norm 4pi"), {}, 6, 'norm "4pi" is not supported'),
    ("norm normalized", replaced(6, "norm normalized"), {}, 6, 'norm "normalized" is not'),
    ("norm empty", replaced(6, "norm"), {}, 6, 'norm "" is not supported'),
    ("Radius", replaced(4, "Radius 6378 km"), {}, 4, 'radius "6378 km" is not a positive'),
    ("RADIUS twice", BASE[:4] + ["RADIUS 1.0"] + BASE[4:], {}, 5, 'keyword "radius", first on'),
    (
        "product_type",
        replaced(1, "product_type topography"),
        {},
        1,
        'product_type "topography" is not supported: only gravity_field models are read',
    ),  # fmt: skip
    (
        "format",
        replaced(1, "format icgem3.0"),
        {},
        1,
        'format "icgem3.0" is not supported: the formats read are icgem1.0 and icgem2.0',
    ),  # fmt: skip
    (
        "errors",
        BASE[:6] + ["errors estimated"] + BASE[6:],
        {},
        7,
        'errors "estimated" is not one of no, formal, calibrated, calibrated_and_formal',
    ),  # fmt: skip
    *_time_variable_cases(),
    ("unknown data key", BASE + ["gfcx 2 1 1.0 0.0"], {}, 17, 'unknown data key "gfcx"'),
    ("duplicate", BASE + ["gfc 2 0 1.0e-6 0.0"], {}, 17, "(2, 0), first on line 10"),
    # Above the degree read, the key, the count and (n, m) are checked (the numbers are not).
    ("count above", BASE + ["gfc 3 2 0 0 0"], {"max_degree": 2}, 17, "found 5 values where"),
    ("range above", BASE + ["gfc 3 4 0 0"], {"max_degree": 2}, 17, "(3, 4) is out of range"),
    ("key above", BASE + ["gfcx 3 2 0 0"], {"max_degree": 2}, 17, 'unknown data key "gfcx"'),
    ("m above n", BASE + ["gfc 2 3 1.0e-6 0.0"], {}, 17, "(n, m) = (2, 3) is out of range"),
    ("n above header", BASE + ["gfc 4 0 1.0e-6 0.0"], {}, 17, "(4, 0) is out of range"),
    ("negative n", BASE + ["gfc -1 0 1.0e-6 0.0"], {}, 17, "(-1, 0) is out of range"),
    ("negative m", BASE + ["gfc 2 -1 1.0e-6 0.0"], {}, 17, "(2, -1) is out of range"),
    ("huge n", BASE + [f"gfc {HUGE} 0 1.0 0.0"], {}, 17, f"(n, m) = ({HUGE}, 0) is out of"),
    ("text C", replaced(10, "gfc 2 0 -4.84x-04 0.0"), {}, 10, '"-4.84x-04" is not a finite'),
    ("nan S", replaced(10, "gfc 2 0 -4.84d-04 nan"), {}, 10, '"nan" is not a finite number'),
    ("inf C", replaced(9, "gfc 3 1 inf 0.0"), {}, 9, '"inf" is not a finite number'),
    ("hex C", replaced(9, "gfc 3 1 0x1p3 0.0"), {}, 9, '"0x1p3" is not a finite number'),
    ("overflow C", replaced(9, "gfc 3 1 1.0d999 0.0"), {}, 9, '"1.0d999" is not a finite'),
    ("text sigma", replaced(9, "gfc 3 1 1.0 0.0 1e-11 x"), {}, 9, '"x" is not a finite number'),
    ("float n", replaced(10, "gfc 2.0 0 -4.84d-04 0.0"), {}, 10, '"2.0 0" are not integers'),
    ("first line of 5", replaced(9, "gfc 3 1 1 0 0"), {}, 9, "[sigma_C sigma_S], found 5 values"),
    (
        "short line",
        replaced(10, "gfc 2 0 -4.84d-04"),
        {},
        10,
        "found 3 values where the first data line (line 9) holds 4",
    ),  # fmt: skip
    ("sigmas on one line", replaced(12, "gfc 2 2 1 0 0 0"), {}, 12, "found 6 values where"),
    ("long line", replaced(10, "gfc 2 0 1 0 0 0 0"), {}, 10, "found 7 values"),
    (
        "line separator in data",
        replaced(10, "gfc 2 0 -4.84d-04\u20280.0"),
        {},
        10,
        "found 3 values",
    ),  # fmt: skip
    (
        "form feeds and line separators do not count as lines",
        ["text\f\u2028\x85\u2029\x1c"] + replaced(10, "gfc 2 0 x 0"),
        {},
        11,
        '"x" is not a finite number',
    ),  # fmt: skip
    ("no end_of_head", removed(8), {}, 15, "no end_of_head line"),
    ("no gm", removed(3), {}, 7, "the header has no earth_gravity_constant or gravity_constant"),
    (
        "gm of both spellings",
        BASE[:3] + ["gravity_constant 0.3986004415D+15"] + BASE[3:],
        {},
        4,
        "gravity_constant and earth_gravity_constant (line 3) both give the gravitational"
        " parameter: a header gives one",
    ),  # fmt: skip
    ("gm misspelt", replaced(3, "moon_gravity_constant 4.9E+12"), {}, 8, "has no earth_gravity"),
    ("errors empty", BASE[:6] + ["errors"] + BASE[6:], {}, 7, 'errors "" is not one of no,'),
    (
        "errors text only",
        BASE[:6] + ["errors (sigma calibration factor = 2.00)"] + BASE[6:],
        {},
        7,
        'errors "(sigma calibration factor = 2.00)" is not one of',
    ),  # fmt: skip
    ("no radius", removed(4), {}, 7, "the header has no radius"),
    ("no max_degree", removed(5), {}, 7, "the header has no max_degree"),
    ("radius text", replaced(4, "radius 6378 km"), {}, 4, 'radius "6378 km" is not a positive'),
    ("radius zero", replaced(4, "radius 0.0"), {}, 4, 'radius "0.0" is not a positive'),
    ("gm negative", replaced(3, "earth_gravity_constant -1.0"), {}, 3, "not a positive"),
    ("max_degree text", replaced(5, "max_degree 3.0"), {}, 5, 'max_degree "3.0" is not a non'),
    ("max_degree huge", replaced(5, f"max_degree {HUGE}"), {}, 5, f"max_degree {HUGE}: degrees"),
    ("repeated keyword", BASE[:4] + BASE[3:], {}, 5, 'keyword "radius", first on line 4'),
    ("truncation high", BASE, {"max_degree": 4}, 5, "max_degree=4 requested"),
    ("truncation negative", BASE, {"max_degree": -1}, 5, "max_degree=-1 requested"),
]


@pytest.mark.parametrize(
    ("lines", "keywords", "line", "reason"),
    [case[1:] for case in REFUSALS],
    ids=[case[0] for case in REFUSALS],
)
def test_refusals_name_the_file_and_line(tmp_path, load, lines, keywords, line, reason):
    path = write(tmp_path, lines)
    with pytest.raises(ValueError) as refused:
        load(path, **keywords)
    message = str(refused.value)
    assert message.startswith(f"{path}:{line}: "), message[:300]
    assert reason in message


def test_base_of_the_refusals_is_accepted(tmp_path, load):
    # Each refusal above is one change away from this file.
    model = load(write(tmp_path, BASE))
    assert model.C[2, 0] == -4.84e-4
    assert model.C[3, 3] == 7.21e-7


def test_a_file_cut_in_its_last_number_is_refused(tmp_path, load):
    """EGM2008_120 cut in the middle of S(120, 120): -0.14771 would be read for -1.477e-9."""
    data = (MODELS / "EGM2008_120.gfc").read_bytes()
    cut = data[: data.rindex(b"-0.147710757794803e-08") + len(b"-0.14771")]
    path = tmp_path / "cut.gfc"
    path.write_bytes(cut)
    with pytest.raises(ValueError) as refused:
        load(path)
    line = cut.count(b"\n") + 1
    assert str(refused.value).startswith(f"{path}:{line}: a gfc line holds n m C S")
    assert "found 4 values where the first data line (line 22) holds 6" in str(refused.value)


def jgm3(columns: int) -> bytes:
    """JGM3 as shipped (6 values a line, with the sigmas) or with its gfc lines cut to n m C S."""
    data = (MODELS / "JGM3.gfc").read_bytes()
    if columns == 6:
        return data
    lines = data.split(b"\n")
    return b"\n".join(b" ".join(line.split()[:5]) if line.startswith(b"gfc") else line
                      for line in lines)  # fmt: skip


@pytest.mark.parametrize("columns", [4, 6])
def test_a_file_cut_at_every_character_of_its_last_line(tmp_path, load, columns):
    """Every cut of the last line, gfc 70 70 ..., is refused at that line (a cut inside the last
    number keeps the count of values: it is told by the number's written form); the whole line
    without its line end, or with white space after its last number, is read."""
    data = jgm3(columns)
    whole = load(write(tmp_path, data.decode(), "whole.gfc"))
    start = data.rindex(b"\n", 0, len(data) - 1) + 1
    line = data[start:-1]
    number = data.count(b"\n")  # the last line's number
    last_word = line.rindex(b" ") + 1
    for cut in range(1, len(line)):
        path = tmp_path / f"cut{cut}.gfc"
        path.write_bytes(data[: start + cut])
        with pytest.raises(ValueError) as refused:
            load(path)
        message = str(refused.value)
        assert message.startswith(f"{path}:{number}: "), (cut, message)
        if cut > last_word and _reader.NUMBER.fullmatch(line[last_word:cut]):
            assert "the file ends in a cut number: the last line has no line end" in message
    for end in (b"", b" ", b"\r", b"\t \r"):
        path = tmp_path / "complete.gfc"
        path.write_bytes(data[:-1] + end)
        model = load(path)
        np.testing.assert_array_equal(model.C, whole.C)
        np.testing.assert_array_equal(model.S, whole.S)


def jgm3_line_ends() -> tuple[bytes, list[tuple[int, int, int]]]:
    """JGM3 as shipped, sorted by order, and (offset after its line end, line number, order) of
    each of its gfc lines."""
    data = (MODELS / "JGM3.gfc").read_bytes()
    ends, number, position = [], 0, 0
    for line in data.split(b"\n")[:-1]:
        number += 1
        position += len(line) + 1
        if line.startswith(b"gfc"):
            ends.append((position, number, int(line.split()[2])))
    return data, ends


def test_jgm3_cut_at_the_end_of_an_order_block_is_refused(tmp_path, load):
    """JGM3 is sorted by order: cut after the block of order k it holds every (n, m) of orders up
    to k, nothing is missing, and it read as a model of order k. Every such cut is refused at its
    last line; allow_missing=True reads it as that model; the whole file reads."""
    data, ends = jgm3_line_ends()
    whole = load(write(tmp_path, data.decode(), "whole.gfc"))
    assert whole.max_order == 70
    following = [m for _, _, m in ends[1:]] + [None]
    block_ends = [(end, number, m) for (end, number, m), after in zip(ends, following, strict=True)
                  if after is not None and after != m]  # fmt: skip
    assert len(block_ends) == 70  # orders 0 to 69 end before the (70, 70) line
    for end, number, m in block_ends:
        path = tmp_path / f"cut{m}.gfc"
        path.write_bytes(data[:end])
        with pytest.raises(ValueError) as refused:
            load(path)
        assert str(refused.value) == (
            f"{path}:{number}: the orders stop at {m}, below the degree 70, and the file ends"
            f" with two lines of order {m} (line {number - 1}: (69, {m}), line {number}: (70,"
            f" {m})): a file sorted by order and cut after the block of an order reads so; a"
            " file whose orders stop below its degree ends with the orders of its last degree."
            f" load_icgem(..., allow_missing=True) reads it as a model of order {m}"
        )
        model = load(path, allow_missing=True)
        assert (model.max_order, model.missing) == (m, 0)
        np.testing.assert_array_equal(model.C[:, : m + 1], whole.C[:, : m + 1])


def test_jgm3_cut_at_any_line_end_is_refused(tmp_path):
    """Every line end of JGM3's data, through load_icgem (the native scanner when built): each
    cut is refused, naming the file and a line."""
    data, ends = jgm3_line_ends()
    path = tmp_path / "cut.gfc"
    for end, _, _ in ends[:-1]:
        path.write_bytes(data[:end])
        with pytest.raises(ValueError, match=rf"^{re.escape(str(path))}:\d+: "):
            ph.load_icgem(path)


def test_the_audits_cut_of_jgm3(tmp_path, load):
    """4 values a line, cut inside the exponent of S(70, 70): read as -0.186 before."""
    data = jgm3(4)
    cut = data[: data.rindex(b"-0.186195961771e-09") + len(b"-0.186195961771e-0")]
    path = tmp_path / "cut.gfc"
    path.write_bytes(cut)
    with pytest.raises(ValueError) as refused:
        load(path)
    assert str(refused.value) == (
        f"{path}:2573: the file ends in a cut number: the last line has no line"
        ' end, and its last value "-0.186195961771e-0" has 12 digits after the point and a'
        ' 1-digit exponent where line 2572 writes "0.181598981212e-08" with 12 digits after the'
        " point and a 2-digit exponent (a complete last line ends with a line end)"
    )


@pytest.mark.parametrize("kind", ["gz", "bz2", "xz", "zip"])
def test_a_compressed_cut_file_is_refused(tmp_path, load, kind):
    data = jgm3(6)
    cut = data[: data.rindex(b"0.96320000e-09") + len(b"0.9632")]
    path = tmp_path / f"cut.gfc.{kind}"
    if kind == "zip":
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("cut.gfc", cut)
    else:
        path.write_bytes({"gz": gzip, "bz2": bz2, "xz": lzma}[kind].compress(cut))
    with pytest.raises(ValueError, match=r"^.*cut\.gfc\.\w+:\d+: the file ends in a cut number"):
        load(path)


def test_scanners_agree_on_mutated_files(tmp_path):
    """Random byte edits of a small file: the native and the Python scanner accept the same
    files with the same coefficients, and refuse the others with the same message."""
    assert _reader._gfc is not None
    rng = np.random.default_rng(13)
    source = ("\n".join(BASE) + "\ngfc 1 0 0.0 0.0\n").encode()
    alphabet = b"0123456789 .+-eEdD\n\t\x0cgfcx"
    start = source.index(b"gfc")
    outcomes = readings_of_random_edits(
        tmp_path, source, start, alphabet, rng, trials=400, edits=4,
        suffix=".gfc", load=lambda path, native: icgem._load(path, None, True, native=native),
    )  # fmt: skip
    assert min(outcomes.values()) > 40, outcomes  # both kinds of outcome were exercised


@pytest.mark.parametrize("kind", ["gz", "bz2", "xz", "zip"])
def test_compressed_files(tmp_path, load, kind):
    data = (MODELS / "JGM3.gfc").read_bytes()
    path = tmp_path / f"JGM3.gfc.{kind}"
    if kind == "zip":
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("readme.txt", "not a model")
            archive.writestr("JGM3.gfc", data)
    else:
        path.write_bytes({"gz": gzip, "bz2": bz2, "xz": lzma}[kind].compress(data))
    model, plain = load(path), load(MODELS / "JGM3.gfc")
    np.testing.assert_array_equal(model.C, plain.C)
    np.testing.assert_array_equal(model.S, plain.S)
    assert model.path == str(path)


def compressed(path: Path, kind: str, data: bytes, member: str = "model.gfc") -> Path:
    if kind == "zip":
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr(member, data)
    else:
        path.write_bytes({"gz": gzip, "bz2": bz2, "xz": lzma}[kind].compress(data))
    return path


@pytest.mark.parametrize("kind", ["gz", "bz2", "xz", "zip"])
def test_a_decompression_past_the_budget_of_its_header_is_refused(tmp_path, load, kind):
    """A degree-3 header and 2 MB of spaces (a bomb of 3 GB took 6 GB of memory before): the
    stream stops at the budget of degree 3, 32 lines of 256 bytes for each of its 10 (n, m)."""
    header = "\n".join(BASE[:8]).encode() + b"\n"
    path = compressed(tmp_path / f"bomb.gfc.{kind}", kind, header + b" " * (2 << 20))
    with pytest.raises(ValueError) as refused:
        load(path)
    assert str(refused.value) == (
        f"{path}: the data decompressed passes {len(header) + 81920} bytes, the budget of its"
        f" header ({len(header)} bytes of header and 32 lines of 256 bytes for each of the 10"
        " coefficients of degree 3); the file is refused"
    )
    # The whole file within its budget reads, compressed or not.
    whole = ("\n".join(BASE) + "\n").encode()
    model = load(compressed(tmp_path / f"whole.gfc.{kind}", kind, whole + b" " * 60000))
    assert model.C[3, 3] == 7.21e-7


def test_a_compressed_header_that_never_ends_is_refused(tmp_path, load):
    path = compressed(tmp_path / "endless.gfc.gz", "gz", b"modelname endless\n" * (1 << 20))
    with pytest.raises(ValueError) as refused:
        load(path)
    assert str(refused.value) == (
        f"{path}: the header does not end within the first 16777216 bytes decompressed, the"
        " most a header may take; the file is refused"
    )


def test_memory_errors_name_the_file(tmp_path, load, monkeypatch):
    path = write(tmp_path, BASE)

    def exhausted(*args, **kwargs):
        raise MemoryError

    monkeypatch.setattr(_reader.np, "zeros", exhausted)
    with pytest.raises(MemoryError) as refused:
        load(path)
    assert str(refused.value) == f"{path}: not enough memory to read the model"


def test_unreadable_archives(tmp_path, load):
    two = tmp_path / "two.zip"
    with zipfile.ZipFile(two, "w") as archive:
        archive.writestr("a.gfc", "x")
        archive.writestr("b.gfc", "y")
    with pytest.raises(ValueError, match=r"two\.zip:1: a \.zip archive must hold exactly one"):
        load(two)
    broken = tmp_path / "broken.gfc.gz"
    broken.write_bytes(gzip.compress((MODELS / "JGM3.gfc").read_bytes())[:5000])
    with pytest.raises(OSError, match="broken.gfc.gz"):
        load(broken)


@pytest.mark.parametrize("kind", ["gz", "bz2", "xz", "zip"])
def test_a_damaged_compressed_file_names_its_path(tmp_path, load, kind):
    """One byte flipped in the middle of the stream: gzip's CRC and bzip2's stream check raised
    OSErrors without the path before."""
    data = (MODELS / "JGM3.gfc").read_bytes()
    path = tmp_path / f"damaged.{kind}"
    if kind == "zip":
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("JGM3.gfc", data)
    else:
        path.write_bytes({"gz": gzip, "bz2": bz2, "xz": lzma}[kind].compress(data))
    damaged = bytearray(path.read_bytes())
    damaged[len(damaged) // 2] ^= 0xFF
    path.write_bytes(bytes(damaged))
    with pytest.raises(OSError) as refused:
        load(path)
    assert str(refused.value).startswith(f"{path}: cannot be decompressed: ")


def patched_zip(path: Path, member: bytes, local: int, central: int, value: int, size: int):
    """A zip of JGM3.gfc, stored, with the 2-byte (size 2) field at offset `local` of the local
    header and `central` of the central directory entry set to `value` (bit-or for size 1)."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr("JGM3.gfc", member)
    data = bytearray(path.read_bytes())
    for at in (data.index(b"PK\x03\x04") + local, data.index(b"PK\x01\x02") + central):
        field = int.from_bytes(data[at : at + 2], "little")
        field = field | value if size == 1 else value
        data[at : at + 2] = field.to_bytes(2, "little")
    path.write_bytes(bytes(data))


@pytest.mark.parametrize(
    ("case", "local", "central", "value", "size", "reason"),
    [
        # PPMd (method 98), which zipfile does not read: NotImplementedError before.
        (
            "method",
            8,
            10,
            98,
            2,
            "JGM3.gfc uses compression method 98, which is not supported"
            " (the methods read: stored, deflate, bzip2, lzma)",
        ),  # fmt: skip
        # The general-purpose flag's bit 0: RuntimeError "password required" before.
        ("encrypted", 6, 8, 0x1, 1, "JGM3.gfc is encrypted, and no password is taken"),
    ],
)
def test_zip_members_that_cannot_be_read(tmp_path, load, case, local, central, value, size,
                                         reason):  # fmt: skip
    path = tmp_path / f"{case}.zip"
    patched_zip(path, (MODELS / "JGM3.gfc").read_bytes(), local, central, value, size)
    with pytest.raises(OSError) as refused:
        load(path)
    assert type(refused.value) is OSError
    assert str(refused.value) == f"{path}: cannot be decompressed: {reason}"


REAL_MODELS = [
    # name, modelname, degree, tide_system, header errors, J2-DOT kept as text, spot values
    (
        "JGM3",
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
        "EGM2008_120",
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
def test_shipped_models(load, name, modelname, degree, tide_system, errors, j2_dot, spots):
    model = load(MODELS / f"{name}.gfc")

    assert (model.modelname, model.max_degree, model.tide_system) == (
        modelname,
        degree,
        tide_system,
    )
    assert model.header["errors"] == errors
    assert model.gm == 3.986004415e14
    assert model.radius == 6378136.3
    assert model.missing == 0  # complete from degree 2 on
    assert model.C.shape == model.S.shape == (degree + 1, degree + 1)
    assert any(line.startswith("J2-DOT") for line in model.header_text) == j2_dot
    for (n, m), (c, s) in spots.items():
        assert (model.C[n, m], model.S[n, m]) == (c, s), (n, m)
    assert not np.triu(model.C, 1).any() and not np.triu(model.S, 1).any()

    shipped = ph.load_model(name, max_degree=20)
    np.testing.assert_array_equal(shipped.C, model.C[:21, :21])
    np.testing.assert_array_equal(shipped.S, model.S[:21, :21])


def test_models_lists_the_shipped_files():
    assert sorted(ph.models()) == sorted(p.stem for p in MODELS.glob("*.gfc"))
    assert sorted(ph.models()) == ["EGM2008_120", "JGM3"]
    with pytest.raises(ValueError, match='unknown model "EGM96": the shipped models are'):
        ph.load_model("EGM96")


# A dialect of lines "n m C S" without a key (as NGA writes EGM2008), and one keyed otherwise with
# a record key: the scanners follow the dialect alike.
KEYLESS = _reader.Dialect(
    "coefficient line", "n m C S [sigma_C sigma_S]", "a_reader", "0 <= m <= n <= {D}"
)
KEYED = _reader.Dialect(
    "GCOEF line", "GCOEF n m C S", "a_reader", "0 <= m <= n <= {D}", key=b"GCOEF",
    record_keys=frozenset({b"DOT"}), record_refusal='"{key}" needs an epoch',
)  # fmt: skip
DIALECT_CASES = [
    # (case, dialect, data, gather, coefficients read or the refusal's text)
    ("keyless", KEYLESS, b"2 0 -4.8D-04 0\n  2 1 1e-9 2e-9\n\n2 2 3e-6 -1e-6\n", False,
     {(2, 0): (-4.8e-4, 0.0), (2, 1): (1e-9, 2e-9), (2, 2): (3e-6, -1e-6)}),
    ("keyless with a key", KEYLESS, b"2 0 1 0\ngfc 2 1 0\n", False,
     'x:2: degree/order "gfc 2" are not integers'),
    ("keyless out of range", KEYLESS, b"2 0 1 0\n2 3 0 0\n", False,
     "x:2: (n, m) = (2, 3) is out of range: 0 <= m <= n <= 2"),
    ("keyed", KEYED, b"GCOEF 2 0 -4.8e-4 0\nGCOEF 2 2 1e-6 2e-6\n", False,
     {(2, 0): (-4.8e-4, 0.0), (2, 2): (1e-6, 2e-6)}),
    ("record key refused", KEYED, b"GCOEF 2 0 1 0\nDOT 2 0 1e-11 0\n", False,
     'x:2: "DOT" needs an epoch'),
    ("record key gathered", KEYED, b"GCOEF 2 0 1 0\nDOT 2 0 1e-11 0\n", True,
     {(2, 0): (1.0, 0.0)}),
    ("another key", KEYED, b"GCOEF 2 0 1 0\ngfc 2 1 0 0\n", True, 'x:2: unknown data key "gfc"'),
]  # fmt: skip


@pytest.mark.parametrize(
    ("dialect", "data", "gather", "expected"),
    [c[1:] for c in DIALECT_CASES],
    ids=[c[0] for c in DIALECT_CASES],
)
@pytest.mark.parametrize("native", [True, False], ids=["native", "python"])
def test_the_scanners_follow_a_dialect(dialect, data, gather, expected, native):
    scan = _reader.scan
    if isinstance(expected, str):
        with pytest.raises(ValueError) as refused:
            scan("x", data, 0, 0, 2, 2, 2, dialect, native=native, gather=gather)
        assert str(refused.value).startswith(expected), str(refused.value)
        return
    arrays, result = scan("x", data, 0, 0, 2, 2, 2, dialect, native=native, gather=gather)
    for (n, m), (c, s) in expected.items():
        assert (arrays.C[n, m], arrays.S[n, m]) == (c, s)
    assert int(np.count_nonzero(arrays.given)) == len(expected)
    assert result.records == ([(2, 14, 29)] if gather else [])


# Records whose words after the sigmas are not read (flags, times: GFZ's SHM), and lines of fixed
# columns (GRGS): key (blank for a coefficient), n, m, C, S, sigma_C, sigma_S in bytes
# [6, 9), [0, 3), [3, 6), [9, 19), [19, 29), [29, 37), [37, 45).
TRAILING = _reader.Dialect(
    "coefficient record", "key n m C S sigma_C sigma_S", "a_reader", "0 <= m <= n <= {D}",
    key=b"GRCOEF", record_keys=frozenset({b"GRDOTA"}), least=6,
)  # fmt: skip
COLUMNS = _reader.Dialect(
    "static line", "(2i3, a3, 2e10.4, 2e8.2)", "a_reader", "0 <= m <= n <= {D}", key=b"",
    record_keys=frozenset({b"DOT"}),
    columns=((6, 9), (0, 3), (3, 6), (9, 19), (19, 29), (29, 37), (37, 45)),
)  # fmt: skip


def columns(n, m, key="", c="", s="", sigmas="", tail=""):
    return f"{n:>3}{m:>3}{key:>3}{c:>10}{s:>10}{sigmas}{tail}\n".encode()


WORD_AND_COLUMN_CASES = [
    # (case, dialect, data, gather, coefficients read (C, S, sigma_C) or the refusal's text)
    ("times and flags not read", TRAILING,
     b"GRCOEF 2 0 1e-3 0 1e-9 0 19500101 ynnn\nGRCOEF 2 1 2e-9 3e-9 4e-12 1e-12 not-a-number\n",
     False, {(2, 0): (1e-3, 0.0, 1e-9), (2, 1): (2e-9, 3e-9, 4e-12)}),
    ("a record short of its sigmas", TRAILING, b"GRCOEF 2 0 1 0 1e-9 0\nGRCOEF 2 1 1 0 1e-9\n",
     False, "x:2: a coefficient record holds key n m C S sigma_C sigma_S, found 5 values"),
    ("a bad sigma before the flags", TRAILING, b"GRCOEF 2 0 1 0 1e-9 x ynnn\n", False,
     'x:1: "x" is not a finite number'),
    ("a cut last sigma before no flag", TRAILING,
     b"GRCOEF 2 0 1.0 0.0 1.00e-9 2.00e-9 ynnn\nGRCOEF 2 1 1.0 0.0 1.00e-9 2.0", False,
     'x:2: the file ends in a cut number: the last line has no line end, and its last value'
     ' "2.0" has 1 digits after the point and no exponent where line 1 writes "2.00e-9"'),
    ("drift records gathered", TRAILING,
     b"GRCOEF 2 0 1 0 0 0 ynnn\nGRDOTA 2 0 1e-11 0 0 0 20000101\n", True,
     {(2, 0): (1.0, 0.0, 0.0)}),
    ("touching columns, sigmas and a flag",  COLUMNS,
     columns(2, 0, c="1.0000E+00", s="0.0000E+00", sigmas="1.00E-09 2.00E-09", tail=" 0")
     + columns(2, 1, c="-1.234E-04", s="5.6789E-05", sigmas="3.00E-09 4.00E-09"), False,
     {(2, 0): (1.0, 0.0, 1e-9), (2, 1): (-1.234e-4, 5.6789e-5, 3e-9)}),
    ("no sigmas", COLUMNS, columns(2, 0, c="1.", s="0.") + b"\n" + columns(2, 2, c="2D-6", s="1"),
     False, {(2, 0): (1.0, 0.0, 0.0), (2, 2): (2e-6, 1.0, 0.0)}),
    ("a time-variable line gathered", COLUMNS,
     columns(2, 0, c="1", s="0") + columns(2, 0, key="DOT", c="1E-11", s="0"), True,
     {(2, 0): (1.0, 0.0, 0.0)}),
    ("an unknown key", COLUMNS,
     columns(2, 0, c="1", s="0") + columns(2, 1, key="XYZ", c="1", s="0"), True,
     'x:2: unknown data key "XYZ"'),
    ("a line ending inside a sigma", COLUMNS,
     columns(2, 0, c="1", s="0", sigmas="1.00E-09 2.00E-09")
     + columns(2, 1, c="1", s="0", sigmas="1.00E-09 2.0"), False,
     "x:2: the line ends inside its columns 38-45: a line cut short, or not in the columns of a"
     " static line"),
    ("a line ending inside S", COLUMNS, columns(2, 0, c="1", s="0") + b"  2  1         1  0.0\n",
     False, "x:2: the line ends inside its columns 20-29"),
    ("sigmas on the first line only", COLUMNS,
     columns(2, 0, c="1", s="0", sigmas="1.00E-09 2.00E-09") + columns(2, 1, c="1", s="0"), False,
     "x:2: a static line holds (2i3, a3, 2e10.4, 2e8.2), found 4 values where the first data line"
     " (line 1) holds 6"),
    ("n and m not in their columns", COLUMNS, b"  20 1           1.        0.\n", False,
     'x:1: degree/order "2 0 1" are not integers'),
]  # fmt: skip


@pytest.mark.parametrize(
    ("dialect", "data", "gather", "expected"),
    [c[1:] for c in WORD_AND_COLUMN_CASES],
    ids=[c[0] for c in WORD_AND_COLUMN_CASES],
)
def test_both_scanners_read_trailing_words_and_columns_alike(dialect, data, gather, expected):
    results = []
    for native in (True, False):
        try:
            results.append(_reader.scan("x", data, 0, 0, 2, 2, 2, dialect, native=native,
                                        gather=gather))  # fmt: skip
        except ValueError as error:
            results.append(str(error))
    native, python = results
    if isinstance(expected, str):
        assert native == python, (native, python)
        assert isinstance(native, str) and native.startswith(expected), native
        return
    (arrays, scan), (reference, reference_scan) = native, python
    assert scan == reference_scan
    for name in ("C", "S", "sigma_C", "sigma_S", "given"):
        assert getattr(arrays, name).tobytes() == getattr(reference, name).tobytes(), name
    for (n, m), values in expected.items():
        assert (arrays.C[n, m], arrays.S[n, m], arrays.sigma_C[n, m]) == values
    assert int(np.count_nonzero(arrays.given)) == len(expected)
    assert len(scan.records) == (1 if gather else 0)
