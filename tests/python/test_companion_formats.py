"""The readers of the other formats: NGA EGM, SHTOOLS and PGDA, GFZ SHM, GRGS/GINS, and
load_model's choice among them. Every file is written here from the format's description,
with coefficients written to 17 significant digits, so that reading them back gives the same
doubles; the peers' tests at the end run where Orekit (orekit-jpype) or pyshtools is installed."""

from __future__ import annotations

import bz2
import gzip
import lzma
import math
import os
import zipfile
from datetime import datetime, timedelta
from pathlib import Path

import numpy as np
import pytest
from conftest import readings_of_random_edits

import pelorin_harmonics as ph
from pelorin_harmonics import _reader, egm, grgs, shm, shtools

DEGREE = 12
GM, RADIUS = 3.986004415e14, 6378136.3
MOON_KM = ("1.7380000000000000E+03", "4.9028001224453001E+03")  # PGDA's header: km, km^3/s^2


def coefficients(degree=DEGREE, seed=7):
    """Kaula-like C, S and sigmas, zero above the diagonal and S(n, 0) = 0; C00 = 1."""
    rng = np.random.default_rng(seed)
    n = np.arange(degree + 1)[:, None]
    scale = 1e-5 / np.maximum(n, 1) ** 2
    lower = np.tril(np.ones((degree + 1, degree + 1)))
    C, S = rng.normal(0.0, 1.0, (2, degree + 1, degree + 1)) * scale * lower
    sC, sS = np.abs(rng.normal(0.0, 1.0, (2, degree + 1, degree + 1))) * scale * 1e-3 * lower
    S[:, 0] = sS[:, 0] = 0.0
    C[0, 0], C[1], S[1], sC[:2], sS[:2] = 1.0, 0.0, 0.0, 0.0, 0.0
    return C, S, sC, sS


def e17(value, exponent="E"):
    return f"{value:.16E}".replace("E", exponent)


def egm_text(C, S, sC, sS, degree=DEGREE, sigmas=True):
    """NGA's layout: n m C S sigma_C sigma_S from degree 2, D exponents, no header."""
    rows = []
    for n in range(2, degree + 1):
        for m in range(n + 1):
            values = [C[n, m], S[n, m]] + ([sC[n, m], sS[n, m]] if sigmas else [])
            rows.append(f"{n:4d}{m:4d} " + " ".join(f"{e17(v, 'D'):>24}" for v in values))
    return "\n".join(rows) + "\n"


def shtools_text(C, S, sC, sS, degree=DEGREE, header=None, commas=True):
    """pyshtools' layout: comments, an optional header line, then l, m, C, S, sigmas from 0."""
    separator = ", " if commas else "  "
    rows = ["# written by the tests", "# l, m, C, S, sigma_C, sigma_S"]
    if header is not None:
        rows.append(separator.join(header))
    for n in range(degree + 1):
        for m in range(n + 1):
            values = [e17(v) for v in (C[n, m], S[n, m], sC[n, m], sS[n, m])]
            rows.append(separator.join([str(n), str(m), *values]))
    return "\n".join(rows) + "\n"


def shm_text(C, S, sC, sS, degree=DEGREE, drifts=(), tide="exclusive permanent tide"):
    """GFZ's SHM records: FIRST, CMMNT, EARTH, SHM, then GRCOEF lines with flags, GRDOTA lines
    (n, m, dC, dS, t_ref) after them."""
    rows = [
        "FIRST                                            SHM     GFZ POTSDAM  20050315",
        "CMMNT a test model written from the SHM description",
        f"EARTH {e17(GM, 'D')} {e17(RADIUS, 'D')}",
        f"SHM   {degree:5d}{degree:5d} 1.00 fully normalized {tide}",
    ]
    for n in range(degree + 1):
        for m in range(n + 1):
            values = " ".join(e17(v, "D") for v in (C[n, m], S[n, m], sC[n, m], sS[n, m]))
            rows.append(f"GRCOEF{n:5d}{m:5d} {values} ynnn")
    for n, m, dC, dS, t_ref in drifts:
        values = " ".join(e17(v, "D") for v in (dC, dS, 0.0, 0.0))
        rows.append(f"GRDOTA{n:5d}{m:5d} {values} {t_ref} nnnn")
    return "\n".join(rows) + "\n"


def grgs_text(C, S, sC, sS, degree=DEGREE, terms=(), reference_year=2005.0):
    """The GRGS/GINS columns: 6 header lines, then (2i3, a3, 2e21.14, 2e13.6, 1x, i2)."""

    def e(value, width, digits):
        return f"{value:{width}.{digits}E}"

    rows = [  # as GRIM5's files write their header
        "FIELD - GRGS-TEST, VERSION : 1, a test model written from the GRGS description",
        "      AE                  1/F                 GM                 OMEGA",
        e(RADIUS, 20, 14) + e(298.257, 20, 14) + e(GM, 20, 14) + e(7.292115e-5, 20, 14),
        f"REFERENCE DATE : {reference_year:7.2f}",
        f"MAXIMAL DEGREE : {degree:3d}     Sigmas calibration factor : .5000E+01 (applied)",
        "L  M DOT         CBAR                SBAR             SIGMA C      SIGMA S   LIB",
    ]
    for n in range(degree + 1):
        for m in range(n + 1):
            rows.append(
                f"{n:3d}{m:3d}   {e(C[n, m], 21, 14)}{e(S[n, m], 21, 14)}"
                f"{e(sC[n, m], 13, 6)}{e(sS[n, m], 13, 6)} 0"
            )
    for n, m, key, dC, dS in terms:
        rows.append(
            f"{n:3d}{m:3d}{key}{e(dC, 21, 14)}{e(dS, 21, 14)}{e(0.0, 13, 6)}{e(0.0, 13, 6)} 0"
        )
    return "\n".join(rows) + "\n"


