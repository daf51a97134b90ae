"""The models people have: orders that stop below the degree (EGM2008 as published), headers
that must not be read silently wrong, time-variable ICGEM fields at an epoch, PDS SHADR files
(the Moon's and Mars' fields) and load_model's choice of reader. Every file is written here,
and every case goes through both scanners (the native one and the pure-Python one)."""

from __future__ import annotations

import bz2
import gzip
import math
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

import numpy as np
import pytest
from conftest import readings_of_random_edits

import pelorin_harmonics as ph
from pelorin_harmonics import _reader, icgem, shadr

SCANNERS = ["native", "python"]


@pytest.fixture(params=SCANNERS)
def native(request) -> bool:
    if request.param == "native":
        assert _reader._gfc is not None, "the native scanner pelorin_harmonics._gfc is not built"
    return request.param == "native"


def read_icgem(path, native, max_degree=None, allow_missing=False, epoch=None):
    return icgem._load(path, max_degree, allow_missing, native=native, epoch=epoch)


def read_shadr(path, native, max_degree=None, allow_missing=False):
    return shadr._load(path, max_degree, allow_missing, native=native)


def write(path: Path, text: str) -> Path:
    path.write_bytes(text.encode("utf-8"))
    return path


def refused(call, *args, **kwargs) -> str:
    with pytest.raises(ValueError) as error:
        call(*args, **kwargs)
    return str(error.value)


# Orders below the degree ---------------------------------------------------------------------


def coefficients(degree: int, order: int, seed: int = 3):
    """Random Kaula-like C, S (and sigmas) of `degree` with orders up to `order`."""
    rng = np.random.default_rng(seed)
    n, m = np.indices((degree + 1, degree + 1))
    inside = (m <= n) & (m <= order) & (n >= 2)
    scale = 1e-5 / np.maximum(n, 1) ** 2
    C = np.where(inside, rng.normal(size=n.shape) * scale, 0.0)
    S = np.where(inside & (m > 0), rng.normal(size=n.shape) * scale, 0.0)
    sC = np.where(inside, np.abs(rng.normal(size=n.shape)) * scale * 1e-3, 0.0)
    sS = np.where(inside & (m > 0), np.abs(rng.normal(size=n.shape)) * scale * 1e-3, 0.0)
    C[0, 0] = 1.0
    return C, S, sC, sS


def icgem_text(C, S, sC=None, sS=None, *, degree, order, gm="3.986004415E+14",
               radius="6.3781363E+06", skip=(), header_lines=()) -> str:  # fmt: skip
    """An ICGEM file of the coefficients (17 digits: read back as the same doubles)."""
    lines = [
        "product_type gravity_field",
        "modelname written_by_the_test",
        f"earth_gravity_constant {gm}",
        f"radius {radius}",
        f"max_degree {degree}",
        "norm fully_normalized",
        *header_lines,
        "end_of_head",
    ]
    for n in [0] + list(range(2, degree + 1)):
        for m in range(min(n, order) + 1):
            if (n, m) in skip:
                continue
            sigmas = "" if sC is None else f" {float(sC[n, m])!r} {float(sS[n, m])!r}"
            lines.append(f"gfc {n} {m} {float(C[n, m])!r} {float(S[n, m])!r}{sigmas}")
    return "\n".join(lines) + "\n"


def test_a_file_whose_orders_stop_below_its_degree_reads_by_default(tmp_path, native):
    C, S, sC, sS = coefficients(30, 24)
    path = write(tmp_path / "low_order.gfc", icgem_text(C, S, sC, sS, degree=30, order=24))
    model = read_icgem(path, native)
    assert (model.max_degree, model.max_order, model.missing) == (30, 24, 0)
    np.testing.assert_array_equal(model.C, C)
    np.testing.assert_array_equal(model.S, S)
    np.testing.assert_array_equal(model.sigma_C, sC)
    np.testing.assert_array_equal(model.sigma_S, sS)
    # Truncated at or below the order, the model is complete to its degree.
    assert read_icgem(path, native, max_degree=20).max_order == 20
    assert read_icgem(path, native, max_degree=27).max_order == 24


def test_a_gap_inside_the_orders_is_still_refused(tmp_path, native):
    C, S, _, _ = coefficients(30, 24)
    path = write(tmp_path / "gap.gfc", icgem_text(C, S, degree=30, order=24, skip={(27, 13)}))
    lines = path.read_text().count("\n")
    assert refused(read_icgem, path, native) == (
        f"{path}:{lines}: (n, m) = (27, 13) has no gfc line (1 of degrees 2 to 30, orders 0 to"
        " 24, have none); load_icgem(..., allow_missing=True) reads missing coefficients as zero"
    )
    model = read_icgem(path, native, allow_missing=True)
    assert (model.missing, model.max_order, model.C[27, 13]) == (1, 24, 0.0)


def test_gravity_defaults_its_order_to_the_models_and_names_both_when_asked_above(tmp_path):
    C, S, _, _ = coefficients(12, 9)
    model = ph.load_icgem(write(tmp_path / "m.gfc", icgem_text(C, S, degree=12, order=9)))
    assert ph.Gravity(model, 12).order == 9
    assert ph.Gravity(model, 8).order == 8
    assert ph.Gravity(model, 12, 5).order == 5
    assert ph.field(model).name() == ph.field(model, 12, 9).name()
    with pytest.raises(ValueError) as error:
        ph.Gravity(model, 12, 10)
    assert str(error.value) == (
        "order 10 requested, but the model written_by_the_test has max_order 9"
    )
    with pytest.raises(ValueError, match="order 10 requested, but the model .* max_order 9"):
        ph.field(model, 12, 10)


def egm2008_value(n: int) -> tuple[float, float]:
    """C(n, m) and S(n, m) of every order of degree n in the EGM2008-shaped file."""
    return float(f"{(-1) ** n * 1e-6 / n:.3e}"), float(f"{1e-7 / n:.3e}")


