"""The host's class under misuse: pickling, copies, objects made by __new__ without a constructor,
wrong self, subclasses. Each case runs in a fresh interpreter, so that a crash shows as the
interpreter's exit status instead of taking the test run down; the case must exit cleanly and
raise exactly the exception named (or none)."""

from __future__ import annotations

import json
import pickle
import subprocess
import sys

import pytest
from conftest import child_environment

UNPICKLABLE = "VectorFunction objects cannot be pickled"
EMPTY = "VectorFunction object holds no function: it was made by __new__ without a constructor"
NO_CONSTRUCTOR = "asset_asrl.VectorFunctions.VectorFunction: No constructor defined!"

PRELUDE = """
import copy, json, pickle, sys
import numpy as np
import asset_asrl
from asset_asrl.Solvers import kkt_pass
from asset_asrl.VectorFunctions import VectorFunction
from pelorin_harmonics_native import acceleration_function

C = np.zeros((4, 4)); C[2, 0] = 1.0; C[3, 1] = 0.5
f = acceleration_function(C, np.zeros((4, 4)), 3, 1)
x = np.array([0.3, -0.2, 1.1])
lm = np.array([1.0, 2.0, -1.0])
X = np.tile(x, (5, 1))
empty = VectorFunction.__new__(VectorFunction)
"""

RUNNER = """
try:
    exec(compile(sys.argv[1], "<case>", "exec"))
except BaseException as error:
    outcome = [type(error).__name__, str(error)]
else:
    outcome = None
print(json.dumps(outcome))
"""