def as_written(array, digits=14):
    """The doubles of `array` written with `digits` digits after the point (GRGS' e21.14)."""
    return np.vectorize(lambda v: float(f"{v:.{digits}E}"))(array)


def pgda_text(C, S, sC, sS, degree=DEGREE):
    """PGDA's .sha: the SHTOOLS lines after a header of radius (km), GM (km^3/s^2), ..."""
    return shtools_text(C, S, sC, sS, degree, header=[*MOON_KM, "0.0", str(degree), str(degree)])


def write(path: Path, text: str) -> Path:
    path.write_bytes(text.encode("ascii"))
    return path


#: format -> (file name, writer, the keywords load_model needs)
FORMATS = {
    "egm": ("EGM_TEST_to12_TideFree", egm_text, {"gm": GM, "radius": RADIUS}),
    "shtools": ("test.sh", shtools_text, {"gm": GM, "radius": RADIUS}),
    "pgda": ("jggrx_test_sha.sha", pgda_text, {}),
    "shm": ("EIGEN-TEST.shm", shm_text, {}),
    "grgs": ("GRGS-TEST.txt", grgs_text, {}),
}


def load_with(kind, path, native, max_degree=None, **keywords):
    """The format's reader through one scanner."""
    if kind == "egm":
        return egm._load(path, max_degree, GM, RADIUS, False, native=native)
    if kind in ("shtools", "pgda"):
        gm, radius = (GM, RADIUS) if kind == "shtools" else (None, None)
        return shtools._load(str(path), max_degree, gm, radius, None, False, native)
    if kind == "shm":
        return shm._load(path, max_degree, keywords.get("epoch"), False, native=native)
    return grgs._load(path, max_degree, keywords.get("epoch"), False, native=native)


@pytest.mark.parametrize("native", [True, False], ids=["native", "python"])
@pytest.mark.parametrize("kind", list(FORMATS))
def test_each_format_reads_back_what_was_written(tmp_path, kind, native):
    if native:
        assert _reader.NATIVE_SCANNER, "the native scanner pelorin_harmonics._gfc is not built"
    name, writer, keywords = FORMATS[kind]
    C, S, sC, sS = coefficients()
    path = write(tmp_path / name, writer(C, S, sC, sS))
    model = load_with(kind, path, native)
    if kind == "grgs":
        C, S = as_written(C), as_written(S)
    rows = slice(2, None) if kind == "egm" else slice(None)  # NGA's files start at degree 2
    np.testing.assert_array_equal(model.C[rows], C[rows])
    np.testing.assert_array_equal(model.S[rows], S[rows])
    if kind != "grgs":  # e13.6 keeps 7 digits of the sigmas
        np.testing.assert_array_equal(model.sigma_C[rows], sC[rows])
        np.testing.assert_array_equal(model.sigma_S[rows], sS[rows])
    else:
        np.testing.assert_allclose(model.sigma_C, sC, rtol=1e-6, atol=0)
    if kind == "pgda":  # km and km^3/s^2 shifted by their decimal exponents, to the bit
        assert (model.radius, model.gm) == (1738000.0, 4902800122445.3001)
    else:
        assert (model.gm, model.radius) == (GM, RADIUS)
    assert model.max_degree == model.max_order == DEGREE and model.path == str(path)
    names = {"grgs": "GRGS-TEST", "shm": "EIGEN-TEST", "shtools": "test", "pgda": "jggrx_test_sha"}
    expected_name = names.get(kind, name)
    assert model.modelname == expected_name
    assert model.tide_system == {"egm": "tide_free", "shm": "tide_free"}.get(kind)
    # load_model picks the same reader, and a truncated read keeps the leading block.
    chosen = ph.load_model(path, 5, **keywords)
    np.testing.assert_array_equal(chosen.C, model.C[:6, :6])
    np.testing.assert_array_equal(chosen.S, model.S[:6, :6])


@pytest.mark.parametrize("compression", ["gz", "bz2", "xz", "zip"])
@pytest.mark.parametrize("kind", list(FORMATS))
def test_compressed_files_read_as_plain_ones(tmp_path, kind, compression):
    name, writer, keywords = FORMATS[kind]
    text = writer(*coefficients()).encode("ascii")
    packed = tmp_path / f"{name}.{compression}"
    if compression == "zip":
        with zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr(name, text)
    else:
        packed.write_bytes({"gz": gzip, "bz2": bz2, "xz": lzma}[compression].compress(text))
    plain = ph.load_model(write(tmp_path / name, text.decode()), **keywords)
    model = ph.load_model(packed, **keywords)
    np.testing.assert_array_equal(model.C, plain.C)
    np.testing.assert_array_equal(model.S, plain.S)
    assert model.modelname == plain.modelname


@pytest.mark.parametrize("kind", ["shm", "grgs"])
def test_decompression_stops_at_the_budget_of_the_headers_degree(tmp_path, kind):
    name, writer, _ = FORMATS[kind]
    text = writer(*coefficients(2), degree=2) + " " * (4 << 20)  # 4 MiB of spaces after it
    packed = tmp_path / f"{name}.xz"
    packed.write_bytes(lzma.compress(text.encode("ascii")))
    with pytest.raises(ValueError, match=rf"^{packed}: the data decompressed passes \d+ bytes,"
                       r" the budget of its .* coefficients of degree 2"):  # fmt: skip
        ph.load_model(packed)


def packed_as(path: Path, text: bytes, compression: str) -> Path:
    if compression == "zip":
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
            archive.writestr(path.stem, text)
    else:
        # xz's preset 1: a dictionary of 1 MiB, which its decoder allocates through Python.
        compress = {"gz": gzip.compress, "bz2": bz2.compress, "xz": lzma.compress}[compression]
        path.write_bytes(compress(text, preset=1) if compression == "xz" else compress(text))
    return path