@pytest.fixture(scope="module")
def egm2008_shaped(tmp_path_factory) -> Path:
    """A file of the published EGM2008's shape: max_degree 2190, orders up to 2159 (degrees
    2160 to 2190 stop at order 2159), small coefficients, one value per degree."""
    degree, order = 2190, 2159
    orders = [str(m) for m in range(degree + 1)]
    parts = [
        "Written by test_companion_models.py in the shape of EGM2008 as published.\n"
        "product_type gravity_field\nmodelname EGM2008_shaped\n"
        "earth_gravity_constant 0.3986004415E+15\nradius 0.63781363E+07\nmax_degree 2190\n"
        "errors no\nnorm fully_normalized\ntide_system tide_free\nend_of_head\n"
        "gfc 0 0 1.0 0.0\n"
    ]
    for n in range(2, degree + 1):
        head, tail = f"gfc {n} ", f" {(-1) ** n * 1e-6 / n:.3e} {1e-7 / n:.3e}\n"
        parts.append(head + (tail + head).join(orders[: min(n, order) + 1]) + tail)
    path = tmp_path_factory.mktemp("egm2008-shaped") / "EGM2008_shaped.gfc"
    path.write_text("".join(parts), encoding="ascii")
    return path


def test_egm2008_as_published_reads_by_default(egm2008_shaped):
    model = ph.load_icgem(egm2008_shaped)
    assert (model.max_degree, model.max_order, model.missing) == (2190, 2159, 0)
    assert model.C.shape == (2191, 2191) and model.sigma_C is None
    assert model.C[2190, 2159] == egm2008_value(2190)[0] and model.C[2190, 2160] == 0.0
    assert model.C[2159, 2159] == egm2008_value(2159)[0] < 0.0
    assert model.S[2000, 7] == egm2008_value(2000)[1] > 0.0
    gravity = ph.Gravity(model, 2190)
    assert (gravity.degree, gravity.order) == (2190, 2159)
    assert np.isfinite(gravity.acceleration([7.0e6, 1.0e5, 1.0e6])).all()
    with pytest.raises(ValueError, match="order 2160 requested, but the model EGM2008_shaped"
                       " has max_order 2159"):  # fmt: skip
        ph.Gravity(model, 2190, 2160)


def test_a_truncated_read_skips_the_lines_above_without_converting_them(tmp_path, native):
    """Lines above max_degree are checked for their key, count and (n, m) only: a number that
    would be refused below is not looked at above, nor is a duplicate (6, 6)."""
    C, S, _, _ = coefficients(6, 6)
    text = icgem_text(C, S, degree=6, order=6).replace(
        f"gfc 5 3 {float(C[5, 3])!r}", "gfc 5 3 oops"
    )
    path = write(tmp_path / "m.gfc", text + "gfc 6 6 1e999 0\n")
    model = read_icgem(path, native, max_degree=4)
    np.testing.assert_array_equal(model.C, C[:5, :5])
    assert "oops" in refused(read_icgem, path, native)


def test_a_truncated_read_is_faster_than_the_whole_file(tmp_path):
    """Degree 600 with sigmas (180,000 lines) read whole and to degree 60: the best of five
    each, the truncated read at most 0.7 of the whole: the lines above are neither converted
    nor kept track of."""
    degree = 600
    rng = np.random.default_rng(5)
    pool = [f"{v:.15e}" for v in rng.normal(size=997) * 1e-9]  # 17 digits, like EGM2008's
    lines = ["product_type gravity_field", "earth_gravity_constant 3.986004415E+14",
             "radius 6378136.3", f"max_degree {degree}", "end_of_head"]  # fmt: skip
    k = 0
    for n in range(2, degree + 1):
        for m in range(n + 1):
            k += 4
            lines.append(f"gfc {n} {m} {pool[k % 997]} {pool[(k + 1) % 997]}"
                         f" {pool[(k + 2) % 997]} {pool[(k + 3) % 997]}")  # fmt: skip
    path = write(tmp_path / "degree600.gfc", "\n".join(lines) + "\n")

    def seconds(max_degree):
        start = time.perf_counter()
        ph.load_icgem(path, max_degree)
        return time.perf_counter() - start

    # Interleaved, the best of five each: a busy moment slows one read, not all five of a kind.
    times = [(seconds(None), seconds(60)) for _ in range(5)]
    whole, truncated = (min(t[k] for t in times) for k in (0, 1))
    assert truncated < 0.7 * whole, (truncated, whole)


# Headers -------------------------------------------------------------------------------------

SMALL = """\
product_type gravity_field
modelname small
earth_gravity_constant 3.986004415E+14
radius 6378136.3
max_degree 2
norm fully_normalized
end_of_head
gfc 2 0 -4.84e-4 0.0
gfc 2 1 0.0 0.0
gfc 2 2 2.44e-6 -1.40e-6
"""


@pytest.mark.parametrize(
    "spelling",
    [
        "fully_normalized",
        "Fully_Normalized",
        "FULLY_NORMALIZED",
        "fully normalized",
        "fully-normalised",
        "fullynormalized",
    ],  # fmt: skip
)
def test_every_spelling_of_fully_normalized_is_read(tmp_path, native, spelling):
    path = write(tmp_path / "m.gfc", SMALL.replace("norm fully_normalized", f"NORM {spelling}"))
    model = read_icgem(path, native)
    assert model.norm == "fully_normalized" and model.header["norm"] == spelling


