"""The field's memory: C and S read where the caller's arrays lie, whatever their layout, with the
same bits as a plain copy; nothing of the caller's arrays kept; and building a field at degree
2190 peaks at its held size (no copy of the field), in the native module and in Gravity's field;
and Gravity keeps a model's read-only arrays without a copy.
"""

from __future__ import annotations

import dataclasses
import json
import os
import pickle
import subprocess
import sys
import types

import numpy as np
import pytest

asset_asrl = pytest.importorskip("asset_asrl")
import pelorin_harmonics_native as native  # noqa: E402

import pelorin_harmonics as ph  # noqa: E402
from pelorin_harmonics import _gravity  # noqa: E402

POINT = np.array([0.61, -0.42, 0.77])
LAMBDA = np.array([0.3, -1.1, 0.7])


def reference_arrays(degree: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(degree)
    size = degree + 1
    return rng.standard_normal((size, size)), rng.standard_normal((size, size))


def outputs(function) -> list[np.ndarray]:
    return list(function.computeall(POINT, LAMBDA))


def bits(values: list[np.ndarray]) -> list[bytes]:
    return [np.ascontiguousarray(v).tobytes() for v in values]


def in_a_larger_array(M: np.ndarray) -> np.ndarray:
    """M as a strided view: every other row and column of a larger array."""
    larger = np.full((2 * M.shape[0], 2 * M.shape[1]), np.nan)
    larger[::2, ::2] = M
    return larger[::2, ::2]


LAYOUTS = {
    "C-ordered float64": np.ascontiguousarray,
    "Fortran-ordered float64": np.asfortranarray,
    "strided view": in_a_larger_array,
    "negative strides": lambda M: np.flipud(np.flipud(M).copy()),
    "misaligned": lambda M: np.frombuffer(
        b"\0" + np.asfortranarray(M).tobytes(order="F"), dtype=np.float64, offset=1
    ).reshape(M.shape, order="F"),
    "big-endian": lambda M: M.astype(">f8"),
    "broadcast row": None,  # below: a matrix whose rows all repeat one row (zero stride)
    "nested lists": lambda M: M.tolist(),
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_every_layout_gives_the_bits_of_a_plain_copy(layout):
    degree = 9
    C, S = reference_arrays(degree)
    if layout == "broadcast row":
        C = np.broadcast_to(C[3], C.shape)
        S = np.broadcast_to(S[5], S.shape)
        arranged_C, arranged_S = C, S
    else:
        arranged_C, arranged_S = LAYOUTS[layout](C), LAYOUTS[layout](S)
    plain = native.acceleration_function(np.array(C, order="F"), np.array(S, order="F"), degree, 7)
    arranged = native.acceleration_function(arranged_C, arranged_S, degree, 7)
    assert bits(outputs(arranged)) == bits(outputs(plain))
    gravity_args = (degree, 7, 3.986004415e14, 6378136.3, True, 0.0)
    x = np.array([POINT * 6378136.3 * 1.1])
    assert (
        _gravity.Field(arranged_C, arranged_S, *gravity_args).jacobian(x).tobytes()
        == _gravity.Field(np.array(C), np.array(S), *gravity_args).jacobian(x).tobytes()
    )


def test_the_field_keeps_nothing_of_the_callers_arrays():
    degree = 12
    C, S = reference_arrays(degree)
    function = native.acceleration_function(C, S, degree, degree)
    field = _gravity.Field(C, S, degree, degree, 3.986004415e14, 6378136.3, True, 0.0)
    copy = function.deep_copy()
    x = np.array([POINT * 6378136.3 * 1.1])
    before, gravity_before = bits(outputs(function)), field.acceleration(x).tobytes()
    C[...] = 0.0
    S[...] = np.nan
    del C, S
    assert bits(outputs(function)) == before
    assert bits(outputs(copy)) == before
    assert field.acceleration(x).tobytes() == gravity_before


# Built in a fresh interpreter, so that nothing else runs between the reset of the peak and the
# reading of it.
MEASURE = """
import json, sys
import numpy as np
import asset_asrl, pelorin_harmonics_native as native
from pelorin_harmonics import _gravity

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

builder, order, degree = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = np.random.default_rng(degree)
C = np.array(rng.standard_normal((degree + 1, degree + 1)), order=order)
S = np.array(rng.standard_normal((degree + 1, degree + 1)), order=order)
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
if builder == "native":
    field = native.acceleration_function(C, S, degree, degree)
else:
    field = _gravity.Field(C, S, degree, degree, 3.986004415e14, 6378136.3, True, 0.0)
print(json.dumps({"peak": status("VmHWM") - before, "held": status("VmRSS") - before,
                  "inputs": C.nbytes + S.nbytes}))
"""


def peak_resets() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


@pytest.mark.skipif(not peak_resets(), reason="the peak resident size cannot be reset here")
@pytest.mark.skipif(
    "ASAN_OPTIONS" in os.environ,
    reason="the sanitizer's shadow memory and quarantine are resident memory of their own",
)
@pytest.mark.parametrize("builder", ["native", "gravity"])
@pytest.mark.parametrize("order", ["C", "F"])
def test_building_a_field_peaks_at_what_it_holds(builder, order):
    degree = 2190
    run = subprocess.run(
        [sys.executable, "-c", MEASURE, builder, order, str(degree)],
        capture_output=True,
        text=True,
        check=True,
    )
    m = json.loads(run.stdout)
    # The field holds the lower triangles of C and S and a pair of recursion factors per (n, m)
    # below the diagonal: about the inputs' size (the order groups of the highest orders add a few
    # percent at this degree; a square copy of C and S held 1.6 times the inputs). A copy of the
    # field, or of the inputs, while building would double the peak.
    assert m["held"] <= 1.15 * m["inputs"], m
    assert m["peak"] <= 1.05 * m["held"], m


def test_gravity_keeps_a_models_read_only_arrays_and_copies_writeable_ones():
    model = ph.load_model("EGM2008_120")
    gravity = ph.Gravity(model, 120)
    # What it pickles (and builds its host function from) is the model's own memory.
    state = gravity.__getstate__()
    assert np.shares_memory(state["C"], model.C) and np.shares_memory(state["S"], model.S)
    r = np.array([7.0e6, 1.0e5, 1.0e6])
    assert pickle.loads(pickle.dumps(gravity)).acceleration(r).tobytes() == (
        gravity.acceleration(r).tobytes()
    )

    # Arrays someone may write to are copied: a later write changes neither the Gravity nor what
    # it pickles.
    fields = {f.name: getattr(model, f.name) for f in dataclasses.fields(model)}
    C, S = np.array(model.C), np.array(model.S)
    writable = ph.Gravity(types.SimpleNamespace(**{**fields, "C": C, "S": S}), 120)
    assert not np.shares_memory(writable.__getstate__()["C"], C)
    before = writable.acceleration(r).tobytes()
    C[2:, :] *= 2.0
    assert pickle.loads(pickle.dumps(writable)).acceleration(r).tobytes() == before