@pytest.mark.parametrize("compression", ["gz", "bz2", "xz", "zip"])
@pytest.mark.parametrize("kind", ["egm", "shtools"])
def test_decompression_without_a_headers_degree_stops_at_a_multiple_of_the_compressed_size(
    tmp_path, kind, compression
):
    name, writer, keywords = FORMATS[kind]
    text = writer(*coefficients(2), degree=2) + " " * (4 << 20)  # 4 MiB of spaces after it
    packed = packed_as(tmp_path / f"{name}.{compression}", text.encode("ascii"), compression)
    size = packed.stat().st_size
    budget = max(_reader.COMPRESSION_RATIO * size, _reader.CHUNK)
    with pytest.raises(ValueError, match=rf"^{packed}: the data decompressed passes {budget} bytes,"
                       rf" the budget of the file's compressed size \(200 times the file's {size}"
                       r" compressed bytes, far above what coefficient text compresses by\); the"
                       " file is refused$"):  # fmt: skip
        ph.load_model(packed, **keywords)
    # The same bomb given a max_degree: the budget does not depend on it.
    with pytest.raises(ValueError, match="the budget of the file's compressed size"):
        ph.load_model(packed, 2, **keywords)


@pytest.mark.parametrize("compression", ["gz", "bz2", "xz", "zip"])
def test_the_choice_of_reader_decompresses_only_the_files_start(tmp_path, compression):
    import tracemalloc

    C, S, sC, sS = coefficients(2)
    text = (egm_text(C, S, sC, sS, degree=2) + " " * (16 << 20)).encode("ascii")
    packed = packed_as(tmp_path / f"model.{compression}", text, compression)  # no format suffix
    # tracemalloc's own tables are left behind under the sanitizer's leak check: the peak is
    # measured without it.
    measured = "ASAN_OPTIONS" not in os.environ
    if measured:
        tracemalloc.start()
    try:
        head = ph._head(str(packed))
        peak = tracemalloc.get_traced_memory()[1] if measured else 0
    finally:
        if measured:
            tracemalloc.stop()
    assert head == text[: ph._HEAD_BYTES]
    assert peak < 4 * ph._HEAD_BYTES + (2 << 20), peak  # not the 16 MiB the file holds
    # A .zip of two files, or bytes that do not decompress: no start, the reader says why.
    with zipfile.ZipFile(packed, "w") as archive:
        archive.writestr("a", b"1")
        archive.writestr("b", b"2")
    broken = tmp_path / "broken.xz"
    broken.write_bytes(lzma.compress(text[:4096])[:40])
    assert ph._head(str(packed)) is None and ph._head(str(broken)) is None


SHM_SHAPES = {  # how a record's line ends, and its key; whether the native scanner reads it
    "flags": (lambda line, n: line, True),
    "no flags": (lambda line, n: line[: -len(" ynnn")], True),
    "times and flags": (
        lambda line, n: line[: -len(" ynnn")] + " 19500101.0000 20050101.0000 ynnn",
        True,
    ),
    "carriage returns": (lambda line, n: line + "\r", True),
    "two keys": (lambda line, n: line.replace("GRCOEF", "GRCOF2") if n % 2 else line, False),
}


@pytest.mark.parametrize("native", [True, False], ids=["native", "python"])
@pytest.mark.parametrize("shape", list(SHM_SHAPES))
def test_shm_records_of_every_shape(tmp_path, shape, native):
    C, S, sC, sS = coefficients()
    rows = shm_text(C, S, sC, sS).splitlines()
    shaped, fast = SHM_SHAPES[shape]
    rows = rows[:4] + [shaped(row, k) for k, row in enumerate(rows[4:])]
    path = write(tmp_path / "shape.shm", "\n".join(rows) + "\n")
    model = shm._load(path, None, None, False, native=native)
    if native:  # the native reading takes the shapes it can read, and leaves the others
        data = path.read_bytes()
        offset = len("\n".join(rows[:4])) + 1
        read = shm._records_native(str(path), data, offset, 4, DEGREE, DEGREE, DEGREE, None)
        assert (read is not None) == fast
    np.testing.assert_array_equal(model.C, C)
    np.testing.assert_array_equal(model.S, S)
    np.testing.assert_array_equal(model.sigma_S, sS)
    # A bad record after flagged ones is refused with its line through both readings.
    rows[20] = rows[20].replace("GRCOEF", "GRCOEX").replace("GRCOF2", "GRCOEX")
    write(path, "\n".join(rows) + "\n")
    with pytest.raises(ValueError, match=rf"^{path}:21: unknown record \"GRCOEX\""):
        shm._load(path, None, None, False, native=native)


@pytest.mark.parametrize("native", [True, False], ids=["native", "python"])
@pytest.mark.parametrize("fixed", [True, False], ids=["fixed columns", "one flag dropped"])
def test_grgs_lines_through_both_readings(tmp_path, fixed, native):
    C, S, sC, sS = coefficients()
    terms = [(2, 0, "DOT", 1.1e-11, 0.0), (3, 1, "C1A", 3.0e-11, -2.0e-11)]
    rows = grgs_text(C, S, sC, sS, terms=terms).splitlines()
    if not fixed:
        rows[10] = rows[10][:-2]  # its unused flag dropped: not every line of one length
    path = write(tmp_path / "lines.txt", "\n".join(rows) + "\n")
    model = grgs._load(path, None, 2004.5, False, native=native)
    reference = grgs._load(path, None, 2004.5, False, native=False)
    np.testing.assert_array_equal(model.C, reference.C)
    np.testing.assert_array_equal(model.S, reference.S)
    np.testing.assert_array_equal(model.sigma_C, reference.sigma_C)
    assert model.C[2, 0] != as_written(C)[2, 0] and model.C[4, 1] == as_written(C)[4, 1]
    # Lines of any length past their columns are read in place by the native scanner; the
    # time-variable lines are left for the line-by-line reading.
    data = path.read_bytes()
    offset = len(b"\n".join(data.split(b"\n")[:6])) + 1
    fast = grgs._static_native(str(path), data, offset, DEGREE, DEGREE)
    assert fast is not None
    assert [number for number, _ in fast[2]] == [98, 99]
    # A duplicate static line is refused with its line through both readings.
    rows[20] = rows[19]
    write(path, "\n".join(rows) + "\n")
    with pytest.raises(ValueError, match=rf"^{path}:21: duplicate coefficient \(n, m\)"):
        grgs._load(path, None, 2004.5, False, native=native)