def test_keys_in_capitals_and_a_byte_order_mark(tmp_path, native):
    text = (
        "\ufeff" + SMALL.upper().replace("GFC", "gfc").replace("E+14", "e+14")
        .replace("FULLY_NORMALIZED", "fully_normalized").replace("4.84E-4", "4.84e-4")
    )  # fmt: skip
    assert text.startswith("\ufeffPRODUCT_TYPE GRAVITY_FIELD\nMODELNAME SMALL\n")
    model = read_icgem(write(tmp_path / "m.gfc", text), native)
    assert (model.gm, model.radius, model.modelname) == (3.986004415e14, 6378136.3, "SMALL")
    assert model.C[2, 0] == -4.84e-4 and model.header_text == ()
    assert set(model.header) == {"product_type", "modelname", "earth_gravity_constant",
                                 "radius", "max_degree", "norm"}  # fmt: skip
    # Without the mark skipped, "\ufeffproduct_type" would be text; the first key is a key.
    bom_first = write(tmp_path / "b.gfc", "\ufeff" + SMALL.replace("product_type", "radius", 1))
    assert 'duplicate header keyword "radius", first on line 1' in refused(
        read_icgem, bom_first, native
    )


# Time-variable fields ------------------------------------------------------------------------

HEADER = """\
product_type gravity_field
modelname {name}
earth_gravity_constant 3.986004415E+14
radius 6378136.3
max_degree 3
errors formal
{format}end_of_head
"""
STATIC = """\
gfc 0 0 1.0 0.0 0.0 0.0
gfc 2 1 0.0 0.0 0.0 0.0
gfc 3 0 9.57e-07 0.0 1.0e-11 0.0
gfc 3 1 2.03e-06 2.48e-07 1.0e-11 1.0e-11
gfc 3 2 9.05e-07 -6.19e-07 1.0e-11 1.0e-11
gfc 3 3 7.21e-07 1.41e-06 1.0e-11 1.0e-11
"""
# ICGEM 1.0: gfct with its reference time t0, dot/trnd per year, acos/asin with a period in years.
ICGEM_1 = (
    HEADER.format(name="tv1", format="")
    + STATIC
    + """\
gfct 2 0 -4.8416e-04 0.0 4.0e-12 0.0 20050101
dot 2 0 1.2e-11 0.0 1.0e-13 0.0
acos 2 0 3.0e-11 0.0 1.0e-13 0.0 1.0
asin 2 0 -2.0e-11 0.0 1.0e-13 0.0 1.0
acos 2 0 5.0e-12 0.0 1.0e-13 0.0 0.5
gfct 2 2 2.4394e-06 -1.4003e-06 5.0e-12 6.0e-12 20050101.1200
trnd 2 2 -1.0e-12 2.0e-12 1.0e-13 1.0e-13
"""
)


def years_between(later: datetime, earlier: datetime) -> float:
    """Days between the two (with their fractions) over the 365.25 days of a Julian year."""
    days = later.toordinal() - earlier.toordinal()
    seconds = (later.hour - earlier.hour) * 3600 + (later.minute - earlier.minute) * 60
    return (days + seconds / 86400) / 365.25


def test_icgem_1_at_two_epochs(tmp_path, native):
    path = write(tmp_path / "tv1.gfc", ICGEM_1)
    for epoch, when in (
        (2010.0, datetime(2010, 1, 1)),
        # 06:00 at UTC+2 is 04:00 UTC.
        (datetime(2012, 7, 1, 6, 0, tzinfo=timezone(timedelta(hours=2))), datetime(2012, 7, 1, 4)),
    ):
        model = read_icgem(path, native, epoch=epoch)
        assert model.epoch == when
        # C20: its mean value, its drift times the years since 2005-01-01, an annual cosine and
        # sine and a semi-annual cosine of the same years.
        dt = years_between(when, datetime(2005, 1, 1))
        annual, semiannual = 2 * math.pi * dt, 2 * math.pi * dt / 0.5
        c20 = -4.8416e-04 + 1.2e-11 * dt + 3.0e-11 * math.cos(annual)
        c20 = c20 - 2.0e-11 * math.sin(annual) + 5.0e-12 * math.cos(semiannual)
        assert model.C[2, 0] == pytest.approx(c20, rel=1e-15)
        # C22 and S22 drift from noon of 2005-01-01.
        dt = years_between(when, datetime(2005, 1, 1, 12))
        assert model.C[2, 2] == pytest.approx(2.4394e-06 - 1.0e-12 * dt, rel=1e-15)
        assert model.S[2, 2] == pytest.approx(-1.4003e-06 + 2.0e-12 * dt, rel=1e-15)
        # The static lines as written; the sigmas of gfct lines are theirs.
        assert (model.C[3, 3], model.S[3, 1], model.missing) == (7.21e-07, 2.48e-07, 0)
        assert (model.sigma_C[2, 0], model.sigma_C[2, 2], model.sigma_S[2, 2]) == (
            4.0e-12, 5.0e-12, 6.0e-12
        )  # fmt: skip
    first, second = (read_icgem(path, native, epoch=e).C[2, 0] for e in (2010.0, 2012.5))
    assert first != second


# ICGEM 2.0: every line carries its validity interval [t0, t1); trend and periods count from t0.
ICGEM_2 = (
    HEADER.format(name="tv2", format="format icgem2.0\n")
    + STATIC
    + """\
gfct 2 0 -4.8416e-04 0.0 4.0e-12 0.0 20000101.0000 20100101.0000
trnd 2 0 1.0e-11 0.0 0.0 0.0 20000101.0000 20100101.0000
acos 2 0 2.0e-11 0.0 0.0 0.0 20000101.0000 20100101.0000 1.0
asin 2 0 1.0e-11 0.0 0.0 0.0 20000101.0000 20100101.0000 1.0
gfct 2 0 -4.8415e-04 0.0 3.0e-12 0.0 20100101.0000 20200101.0000
trnd 2 0 -2.0e-11 0.0 0.0 0.0 20100101.0000 20200101.0000
gfct 2 2 2.4394e-06 -1.4003e-06 5.0e-12 6.0e-12 20000101.0000 20200101.0000
"""
)