def run_case(code: str):
    run = subprocess.run(
        [sys.executable, "-c", PRELUDE + RUNNER, code],
        capture_output=True,
        text=True,
        timeout=120,
        env=child_environment(),
    )
    assert run.returncode == 0, f"exit status {run.returncode}\n{run.stderr}"
    return json.loads(run.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("target", ["f", "f.deep_copy()", "empty", "[1, f]"])
def test_pickling_is_refused_at_every_protocol(protocol, target):
    assert run_case(f"pickle.dumps({target}, {protocol})") == ["TypeError", UNPICKLABLE]


METHODS_OF_AN_EMPTY_OBJECT = [
    "empty.IRows()",
    "empty.ORows()",
    "empty.name()",
    "empty.is_linear()",
    "empty.input_domain()",
    "empty.enable_vectorization(True)",
    "empty.compute(x)",
    "empty.jacobian(x)",
    "empty.adjointgradient(x, lm)",
    "empty.adjointhessian(x, lm)",
    "empty.computeall(x, lm)",
    "empty.compute_many(X)",
    "empty.jacobian_many(X)",
    "empty.adjointhessian_many(X, X)",
    "empty.deep_copy()",
    "copy.copy(empty)",
    "copy.deepcopy(empty)",
    "kkt_pass(empty, np.ones(3), np.ones(3), np.array([[0, 1, 2]]), np.array([[0, 1, 2]]))",
    # pybind11's base class makes the same storage-only object.
    "type(f).__mro__[1].__new__(VectorFunction).compute_many(X)",
]


@pytest.mark.parametrize("call", METHODS_OF_AN_EMPTY_OBJECT)
def test_objects_made_by_new_refuse_every_method(call):
    assert run_case(call) == ["TypeError", EMPTY]


@pytest.mark.parametrize(
    ("code", "outcome"),
    [
        pytest.param("VectorFunction()", ["TypeError", NO_CONSTRUCTOR], id="constructor"),
        pytest.param("VectorFunction.__init__(f)", ["TypeError", NO_CONSTRUCTOR], id="__init__"),
        pytest.param(
            "VectorFunction.__init__(empty)", ["TypeError", NO_CONSTRUCTOR], id="__init__-empty"
        ),
        # pybind11's base class of every bound class, and a class deriving from it directly: no
        # C++ storage to allocate (copyreg's protocol-0 pickling calls the base class on f).
        pytest.param(
            "type(f).__base__()",
            [
                "TypeError",
                "pybind11_object cannot be instantiated: it derives from no bound C++ class",
            ],
            id="base-class",
        ),
        pytest.param(
            "import copyreg; copyreg._reduce_ex(f, 0)",
            [
                "TypeError",
                "pybind11_object cannot be instantiated: it derives from no bound C++ class",
            ],
            id="copyreg-protocol-0",
        ),
        pytest.param(
            "class B(type(f).__base__): pass\nB()",
            ["TypeError", "B cannot be instantiated: it derives from no bound C++ class"],
            id="base-subclass",
        ),
        # Dropping objects that never had a C++ object, and their class, is clean.
        pytest.param("del empty; import gc; gc.collect()", None, id="collect-empty"),
    ],
)
def test_construction_from_python_is_refused(code, outcome):
    assert run_case(code) == outcome


@pytest.mark.parametrize(
    ("code", "outcome"),
    [
        pytest.param(
            "class G(VectorFunction): pass\nG()",
            ["TypeError", "G: No constructor defined!"],
            id="no-init",
        ),
        pytest.param(
            "class G(VectorFunction):\n    def __init__(self): pass\nG()",
            [
                "TypeError",
                "asset_asrl.VectorFunctions.VectorFunction.__init__() must be called when "
                "overriding __init__",
            ],
            id="init-without-base",
        ),
        pytest.param(
            "class G(VectorFunction):\n    def __init__(self): super().__init__()\nG()",
            ["TypeError", "G: No constructor defined!"],
            id="init-calling-base",
        ),
        pytest.param(
            "class G(VectorFunction): pass\nG.__new__(G).jacobian(x)",
            ["TypeError", EMPTY],
            id="new-then-method",
        ),
        pytest.param(
            "class G(VectorFunction): pass\npickle.dumps(G.__new__(G), 1)",
            ["TypeError", UNPICKLABLE],
            id="pickle",
        ),
        pytest.param(
            "class G(VectorFunction):\n    def __reduce__(self): return (int, (3,))\n"
            "assert pickle.loads(pickle.dumps(G.__new__(G), 0)) == 3",
            None,
            id="own-reduce",
        ),
    ],
)
def test_subclasses(code, outcome):
    assert run_case(code) == outcome


@pytest.mark.parametrize(
    "code",
    [
        "VectorFunction.name(3)",
        "VectorFunction.compute(None, x)",
        "VectorFunction.compute_many(np.ones((4, 3)), X)",
        "kkt_pass(3, np.ones(3), np.ones(3), np.array([[0, 1, 2]]), np.array([[0, 1, 2]]))",
    ],
    ids=["name", "compute", "compute_many", "kkt_pass"],
)
def test_another_object_as_the_function(code):
    kind, text = run_case(code)
    assert kind == "TypeError"
    assert "(): incompatible function arguments." in text


@pytest.mark.parametrize(
    "code",
    [
        pytest.param(
            # A plain copy shares the model: the vectorization flag set through one is seen
            # through the other, and the values are the same.
            "g = copy.copy(f)\n"
            "assert type(g) is VectorFunction and g is not f\n"
            "assert g.name() == 'pelorin::Harmonics'\n"
            "assert (g.compute_many(X) == f.compute_many(X)).all()\n",
            id="copy",
        ),
        pytest.param(
            "g = copy.deepcopy(f)\n"
            "assert type(g) is VectorFunction and g is not f\n"
            "assert (g.jacobian_many(X) == f.jacobian_many(X)).all()\n"
            "del f\n"
            "assert g.compute(x).shape == (3,)\n",
            id="deepcopy",
        ),
        pytest.param(
            "a, b = copy.deepcopy([f, f])\nassert a is b and a is not f\n", id="deepcopy-memo"
        ),
    ],
)
def test_copies(code):
    assert run_case(code) is None