@pytest.mark.parametrize("kind", ["shm", "grgs"])
def test_both_readings_agree_on_mutated_files(tmp_path, kind):
    """Random byte edits of a small file with time-variable lines: the native reading (in place,
    falling back to Python's for what it refuses) and the Python one accept the same files with
    the same coefficients, and refuse the others with the same message."""
    C, S, sC, sS = coefficients(4)
    keywords = {
        "shm": {"drifts": [(2, 0, 1.2e-11, 0.0, "19970101"), (3, 1, -4e-12, 2.5e-12, "20000101")]},
        "grgs": {"terms": [(2, 0, "DOT", 1.1e-11, 0.0), (3, 1, "C1A", 3e-11, -2e-11)]},
    }[kind]
    source = FORMATS[kind][1](C, S, sC, sS, degree=4, **keywords).encode("ascii")
    start = len(b"\n".join(source.split(b"\n")[: 4 if kind == "shm" else 6])) + 1
    alphabet = b"0123456789 .+-ED\n\t\rynGRCOEFDOTA"
    rng = np.random.default_rng(29)
    outcomes = readings_of_random_edits(
        tmp_path, source, start, alphabet, rng, trials=300, edits=3,
        suffix="", load=lambda path, native: load_with(kind, path, native, epoch=2010.0),
    )  # fmt: skip
    assert min(outcomes.values()) > 30, outcomes  # both kinds of outcome were exercised


def test_shm_drift_records_at_an_epoch(tmp_path):
    C, S, sC, sS = coefficients()
    drifts = [(2, 0, 1.2e-11, 0.0, "19970101"), (3, 1, -4.0e-12, 2.5e-12, "20000101.1200")]
    path = write(tmp_path / "drift.shm", shm_text(C, S, sC, sS, drifts=drifts))
    epoch = datetime(2010, 7, 1, 6)
    model = ph.load_model(path, epoch=epoch)
    for n, m, dC, dS, t_ref in drifts:
        ref = datetime.strptime(t_ref, "%Y%m%d.%H%M" if "." in t_ref else "%Y%m%d")
        years = (epoch - ref) / timedelta(days=365.25)
        assert model.C[n, m] == C[n, m] + dC * years
        assert model.S[n, m] == S[n, m] + dS * years
    assert model.epoch == epoch and model.C[4, 2] == C[4, 2]
    with pytest.raises(ValueError, match=rf"{path}:\d+: a GRDOTA drift record: load_shm\(\.\.\., "
                       r"epoch=\.\.\.\) evaluates the model at an epoch"):  # fmt: skip
        ph.load_model(path)
    static = write(tmp_path / "static.shm", shm_text(C, S, sC, sS))
    assert ph.load_shm(static, epoch=epoch).epoch is None


@pytest.mark.parametrize(
    "epoch, sumatra", [(datetime(2004, 6, 1), 1.0), (datetime(2010, 3, 15, 12), 0.0)]
)
def test_grgs_time_variable_terms_at_an_epoch(tmp_path, epoch, sumatra):
    C, S, sC, sS = coefficients()
    terms = [
        (2, 0, "DOT", 1.1e-11, 0.0),
        (2, 1, "C1A", 3.0e-11, -2.0e-11),
        (2, 1, "S1A", 1.5e-11, 4.0e-11),
        (3, 2, "C2A", -7.0e-12, 5.0e-12),
        (3, 2, "S2A", 6.0e-12, -8.0e-12),
        (4, 4, "SUM", 9.0e-12, -9.0e-12),
    ]
    path = write(tmp_path / "tv.txt", grgs_text(C, S, sC, sS, terms=terms))
    model = ph.load_model(path, epoch=epoch)
    C, S = as_written(C), as_written(S)
    dt = (epoch - datetime(2005, 1, 1)) / timedelta(days=365.25)
    w = 2.0 * math.pi * dt
    expected_C, expected_S = C.copy(), S.copy()
    factors = {
        "DOT": dt, "C1A": math.cos(w), "S1A": math.sin(w), "C2A": math.cos(2 * w),
        "S2A": math.sin(2 * w), "SUM": sumatra,
    }  # fmt: skip
    for n, m, key, dC, dS in terms:  # the file's order: DOT, then the annual terms, ...
        expected_C[n, m] = expected_C[n, m] + dC * factors[key]
        expected_S[n, m] = expected_S[n, m] + dS * factors[key]
    np.testing.assert_allclose(model.C, expected_C, rtol=0, atol=1e-25)
    np.testing.assert_allclose(model.S, expected_S, rtol=0, atol=1e-25)
    assert model.C[2, 0] != C[2, 0] and model.epoch == epoch
    with pytest.raises(ValueError, match=rf"{path}:{8 + 90}: a time-variable term \(DOT\): "
                       r"load_grgs\(\.\.\., epoch=\.\.\.\)"):  # fmt: skip
        ph.load_model(path)