# How a t0 is read: yyyymmdd is 00:00 of the day (the format's yyyymmdd.hhmm with hhmm 0000);
# minute 60 and hour 24 are the next hour and the next day, as producers write them.
TIMES = [
    ("20050101", datetime(2005, 1, 1)),
    ("20050101.0000", datetime(2005, 1, 1)),
    ("20050101.1200", datetime(2005, 1, 1, 12)),
    ("20041226.0060", datetime(2004, 12, 26, 1)),
    ("20041231.2360", datetime(2005, 1, 1)),
    ("20041231.2400", datetime(2005, 1, 1)),
    ("20040228.2400", datetime(2004, 2, 29)),
]


@pytest.mark.parametrize(("written", "when"), TIMES, ids=[t[0] for t in TIMES])
def test_times_of_a_day_and_its_ends(tmp_path, native, written, when):
    # C22's trend counts from its gfct line's t0: 12 hours move C22 by 1.4e-15 (6e-10 of it).
    path = write(tmp_path / "t.gfc", _replaced(ICGEM_1, "20050101.1200", written))
    epoch = datetime(2010, 1, 1)
    model = read_icgem(path, native, epoch=epoch)
    expected = 2.4394e-06 - 1.0e-12 * years_between(epoch, when)
    assert model.C[2, 2] == pytest.approx(expected, rel=1e-15, abs=0.0)


def test_icgem_2_at_two_epochs_and_outside_its_intervals(tmp_path, native):
    path = write(tmp_path / "tv2.gfc", ICGEM_2)
    # Mid-2005 (a decimal year: 2005 has 365 days, so 2005.5 is 2 July, 12:00): the first
    # interval's mean, trend and annual terms from 2000-01-01.
    model = read_icgem(path, native, epoch=2005.5)
    when = datetime(2005, 7, 2, 12)
    assert model.epoch == when
    dt = years_between(when, datetime(2000, 1, 1))
    expected = (-4.8416e-04 + 1.0e-11 * dt + 2.0e-11 * math.cos(2 * math.pi * dt)
                + 1.0e-11 * math.sin(2 * math.pi * dt))  # fmt: skip
    assert model.C[2, 0] == pytest.approx(expected, rel=1e-15)
    assert model.sigma_C[2, 0] == 4.0e-12
    # 2015-04-01: the second interval, its trend from 2010-01-01.
    model = read_icgem(path, native, epoch=datetime(2015, 4, 1))
    dt = years_between(datetime(2015, 4, 1), datetime(2010, 1, 1))
    assert model.C[2, 0] == pytest.approx(-4.8415e-04 - 2.0e-11 * dt, rel=1e-15)
    assert (model.sigma_C[2, 0], model.C[2, 2]) == (3.0e-12, 2.4394e-06)
    # The intervals hold their start, not their end.
    assert read_icgem(path, native, epoch=datetime(2010, 1, 1)).C[2, 0] == -4.8415e-04
    message = refused(read_icgem, path, native, epoch=2021.0)
    assert message == (
        f"{path}:19: epoch 2021-01-01 00:00:00 is outside the validity interval [2010-01-01"
        " 00:00:00, 2020-01-01 00:00:00) of this gfct line of (n, m) = (2, 0), and no gfct line"
        " of it holds the epoch"
    )


def test_a_time_variable_file_without_an_epoch_names_epoch(tmp_path, native):
    for text, line in ((ICGEM_1, 14), (ICGEM_2, 15)):
        path = write(tmp_path / "tv.gfc", text)
        assert refused(read_icgem, path, native) == (
            f'{path}:{line}: time-variable data "gfct": load_icgem(..., epoch=...) evaluates the'
            " model at an epoch (a datetime or a decimal year, UTC)"
        )
    # A static file ignores an epoch.
    static = write(tmp_path / "static.gfc", HEADER.format(name="s", format="") + STATIC
                   + "gfc 2 0 -4.8e-4 0 0 0\ngfc 2 2 1e-6 1e-6 0 0\n")  # fmt: skip
    assert read_icgem(static, native, epoch=2010.0).epoch is None
    with pytest.raises(TypeError, match="epoch must be a datetime or a decimal year, got str"):
        read_icgem(static, native, epoch="2010")


def _replaced(text: str, old: str, new: str) -> str:
    assert old in text
    return text.replace(old, new, 1)