def test_egm_without_gm_and_radius_says_what_to_pass(tmp_path):
    path = write(tmp_path / "EGM2008_to2190_TideFree", egm_text(*coefficients()))
    message = (
        f"{path}: the file states no GM and no reference radius: pass both, gm= (m^3/s^2) and"
        " radius= (m); EGM96 and EGM2008, for example, were published with gm=3.986004415e+14"
        " and radius=6378136.3"
    )
    for keywords in ({}, {"gm": GM}, {"radius": RADIUS}):
        with pytest.raises(ValueError) as refused:
            ph.load_model(path, **keywords)
        assert str(refused.value) == message
    with pytest.raises(ValueError, match=r"gm=-1.0 is not a positive finite number"):
        ph.load_egm(path, gm=-1.0, radius=RADIUS)


def lines_of(kind):
    return FORMATS[kind][1](*coefficients(4), degree=4).splitlines()


def replaced(kind, index, new):
    rows = lines_of(kind)
    rows[index] = new
    return "\n".join(rows) + "\n"


def without(kind, index):
    rows = lines_of(kind)
    del rows[index]
    return "\n".join(rows) + "\n"


# (format, the file's text, line, reason): each reader refuses with "<path>:<line>: <reason>".
REFUSALS = [
    (
        "egm",
        replaced("egm", 3, "   9   0 1.0D-06 0.0D+00 0.0 0.0"),
        4,
        r"\(n, m\) = \(9, 0\) is out of range: 0 <= m <= n <= 4 \(the degree of the file's last",
    ),
    (
        "egm",
        replaced("egm", 3, "   3   0 1.0D-06 0.0D+00"),
        4,
        r"a coefficient line holds n m C S \[sigma_C sigma_S\], found 4 values where the first data"
        r" line \(line 1\) holds 6",
    ),
    ("egm", without("egm", 5), 11, r"\(n, m\) = \(3, 2\) has no coefficient line"),
    ("egm", replaced("egm", 3, "   3   0 1.0Q-06 0.0 0.0 0.0"), 4, r'"1.0Q-06" is not a finite'),
    (
        "shtools",
        replaced("shtools", 5, "1, 1, 0.0, 0.0, 0.0"),
        6,
        r"a coefficient line holds l, m, C, S \[, sigma_C, sigma_S\], found 5 values",
    ),
    (
        "shtools",
        replaced("shtools", 8, "2, 2, 1e-6, 0.0, 0.0, 0.0"),
        9,
        r"duplicate coefficient \(n, m\) = \(2, 2\), first on line 8",
    ),
    ("shtools", "# nothing\n", 1, r"the file holds no coefficient line"),
    (
        "pgda",
        replaced("pgda", 2, "-1738.0, 4902.8, 0.0, 4, 4"),
        3,
        r'reference radius "-1738.0" is not a positive finite number',
    ),
    (
        "pgda",
        replaced("pgda", 2, "1738.0"),
        3,
        r"a header line starts with the reference radius and GM: found 1 value",
    ),
    ("shm", without("shm", 2), 3, r"the header has no EARTH record"),
    (
        "shm",
        replaced("shm", 3, "SHM     4    4 1.00 unnormalized exclusive permanent tide"),
        4,
        r'the SHM record "SHM .*" does not say "fully normalized"',
    ),
    (
        "shm",
        replaced("shm", 8, "GRCOEF    2    1 1.0D-06 0.0D+00"),
        9,
        r"a GRCOEF record holds key n m C S sigma_C sigma_S, 7 words, found 5",
    ),
    (
        "shm",
        replaced("shm", 8, "CALSDV    2    1 1.0D-12 1.0D-12"),
        9,
        r'unknown record "CALSDV" among the coefficients',
    ),
    (
        "shm",
        replaced("shm", 8, "GRCOEF    5    1 1.0D-06 0.0 0.0 0.0"),
        9,
        r"\(n, m\) = \(5, 1\) is out of range: 0 <= m <= n <= 4, m <= 4",
    ),
    ("shm", without("shm", 8), 18, r"\(n, m\) = \(2, 1\) has no coefficient record"),
    ("grgs", replaced("grgs", 2, "not numbers"), 3, r"line 3 of a GRGS header holds"),
    ("grgs", replaced("grgs", 4, " " * 17 + "  x"), 5, r'the maximum degree "x" is not'),
    ("grgs", replaced("grgs", 9, "  2  1XYZ" + " " * 60), 10, r'unknown key "XYZ" in columns 7-9'),
    (
        "grgs",
        replaced("grgs", 9, lines_of("grgs")[9][:40]),
        10,
        r"the line ends at column 40, before the end of S \(column 51\)",
    ),
    (
        "grgs",
        replaced("grgs", 9, lines_of("grgs")[9][:60]),
        10,
        r"the line ends at column 60, inside the sigmas",
    ),
    (
        "grgs",
        replaced("grgs", 9, lines_of("grgs")[8]),
        10,
        r"duplicate coefficient \(n, m\) = \(1, 1\), first on line 9",
    ),
]


READERS = {
    "egm": lambda path: ph.load_egm(path, gm=GM, radius=RADIUS),
    "shtools": lambda path: ph.load_shtools(path, gm=GM, radius=RADIUS),
    "pgda": ph.load_shtools,
    "shm": ph.load_shm,
    "grgs": ph.load_grgs,
}


@pytest.mark.parametrize(
    "kind, text, line, reason", REFUSALS, ids=[f"{case[0]}-line{case[2]}" for case in REFUSALS]
)
def test_refusals_name_the_file_and_line(tmp_path, kind, text, line, reason):
    path = write(tmp_path / FORMATS[kind][0], text)
    with pytest.raises(ValueError, match=rf"^{path}:{line}: {reason}"):
        READERS[kind](path)


@pytest.mark.parametrize("kind", ["egm", "shtools", "shm"])
def test_a_file_cut_in_its_last_number_is_refused(tmp_path, kind):
    name, writer, keywords = FORMATS[kind]
    text = writer(*coefficients(4), degree=4).rstrip("\n")
    if kind == "shm":
        text = text[: text.rindex(" nnnn") if "GRDOTA" in text else text.rindex(" ynnn")]
    write(tmp_path / name, text)
    ph.load_model(tmp_path / name, **keywords)  # complete, only the line end missing
    write(tmp_path / name, text[:-1])  # "...E-07" cut to "...E-0"
    with pytest.raises(ValueError, match=r"the file ends in a cut number"):
        ph.load_model(tmp_path / name, **keywords)


def test_load_model_chooses_by_suffix_then_content(tmp_path):
    C, S, sC, sS = coefficients(6)
    texts = {
        "egm": egm_text(C, S, sC, sS, 6),
        "shtools": shtools_text(C, S, sC, sS, 6),
        "pgda": shtools_text(C, S, sC, sS, 6, header=[*MOON_KM, "0.0", "6", "6"]),
        "shm": shm_text(C, S, sC, sS, 6),
        "grgs": grgs_text(C, S, sC, sS, 6),
    }
    # A SHADR header record (8 values) and no comments: SHADR's form under PGDA's suffix.
    shadr = "".join(
        line + "\n"
        for line in texts["pgda"].replace("0.0, 6, 6", "0.0, 6, 6, 1, 0.0, 0.0").splitlines()
        if not line.startswith("#")
    )
    # PGDA's header as white-space separated words (8 of them), the lines likewise.
    pgda_spaces = shtools_text(
        C, S, sC, sS, 6, header=[*MOON_KM, "0.0", "6", "6", "1", "0.0", "0.0"], commas=False
    )
    spaces = shtools_text(C, S, sC, sS, 6, header=["6378136.3", "3.986004415e14"], commas=False)
    cases = [  # (file name, text, keywords, the GravityModel's gm)
        ("a.dat", texts["egm"], {"gm": 1.0, "radius": 2.0}, 1.0),
        ("b.sh", texts["egm"], {"gm": 1.0, "radius": 2.0}, 1.0),  # the suffix decides
        ("c.txt", texts["shtools"], {"gm": 1.0, "radius": 2.0}, 1.0),
        ("d.sha", texts["pgda"], {}, 4902800122445.3001),
        ("e.SHA", shadr, {}, 4902800122445.3001),
        ("f.txt", spaces, {}, GM),
        ("g", texts["shm"], {}, GM),
        ("h.dat", texts["grgs"], {}, GM),
        ("i.sha", pgda_spaces, {}, 4902800122445.3001),
    ]
    for name, text, keywords, gm in cases:
        model = ph.load_model(write(tmp_path / name, text), **keywords)
        expected = as_written(C) if name == "h.dat" else C  # GRGS writes 15 digits
        np.testing.assert_array_equal(model.C[2:], expected[2:], err_msg=name)
        assert model.gm == gm, name
    # A .sha of SHADR's header record goes to the SHADR reader (its header names the state).
    assert "normalization_state" in ph.load_model(tmp_path / "e.SHA").header


def test_a_file_of_no_known_format_gets_one_message(tmp_path):
    path = write(tmp_path / "notes.txt", "a gravity model?\nno: a note\n")
    with pytest.raises(ValueError) as refused:
        ph.load_model(path)
    assert str(refused.value) == (
        f"{path}: not a gravity model of a known format; tried ICGEM .gfc: no end_of_head line;"
        " PDS SHADR: its first line is not a header record of 8 comma-separated numbers;"
        " GFZ SHM: no EARTH and SHM records; GRGS/GINS: line 3 does not hold 4 numbers, or line"
        " 7 is no line of n, m and C in columns; SHTOOLS/PGDA: no header line of numbers before"
        " lines l, m, C, S, and no comma-separated lines; NGA EGM: its first line is not n m C S"
        " [sigma_C sigma_S]"
    )
    # A .sha file is one of two formats: only those are named.
    path = write(tmp_path / "notes.sha", "a gravity model?\n")
    with pytest.raises(ValueError, match=r"tried PDS SHADR: .*; SHTOOLS/PGDA: [^;]*$"):
        ph.load_model(path)


def test_load_model_refuses_what_a_format_does_not_take(tmp_path):
    C, S, sC, sS = coefficients(4)
    path = write(tmp_path / "model.shm", shm_text(C, S, sC, sS, 4))
    with pytest.raises(ValueError) as refused:
        ph.load_model(path, gm=GM, radius=RADIUS)
    assert str(refused.value) == (
        f"{path}: gm= and radius= are for the formats that do not state them (NGA EGM, SHTOOLS"
        " without a header); this file is GFZ SHM, which states them"
    )
    # An archive of two files, or a damaged one, goes to a reader, whose message names the fault.
    archive = tmp_path / "two.zip"
    with zipfile.ZipFile(archive, "w") as both:
        both.writestr("a.shm", "x")
        both.writestr("b.shm", "y")
    with pytest.raises(ValueError, match=r"a \.zip archive must hold exactly one \.gfc file"):
        ph.load_model(archive)
    damaged = tmp_path / "model.dat"
    damaged.write_bytes(gzip.compress(shm_text(C, S, sC, sS, 4).encode())[:-12])
    with pytest.raises(OSError, match=rf"^{damaged}: cannot be decompressed"):
        ph.load_model(damaged)


def test_pyshtools_npy_files(tmp_path):
    C, S, _, _ = coefficients()
    np.save(tmp_path / "field.npy", np.array([C, S]))
    model = ph.load_model(tmp_path / "field.npy", 8, gm=GM, radius=RADIUS)
    np.testing.assert_array_equal(model.C, C[:9, :9])
    assert model.modelname == "field" and model.max_degree == 8
    with pytest.raises(ValueError, match=r"no GM and no reference radius"):
        ph.load_model(tmp_path / "field.npy")
    np.save(tmp_path / "flat.npy", C)
    with pytest.raises(ValueError, match=r"holds an array of shape \(2, L \+ 1, L \+ 1\), this one"
                       r" has shape \(13, 13\)"):  # fmt: skip
        ph.load_model(tmp_path / "flat.npy", gm=GM, radius=RADIUS)