TIME_VARIABLE_REFUSALS = [
    # (case, file, epoch, line at fault, message after "<path>:<line>: ")
    (
        "trend without its gfct (1.0)",
        _replaced(ICGEM_1, "gfct 2 2 2.4394e-06 -1.4003e-06 5.0e-12 6.0e-12 20050101.1200\n", ""),
        2010.0,
        19,
        "a trnd line needs the gfct line of (n, m) = (2, 2), whose t0 is its reference time:"
        " there is none",
    ),
    (
        "gfc and gfct of one coefficient",
        ICGEM_1 + "gfc 2 0 1.0 0.0 0.0 0.0\n",
        2010.0,
        14,
        "(n, m) = (2, 0) has a gfc line (line 21) and a gfct line: a coefficient is either static"
        " or time-variable",
    ),
    (
        "trnd and dot of one coefficient",
        ICGEM_1 + "trnd 2 0 1.0e-11 0.0 0.0 0.0\n",
        2010.0,
        21,
        "duplicate trend (trnd or dot) of (n, m) = (2, 0) at the epoch, first on line 15",
    ),
    (
        "two annual cosines",
        ICGEM_1 + "acos 2 0 1.0e-11 0.0 0.0 0.0 1.0\n",
        2010.0,
        21,
        "duplicate acos line of period 1 years of (n, m) = (2, 0) at the epoch, first on line 16",
    ),
    (
        "overlapping intervals (2.0)",
        ICGEM_2 + "gfct 2 0 1.0 0.0 0.0 0.0 20040101.0000 20060101.0000\n",
        2005.5,
        22,
        "duplicate gfct line of (n, m) = (2, 0) at the epoch, first on line 15",
    ),
    (
        "not a time",
        _replaced(ICGEM_1, "20050101.1200", "2005-01-01"),
        2010.0,
        19,
        '"2005-01-01" is not a time yyyymmdd or yyyymmdd.hhmm',
    ),
    *[
        (
            f"time {written}",
            _replaced(ICGEM_1, "20050101.1200", written),
            2010.0,
            19,
            f'"{written}" is not a time yyyymmdd or yyyymmdd.hhmm',
        )
        for written in ("20041226.0061", "20041231.2401", "20041231.2500", "20041231.2460")
    ],
    (
        "no such day",
        _replaced(ICGEM_1, "20050101.1200", "20050230.1200"),
        2010.0,
        19,
        '"20050230.1200" is not a time yyyymmdd or yyyymmdd.hhmm',
    ),
    (
        "empty interval",
        _replaced(ICGEM_2, "20000101.0000 20200101.0000", "20200101.0000 20200101.0000"),
        2005.5,
        21,
        "the validity interval [20200101.0000, 20200101.0000) is empty",
    ),
    (
        "zero period",
        _replaced(ICGEM_1, "1.0e-13 0.0 0.5", "1.0e-13 0.0 0"),
        2010.0,
        18,
        'period "0" is not a positive finite number of years',
    ),
    (
        "an ICGEM 2.0 line without the header's format",
        ICGEM_2.replace("format icgem2.0\n", ""),
        2005.5,
        14,
        "a gfct line of icgem1.0 holds n m C S sigma_C sigma_S t0, 7 values (the first data line,"
        " line 8, holds 6 of n m C S [sigma_C sigma_S]), found 8 (a line of icgem2.0: the"
        " header's format must say icgem2.0)",
    ),
    (
        "a line without its sigmas",
        ICGEM_1 + "trnd 3 0 1.0e-11 0.0\n",
        2010.0,
        21,
        "a trnd line of icgem1.0 holds n m C S sigma_C sigma_S, 6 values (the first data line,"
        " line 8, holds 6 of n m C S [sigma_C sigma_S]), found 4",
    ),
    (
        "out of range",
        ICGEM_1 + "trnd 4 0 1.0e-11 0.0 0.0 0.0\n",
        2010.0,
        21,
        "(n, m) = (4, 0) is out of range: 0 <= m <= n <= 3 (the header's max_degree)",
    ),
    (
        "not a number",
        _replaced(ICGEM_1, "dot 2 0 1.2e-11", "dot 2 0 1.2x-11"),
        2010.0,
        15,
        '"1.2x-11" is not a finite number',
    ),
]


@pytest.mark.parametrize(
    ("text", "epoch", "line", "reason"),
    [case[1:] for case in TIME_VARIABLE_REFUSALS],
    ids=[case[0] for case in TIME_VARIABLE_REFUSALS],
)
def test_time_variable_refusals(tmp_path, native, text, epoch, line, reason):
    path = write(tmp_path / "tv.gfc", text)
    assert refused(read_icgem, path, native, epoch=epoch) == f"{path}:{line}: {reason}"


def test_time_variable_lines_above_the_degree_read_are_skipped(tmp_path, native):
    text = ICGEM_1 + "gfct 3 0 bad 0.0 0.0 0.0 20050101\n"
    path = write(tmp_path / "tv.gfc", text.replace("gfc 3 0 9.57e-07 0.0 1.0e-11 0.0\n", ""))
    model = read_icgem(path, native, max_degree=2, epoch=2010.0)
    assert model.C.shape == (3, 3) and model.epoch == datetime(2010, 1, 1)
    assert '"bad" is not a finite number' in refused(read_icgem, path, native, epoch=2010.0)


# SHADR files ---------------------------------------------------------------------------------


def shadr_text(C, S, sC=None, sS=None, *, degree, order, radius="1.7380000000000E+03",
               gm="4.9028001224453E+03", state="1", skip=(), header=None) -> str:  # fmt: skip
    """A SHADR file of the coefficients as PDS writes them: comma separated, CRLF."""
    first = header or (f"{radius}, {gm}, 0.0000000000000E+00, {degree}, {order}, {state},"
                       " 0.0000000000000E+00, 0.0000000000000E+00")  # fmt: skip
    lines = [first]
    for n in [0] + list(range(2, degree + 1)):
        for m in range(min(n, order) + 1):
            if (n, m) in skip:
                continue
            sigmas = "" if sC is None else f", {float(sC[n, m])!r}, {float(sS[n, m])!r}"
            lines.append(f"{n:5d}, {m:5d}, {float(C[n, m])!r}, {float(S[n, m])!r}{sigmas}")
    return "\r\n".join(lines) + "\r\n"


MOON = {"radius": "1.7380000000000E+03", "gm": "4.9028001224453E+03"}
MOON_SI = {"radius": "1.7380000000000E+06", "gm": "4.9028001224453E+12"}