# Peers ----------------------------------------------------------------------------------------

POINTS = np.array([[7.0e6, 0.0, 1.0e6], [-2.0e6, 6.1e6, -3.3e6], [1.2e6, -1.5e6, 6.9e6]])


def central(gm, points):
    """-gm r/|r|^3 at each point, m/s^2."""
    return -gm * points / np.linalg.norm(points, axis=1)[:, None] ** 3


@pytest.fixture(scope="module")
def orekit():
    orekit_jpype = pytest.importorskip("orekit_jpype")
    orekit_jpype.initVM()
    return orekit_jpype


def orekit_provider(folder, kind, path):
    """Orekit's normalized provider of the file `path` in `folder` read by its reader of `kind`,
    with the leap seconds of ERFA (as a USNO tai-utc.dat) for its UTC dates."""
    import erfa
    from java.io import File
    from org.orekit.data import DataContext, DirectoryCrawler
    from org.orekit.forces.gravity.potential import (
        EGMFormatReader,
        GravityFieldFactory,
        GRGSFormatReader,
        ICGEMFormatReader,
        SHMFormatReader,
    )

    months = "JAN FEB MAR APR MAY JUN JUL AUG SEP OCT NOV DEC".split()
    leaps = [
        f" {int(year):4d} {months[int(month) - 1]:>3s}  1 =JD"
        f" {sum(erfa.cal2jd(int(year), int(month), 1)):9.1f}  TAI-UTC= {offset:10.7f} S"
        " + (MJD - 41317.) X 0.0      S"
        for year, month, offset in erfa.leap_seconds.get()
        if year >= 1972
    ]
    (folder / "tai-utc.dat").write_text("\n".join(leaps) + "\n")
    readers = {
        "egm": EGMFormatReader, "shm": SHMFormatReader, "grgs": GRGSFormatReader,
        "icgem": ICGEMFormatReader,
    }  # fmt: skip
    manager = DataContext.getDefault().getDataProvidersManager()
    manager.clearProviders()
    manager.clearLoadedDataNames()
    manager.addProvider(DirectoryCrawler(File(str(folder))))
    GravityFieldFactory.clearPotentialCoefficientsReaders()
    GravityFieldFactory.addPotentialCoefficientsReader(
        readers[kind](path.name.replace(".", "\\."), False)
    )
    return GravityFieldFactory.getNormalizedProvider(DEGREE, DEGREE)


def orekit_coefficients(provider, date):
    """C and S of Orekit's provider at `date`, zero above the diagonal."""
    harmonics = provider.onDate(date)
    return tuple(
        np.array(
            [[get(n, m) if m <= n else 0.0 for m in range(DEGREE + 1)] for n in range(DEGREE + 1)]
        )  # fmt: skip
        for get in (harmonics.getNormalizedCnm, harmonics.getNormalizedSnm)
    )


def orekit_relative_error(provider, date, model):
    """The largest relative difference of the accelerations at POINTS (m/s^2, the central term
    included) of Orekit's Holmes-Featherstone model of `provider` at `date` and of Gravity."""
    from org.hipparchus.geometry.euclidean.threed import Vector3D
    from org.orekit.forces.gravity import HolmesFeatherstoneAttractionModel
    from org.orekit.frames import FramesFactory

    attraction = HolmesFeatherstoneAttractionModel(FramesFactory.getGCRF(), provider)
    theirs = np.array([
        list(attraction.gradient(date, Vector3D(*map(float, x)), provider.getMu()))
        for x in POINTS
    ]) + central(model.gm, POINTS)  # fmt: skip
    gravity = ph.Gravity(model, DEGREE)
    ours = np.array([gravity.acceleration(x) for x in POINTS])
    return float((np.linalg.norm(ours - theirs, axis=1) / np.linalg.norm(theirs, axis=1)).max())


@pytest.mark.parametrize("kind", ["egm", "shm", "grgs", "icgem"])
def test_coefficients_and_accelerations_against_orekit(tmp_path, orekit, kind):
    from org.orekit.time import AbsoluteDate

    C, S, sC, sS = coefficients()
    folder = tmp_path / kind
    folder.mkdir()
    if kind == "icgem":
        path = write(folder / "test.gfc", ICGEM_HEADER + "".join(
            f"gfc {n} {m} {e17(C[n, m])} {e17(S[n, m])}\n"
            for n in range(DEGREE + 1) for m in range(n + 1)
        ))  # fmt: skip
    else:
        name, writer, _ = FORMATS[kind]
        path = write(folder / name, writer(C, S, sC, sS))
    provider = orekit_provider(folder, kind, path)
    date = AbsoluteDate.J2000_EPOCH
    theirs_C, theirs_S = orekit_coefficients(provider, date)
    model = ph.load_model(path, gm=GM, radius=RADIUS) if kind == "egm" else ph.load_model(path)
    assert provider.getMu() == model.gm and provider.getAe() == model.radius
    np.testing.assert_array_equal(theirs_C[2:], model.C[2:])
    np.testing.assert_array_equal(theirs_S[2:], model.S[2:])
    error = orekit_relative_error(provider, date, model)
    print(f"{kind}: coefficients equal Orekit's; acceleration relative {error:.2e}")
    assert error < 1e-14


#: Time-variable terms of each format that Orekit reads (one reference time in an SHM file;
#: GRGS' DOT lines: Orekit's reader refuses the periodic C1A/S1A/C2A/S2A lines), and how much
#: later Orekit's date is taken: it reads GRGS' reference year 2005.00 as 2005-01-01 12:00,
#: where this reader reads 00:00, so its evaluation 12 h later has the same time since.
TIME_VARIABLE = {
    "shm": ({"drifts": [(2, 0, 1.2e-11, 0.0, "20000101.1200"),
                        (3, 1, -4.0e-12, 2.5e-12, "20000101.1200"),
                        (7, 5, 3.0e-12, -1.5e-12, "20000101.1200")]}, timedelta(0)),
    "grgs": ({"terms": [(2, 0, "DOT", 1.1e-11, 0.0), (5, 0, "DOT", -2.0e-12, 0.0),
                        (6, 3, "DOT", 4.0e-12, -3.0e-12)]}, timedelta(hours=12)),
}  # fmt: skip