def test_shadr_and_icgem_of_the_same_coefficients_are_the_same_model(tmp_path, native):
    C, S, sC, sS = coefficients(20, 15, seed=11)
    tab = write(tmp_path / "moon_sha.tab", shadr_text(C, S, sC, sS, degree=20, order=15, **MOON))
    gfc = write(tmp_path / "moon.gfc", icgem_text(C, S, sC, sS, degree=20, order=15, **MOON_SI))
    a, b = read_shadr(tab, native), read_icgem(gfc, native)
    # km and km^3/s^2 to m and m^3/s^2 by the decimal exponent: the doubles of the ICGEM file.
    assert (a.radius, a.gm) == (b.radius, b.gm) == (1738000.0, 4902800122445.3)
    assert (a.max_degree, a.max_order, a.missing) == (b.max_degree, b.max_order, 0) == (20, 15, 0)
    for name in ("C", "S", "sigma_C", "sigma_S"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))
    assert a.header["normalization_state"] == "1" and a.header["degree"] == "20"
    points = np.array([[2.1e6, -3.0e5, 9.0e5], [-1.0e6, 1.5e6, -1.2e6]])
    lm = np.array([[0.3, -1.2, 0.7], [1.0, 0.5, -2.0]])
    for degree in (20, 12):
        ga, gb = ph.Gravity(a, degree), ph.Gravity(b, degree)
        assert ga.order == gb.order == min(degree, 15)
        for method in ("acceleration", "jacobian", "potential"):
            np.testing.assert_array_equal(getattr(ga, method)(points), getattr(gb, method)(points))
        for method in ("adjoint_gradient", "adjoint_hessian"):
            np.testing.assert_array_equal(getattr(ga, method)(points, lm),
                                          getattr(gb, method)(points, lm))  # fmt: skip
    truncated = read_shadr(tab, native, max_degree=10)
    assert (truncated.max_degree, truncated.max_order) == (10, 10)
    np.testing.assert_array_equal(truncated.C, C[:11, :11])


def test_a_shadr_file_cut_in_its_last_record_is_refused(tmp_path, native):
    """PDS writes fixed-format numbers: every cut of the last record is refused at its line (a
    cut inside the last number by its written form), the whole record without its CRLF is read."""
    C, S = coefficients(4, 4, seed=5)[:2]
    lines = ["1.7380000000000E+03, 4.9028001224453E+03, 0.0000000000000E+00, 4, 4, 1,"
             " 0.0000000000000E+00, 0.0000000000000E+00"]  # fmt: skip
    lines += [f"{n:5d},{m:5d}, {C[n, m]:.13E}, {S[n, m]:.13E}"
              for n in [0, 2, 3, 4] for m in range(n + 1)]  # fmt: skip
    data = ("\r\n".join(lines) + "\r\n").encode()
    whole = read_shadr(write(tmp_path / "whole.tab", data.decode()), native)
    start = data.rindex(b"\n", 0, len(data) - 1) + 1
    for cut in range(1, len(lines[-1])):
        path = tmp_path / f"cut{cut}.tab"
        path.write_bytes(data[: start + cut])
        assert refused(read_shadr, path, native).startswith(f"{path}:{len(lines)}: "), cut
    path = tmp_path / "complete.tab"
    path.write_bytes(data[:-2])
    np.testing.assert_array_equal(read_shadr(path, native).S, whole.S)
    # "...E-0" for "...E-06": a number still, told by its exponent's digits.
    last = tmp_path / f"cut{len(lines[-1]) - 1}.tab"
    assert "the file ends in a cut number" in refused(read_shadr, last, native)


SHADR_BASE = shadr_text(*coefficients(3, 3, seed=2)[:2], degree=3, order=3)
SHADR_LINES = SHADR_BASE.split("\r\n")[:-1]  # line k at index k - 1


def shadr_replaced(line: int, text: str) -> str:
    lines = list(SHADR_LINES)
    lines[line - 1] = text
    return "\r\n".join(lines) + "\r\n"


HEADER_OK = "1738.0, 4902.8, 0.0, 3, 3, 1, 0.0, 0.0"
SHADR_REFUSALS = [
    (
        "7 header values",
        shadr_replaced(1, "1738.0, 4902.8, 0.0, 3, 3, 1, 0.0"),
        1,
        "a SHADR header record holds reference radius (km), GM (km^3/s^2), the uncertainty of"
        " GM, degree, order, normalization state, reference longitude and latitude: 8 values,"
        " found 7",
    ),
    (
        "radius",
        shadr_replaced(1, HEADER_OK.replace("1738.0", "-1738.0")),
        1,
        'reference radius (km) "-1738.0" is not a positive finite number',
    ),
    (
        "gm",
        shadr_replaced(1, HEADER_OK.replace("4902.8", "0.0")),
        1,
        'GM (km^3/s^2) "0.0" is not a positive finite number',
    ),
    (
        "gm sigma",
        shadr_replaced(1, HEADER_OK.replace(" 0.0, 3", " nan, 3")),
        1,
        'uncertainty of GM (km^3/s^2) "nan" is not a non-negative finite number',
    ),
    (
        "degree",
        shadr_replaced(1, HEADER_OK.replace(" 3, 3,", " 3.0, 3,")),
        1,
        'degree "3.0" is not a non-negative integer',
    ),
    (
        "order",
        shadr_replaced(1, HEADER_OK.replace(" 3, 3,", " 3, 4,")),
        1,
        'order "4" is not an integer from 0 to the degree 3',
    ),
    (
        "unnormalized",
        shadr_replaced(1, HEADER_OK.replace(" 3, 1,", " 3, 0,")),
        1,
        'normalization state "0" is not supported: coefficients must be fully normalized (state 1)',
    ),
    (
        "reference point",
        shadr_replaced(1, HEADER_OK.replace("0.0, 0.0", "10.0, 0.0")),
        1,
        'reference longitude and latitude "10.0, 0.0" are not 0: only fields about the body\'s'
        " own axes are read",
    ),
    (
        "max_degree",
        SHADR_BASE,
        1,
        "max_degree=4 requested, but the model's degrees run from 0 to 3",
    ),
    (
        "five values",
        shadr_replaced(2, "0, 0, 1.0, 0.0, 0.0"),
        2,
        "a SHADR coefficient record holds n, m, C, S [, sigma_C, sigma_S], found 5 values",
    ),
    (
        "a record cut short",
        shadr_replaced(4, "2, 1, 1.0e-10"),
        4,
        "a SHADR coefficient record holds n, m, C, S [, sigma_C, sigma_S], found 3 values where"
        " the first data line (line 2) holds 4: every line must hold as many",
    ),
    ("an empty field", shadr_replaced(3, "2, 0, , 0.0"), 3, '"" is not a finite number'),
    ("not a number", shadr_replaced(3, "2, 0, 1.0x-03, 0.0"), 3, '"1.0x-03" is not a finite'),
    (
        "order above",
        shadr_replaced(1, HEADER_OK.replace(" 3, 3,", " 3, 2,")),
        9,
        "(n, m) = (3, 3) is out of range: 0 <= m <= n <= 3, m <= 2 (the header record's degree and"
        " order)",
    ),  # fmt: skip
    (
        "duplicate",
        SHADR_BASE + "2, 2, 0.0, 0.0\r\n",
        10,
        "duplicate coefficient (n, m) = (2, 2), first on line 5",
    ),  # fmt: skip
    (
        "missing",
        shadr_replaced(6, ""),
        9,
        "(n, m) = (3, 0) has no SHADR coefficient record (1 of degrees 2 to 3, orders 0 to 3, have"
        " none); load_shadr(..., allow_missing=True) reads missing coefficients as zero",
    ),
    (
        "sorted by order and cut after the block of order 1",
        "\r\n".join(
            [SHADR_LINES[0]]
            + sorted(
                (line for line in SHADR_LINES[1:] if int(line.split(",")[1]) <= 1),
                key=lambda line: (int(line.split(",")[1]), int(line.split(",")[0])),
            )
        )
        + "\r\n",
        6,
        "(n, m) = (2, 2) has no SHADR coefficient record (3 of degrees 2 to 3, orders 0 to 3,"
        " have none)",
    ),  # fmt: skip
    ("no record", "\r\n  \r\n", 2, "no header record: the file holds no SHADR record"),
    (
        "a header degree the file cannot hold",
        shadr_replaced(1, HEADER_OK.replace(" 3, 3,", " 3000, 3000,")),
        1,
        "degree 3000, order 3000: degrees 2 to 3000 take 4504498 coefficient records, at least"
        " 36035983 bytes, but the data after the header record has",
    ),
]


@pytest.mark.parametrize(
    ("text", "line", "reason"),
    [case[1:] for case in SHADR_REFUSALS],
    ids=[case[0] for case in SHADR_REFUSALS],
)
def test_shadr_refusals(tmp_path, native, text, line, reason):
    path = write(tmp_path / "field.tab", text)
    max_degree = 4 if reason.startswith("max_degree=4") else None
    message = refused(read_shadr, path, native, max_degree)
    assert message.startswith(f"{path}:{line}: {reason}"), message


def test_shadr_base_of_the_refusals_reads(tmp_path, native):
    C, S = coefficients(3, 3, seed=2)[:2]
    model = read_shadr(write(tmp_path / "field.tab", SHADR_BASE), native)
    np.testing.assert_array_equal(model.C, C)
    assert model.sigma_C is None and model.missing == 0
    allowed = read_shadr(write(tmp_path / "gap.tab", shadr_replaced(6, "")), native,
                         allow_missing=True)  # fmt: skip
    assert allowed.missing == 1 and allowed.C[3, 0] == 0.0


def test_a_shadr_decompression_past_the_budget_of_its_record_is_refused(tmp_path, native):
    record = (HEADER_OK + "\r\n").encode()
    path = tmp_path / "bomb.tab.gz"
    path.write_bytes(gzip.compress(record + b" " * (1 << 20)))
    assert refused(read_shadr, path, native) == (
        f"{path}: the data decompressed passes {len(record) + 81920} bytes, the budget of its"
        f" header ({len(record)} bytes of header and 32 lines of 256 bytes for each of the 10"
        " coefficients of degree 3); the file is refused"
    )


def test_scanners_agree_on_mutated_shadr_files(tmp_path):
    """Random byte edits of a small SHADR file: both scanners accept the same files with the
    same coefficients and refuse the others with the same message."""
    rng = np.random.default_rng(17)
    source = SHADR_BASE.encode()
    alphabet = b"0123456789 .,+-eEdD\r\n\t"
    start = source.index(b"\n") + 1
    outcomes = readings_of_random_edits(
        tmp_path, source, start, alphabet, rng, trials=300, edits=4,
        suffix=".tab", load=lambda path, native: shadr._load(path, None, True, native=native),
    )  # fmt: skip
    assert min(outcomes.values()) > 30, outcomes


def test_load_model_chooses_the_reader_by_suffix_or_content(tmp_path):
    C, S, sC, sS = coefficients(6, 6, seed=4)
    tab = shadr_text(C, S, sC, sS, degree=6, order=6, **MOON)
    gfc = icgem_text(C, S, sC, sS, degree=6, order=6, **MOON_SI)
    (tmp_path / "a.tab.gz").write_bytes(gzip.compress(tab.encode()))
    files = {
        "a.tab": tab, "a.SHA": tab, "a.dat": tab, "b.gfc": gfc, "b.txt": gfc,
    }  # fmt: skip
    for name, text in files.items():
        write(tmp_path / name, text)
    expected = ph.load_icgem(tmp_path / "b.gfc")
    for name in [*files, "a.tab.gz"]:
        model = ph.load_model(tmp_path / name)
        np.testing.assert_array_equal(model.C, expected.C)
        assert model.gm == expected.gm and model.path == str(tmp_path / name)
        assert ("normalization_state" in model.header) == name.startswith("a"), name
    assert ph.load_model(str(tmp_path / "a.tab"), max_degree=3).C.shape == (4, 4)
    # A SHADR file under an ICGEM suffix is read as ICGEM, and refused as such.
    write(tmp_path / "wrong.gfc", tab)
    with pytest.raises(ValueError, match="no end_of_head line"):
        ph.load_model(tmp_path / "wrong.gfc")
    with pytest.raises(ValueError, match='unknown model "EGM96": the shipped models are'
                       ' EGM2008_120, JGM3, and no file "EGM96" exists'):  # fmt: skip
        ph.load_model("EGM96")
    # Time-variable ICGEM files through load_model.
    write(tmp_path / "tv.gfc", ICGEM_1)
    assert ph.load_model(tmp_path / "tv.gfc", epoch=2010.0).epoch == datetime(2010, 1, 1)