@pytest.mark.parametrize("epoch", [datetime(1990, 3, 1, 12), datetime(2010, 7, 1, 6)])
@pytest.mark.parametrize("kind", list(TIME_VARIABLE))
def test_time_variable_terms_against_orekit(tmp_path, orekit, kind, epoch):
    from org.orekit.time import AbsoluteDate, TimeScalesFactory

    C, S, sC, sS = coefficients()
    name, writer, _ = FORMATS[kind]
    keywords, later = TIME_VARIABLE[kind]
    path = write(tmp_path / name, writer(C, S, sC, sS, **keywords))
    provider = orekit_provider(tmp_path, kind, path)
    theirs = epoch + later
    date = AbsoluteDate(theirs.year, theirs.month, theirs.day, theirs.hour, theirs.minute, 0.0,
                        TimeScalesFactory.getUTC())  # fmt: skip
    theirs_C, theirs_S = orekit_coefficients(provider, date)
    model = ph.load_model(path, epoch=epoch)
    static = ph.load_model(write(tmp_path / f"static-{name}", writer(C, S, sC, sS)))
    terms = next(iter(keywords.values()))
    changed = (model.C != static.C) | (model.S != static.S)
    assert {tuple(nm) for nm in np.argwhere(changed).tolist()} == {(t[0], t[1]) for t in terms}
    # Orekit reads the reference times in TT, this reader in UTC: about a minute apart, which
    # a rate moves a coefficient by rate * 2e-6 years. Five minutes bound it.
    for n, m, *values in terms:
        rates = [v for v in values if isinstance(v, float)]
        bound = max(map(abs, rates)) * 1e-5
        assert abs(theirs_C[n, m] - model.C[n, m]) <= bound, (n, m)
        assert abs(theirs_S[n, m] - model.S[n, m]) <= bound, (n, m)
    unchanged = ~changed
    np.testing.assert_array_equal(theirs_C[2:][unchanged[2:]], model.C[2:][unchanged[2:]])
    np.testing.assert_array_equal(theirs_S[2:][unchanged[2:]], model.S[2:][unchanged[2:]])
    coefficient = max(np.abs(theirs_C - model.C).max(), np.abs(theirs_S - model.S).max())
    term = max(np.abs(model.C - static.C).max(), np.abs(model.S - static.S).max())
    error = orekit_relative_error(provider, date, model)
    print(f"{kind} at {epoch}: coefficients within {coefficient:.1e} of Orekit's (terms up to"
          f" {term:.1e}); acceleration relative {error:.2e}")  # fmt: skip
    assert error < 1e-14


ICGEM_HEADER = f"""\
product_type gravity_field
modelname test
earth_gravity_constant {GM!r}
radius {RADIUS!r}
max_degree {DEGREE}
norm fully_normalized
errors no
end_of_head
"""


@pytest.mark.parametrize("kind", ["shtools", "pgda"])
def test_coefficients_and_accelerations_against_pyshtools(tmp_path, kind):
    pysh = pytest.importorskip("pyshtools")
    from pyshtools.gravmag import MakeGravGridPoint

    name, writer, keywords = FORMATS[kind]
    C, S, sC, sS = coefficients()
    path = write(tmp_path / name, writer(C, S, sC, sS))
    if kind == "pgda":
        theirs = pysh.SHGravCoeffs.from_file(
            str(path), format="shtools", header=True, r0_index=0, gm_index=1,
            header_units="km", errors=True,
        )  # fmt: skip
    else:
        theirs = pysh.SHGravCoeffs.from_file(
            str(path), format="shtools", header=False, r0_index=None, gm_index=None, gm=GM,
            r0=RADIUS, errors=True,
        )  # fmt: skip
    model = ph.load_model(path, **keywords)
    np.testing.assert_array_equal(theirs.coeffs[0], model.C)
    np.testing.assert_array_equal(theirs.coeffs[1], model.S)
    assert theirs.gm == model.gm and theirs.r0 == model.radius
    cilm = np.array(theirs.coeffs, order="F")
    cilm[0, 0, 0] = 0.0  # the central term
    points = POINTS * (model.radius / RADIUS)  # the Moon's points at the same scaled radii
    gravity = ph.Gravity(model, DEGREE)
    ours = np.array([gravity.acceleration(x) for x in points])
    errors = []
    for x, a, c in zip(points, ours, central(model.gm, points), strict=True):
        r = float(np.linalg.norm(x))
        lat, lon = math.degrees(math.asin(x[2] / r)), math.degrees(math.atan2(x[1], x[0]))
        g = np.asarray(MakeGravGridPoint(cilm, theirs.gm, theirs.r0, r, lat, lon, lmax=DEGREE))
        theta, phi = math.radians(90.0 - lat), math.radians(lon)
        e_r = np.array([math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi),
                        math.cos(theta)])  # fmt: skip
        e_t = np.array([math.cos(theta) * math.cos(phi), math.cos(theta) * math.sin(phi),
                        -math.sin(theta)])  # fmt: skip
        e_p = np.array([-math.sin(phi), math.cos(phi), 0.0])
        peer = g[0] * e_r + g[1] * e_t + g[2] * e_p + c
        errors.append(np.linalg.norm(peer - a) / np.linalg.norm(peer))
    print(f"{kind}: coefficients equal pyshtools'; acceleration relative {max(errors):.2e}")
    assert max(errors) < 1e-14