# What a model says of itself ------------------------------------------------------------------


def test_every_reader_names_its_model_and_its_source(tmp_path, native):
    C, S, _, _ = coefficients(4, 4, seed=5)
    named = icgem_text(C, S, degree=4, order=4, header_lines=["tide_system zero_tide"])
    unnamed = named.replace("modelname written_by_the_test\n", "")
    files = [
        # (file name, text, reader, modelname, tide_system)
        ("named.gfc", named, read_icgem, "written_by_the_test", "zero_tide"),
        ("EIGEN-6S4.gfc.gz", unnamed, read_icgem, "EIGEN-6S4", "zero_tide"),
        ("gggrx_1200a_sha.tab", shadr_text(C, S, degree=4, order=4), read_shadr,
         "gggrx_1200a_sha", None),
        ("jgmro_120f_sha.SHA.bz2", shadr_text(C, S, degree=4, order=4), read_shadr,
         "jgmro_120f_sha", None),
    ]  # fmt: skip
    for name, text, reader, modelname, tide_system in files:
        path = tmp_path / name
        data = text.encode()
        compress = {".gz": gzip.compress, ".bz2": bz2.compress}.get(path.suffix, bytes)
        path.write_bytes(compress(data))
        model = reader(path, native)
        assert (model.modelname, model.tide_system, model.source) == (
            modelname, tide_system, str(path)
        ), name  # fmt: skip
        shown = repr(model)
        assert "\n" not in shown and "[" not in shown, shown
        assert shown == (
            f"GravityModel({modelname}, degree 4, order 4, gm={model.gm!r},"
            f" radius={model.radius!r}, tide_system={tide_system!r}, source={str(path)!r})"
        )


# The Conventions' numbers: A0 = 4.4228e-8, H0 = -0.31460 m, k20 = 0.30190 (section 6.2.2).
ZERO_MINUS_FREE = 4.4228e-8 * -0.31460 * 0.30190  # -4.2006e-9
MEAN_MINUS_ZERO = 4.4228e-8 * -0.31460  # -1.3914e-8
TIDE_CONVERSIONS = [
    ("tide_free", "zero_tide", ZERO_MINUS_FREE),
    ("zero_tide", "tide_free", -ZERO_MINUS_FREE),
    ("zero_tide", "mean_tide", MEAN_MINUS_ZERO),
    ("tide_free", "mean_tide", ZERO_MINUS_FREE + MEAN_MINUS_ZERO),
    ("mean_tide", "tide_free", -ZERO_MINUS_FREE - MEAN_MINUS_ZERO),
    ("Tide-Free", "zero_tide", ZERO_MINUS_FREE),
]


@pytest.mark.parametrize(("own", "target", "change"), TIDE_CONVERSIONS)
def test_with_tide_system_moves_c20_by_the_permanent_tide(own, target, change):
    model = ph.load_model("EGM2008_120", max_degree=8)
    model = ph.GravityModel(**{**model.__dict__, "tide_system": own})
    before = model.C.copy()
    converted = model.with_tide_system(target)
    assert converted.tide_system == target
    assert converted.C[2, 0] - model.C[2, 0] == pytest.approx(change, rel=1e-9)
    np.testing.assert_array_equal(model.C, before)  # the model converted is left as it was
    others = np.ones(model.C.shape, dtype=bool)
    others[2, 0] = False
    np.testing.assert_array_equal(converted.C[others], model.C[others])
    np.testing.assert_array_equal(converted.S, model.S)
    assert not converted.C.flags.writeable
    back = converted.with_tide_system(model.tide_system)
    assert back.C[2, 0] == pytest.approx(model.C[2, 0], rel=1e-15, abs=0.0)
    assert model.with_tide_system(model.tide_system.lower().replace("-", "_")) is model


def test_with_tide_system_refusals(tmp_path):
    earth = ph.load_model("EGM2008_120", max_degree=4)
    C, S, _, _ = coefficients(4, 4, seed=6)
    mars = read_icgem(
        write(tmp_path / "mars.gfc", icgem_text(C, S, degree=4, order=4, gm="4.282837E+13",
                                                header_lines=["tide_system tide_free"])),
        native=True,
    )  # fmt: skip
    cases = [
        (earth, "free", 'tide system "free" is not one of tide_free, zero_tide, mean_tide'),
        (ph.load_model("JGM3", max_degree=4), "zero_tide",
         "the model's tide system None is not one of tide_free, zero_tide, mean_tide, so it"
         " cannot be converted"),
        (mars, "zero_tide", "gm 42828370000000.0 m^3/s^2 is not the Earth's"),
    ]  # fmt: skip
    for model, target, reason in cases:
        with pytest.raises(ValueError) as error:
            model.with_tide_system(target)
        assert reason in str(error.value)


@pytest.mark.parametrize("field", ["C", "S", "sigma_C"])
@pytest.mark.parametrize("dtype", [np.complex128, np.bool_])
def test_complex_and_bool_coefficients_are_refused(field, dtype):
    model = ph.load_model("JGM3", max_degree=4)
    array = np.zeros((5, 5), dtype=dtype)
    with pytest.raises(TypeError) as error:
        ph.GravityModel(**{**model.__dict__, field: array})
    what = "complex" if dtype is np.complex128 else "bool"
    assert str(error.value) == (
        f"GravityModel: {field} is a {what} array; coefficients are real numbers (float64)"
    )
