"""Type information as tools see it: the native module's stub package found by mypy in strict
mode for a user's script, and its protocol naming every method of the stand-in host's class; the
companion package itself clean under mypy in strict mode, its extensions' stubs installed beside
them and naming what the extensions define."""

from __future__ import annotations

import ast
import importlib.util
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from asset_asrl.VectorFunctions import VectorFunction

import pelorin_harmonics
from pelorin_harmonics import _gfc, _gravity

REPO = Path(__file__).resolve().parents[2]

USER_SCRIPT = """\
import numpy as np
from numpy.typing import NDArray

import pelorin_harmonics as ph
from pelorin_harmonics_native import VectorFunction, acceleration_function, asset_version

f: VectorFunction = acceleration_function(np.eye(3), np.eye(3), 2, 2)
name: str = f.name()
sizes: tuple[int, int] = (f.IRows(), f.ORows())
a: NDArray[np.float64] = f.compute(np.array([1.0, 0.0, 0.0]))
fx, J, g, H = f.computeall(np.array([1.0, 0.0, 0.0]), np.ones(3))
many: NDArray[np.float64] = f.jacobian_many(np.ones((4, 3)))
copy: VectorFunction = f.deep_copy()
version: str = asset_version

model: ph.GravityModel = ph.load_model("JGM3", max_degree=8)
gravity = ph.Gravity(model, 8)
acceleration: NDArray[np.float64] = gravity.acceleration([7.0e6, 0.0, 1.0e6])
field: VectorFunction = ph.field(model, 8)
print(name, sizes, a, fx, J, g, H, many, copy, version, acceleration, field)
"""

# Each line is one fault that the stub must make mypy see.
FAULTY_SCRIPT = """\
import numpy as np
from pelorin_harmonics_native import acceleration_function

f = acceleration_function(np.eye(3), np.eye(3), 2, 2)
rows: str = f.IRows()
f.jacobain(np.zeros(3))
f.compute()
acceleration_function(np.eye(3), np.eye(3), 2.5, 2)
"""


def mypy_strict(cwd: Path, cache: Path, *args: str) -> subprocess.CompletedProcess[str]:
    """mypy --strict on `args` from `cwd`, its cache in `cache`."""
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--cache-dir", str(cache)]
        + list(args),
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=300,
        # mypy only reads the stubs and never imports the modules: it runs without the sanitizer
        # runtime that `make asan` preloads into the tests (under it, mypy alone takes minutes).
        env={k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")},
    )


def test_mypy_strict_sees_the_stub_package(tmp_path):
    # Installed as a stub package beside the extension, never a lone top-level .pyi.
    stubs = Path(importlib.util.find_spec("pelorin_harmonics_native").origin).parent
    assert (stubs / "pelorin_harmonics_native-stubs" / "__init__.pyi").is_file()
    assert not (stubs / "pelorin_harmonics_native.pyi").exists()

    (tmp_path / "user.py").write_text(USER_SCRIPT)
    (tmp_path / "faulty.py").write_text(FAULTY_SCRIPT)
    run = mypy_strict(tmp_path, tmp_path / "cache", "user.py", "faulty.py")
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    assert not [e for e in errors if e.startswith("user.py")], run.stdout
    faulty_lines = sorted({int(e.split(":")[1]) for e in errors if e.startswith("faulty.py")})
    assert faulty_lines == [5, 6, 7, 8], run.stdout
    assert 'has no attribute "jacobain"' in run.stdout
    assert "import-untyped" not in run.stdout and "import-not-found" not in run.stdout


def test_protocol_names_every_method_of_the_stand_in_class():
    stub = Path(importlib.util.find_spec("pelorin_harmonics_native").origin).parent
    tree = ast.parse((stub / "pelorin_harmonics_native-stubs" / "__init__.pyi").read_text())
    protocol = next(
        node
        for node in tree.body
        if isinstance(node, ast.ClassDef) and node.name == "VectorFunction"
    )
    stubbed = {node.name for node in protocol.body if isinstance(node, ast.FunctionDef)}
    host = {name for name in dir(VectorFunction) if not name.startswith("_")}
    assert stubbed == host, textwrap.shorten(
        f"stub only: {stubbed - host}, host only: {host - stubbed}", 300
    )


def test_companion_package_is_clean_under_mypy_strict(tmp_path):
    # The sources of the repository with its configuration (pyproject.toml's overrides), the
    # native modules' types from their stubs beside the sources.
    run = mypy_strict(
        REPO, tmp_path / "cache", "--config-file", "pyproject.toml", "python/pelorin_harmonics"
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Success: no issues found" in run.stdout, run.stdout


@pytest.mark.parametrize("module", [_gravity, _gfc], ids=lambda m: m.__name__)
def test_extension_stub_is_installed_and_names_what_the_extension_defines(module):
    # Installed beside the extension in the package that py.typed marks typed; a stub that
    # misses a name the extension defines (or keeps one it dropped) fails here.
    origin = Path(module.__file__)
    stub = origin.parent / (module.__name__.rsplit(".", 1)[1] + ".pyi")
    assert stub.is_file(), f"no stub {stub.name} beside {origin}"
    assert (Path(pelorin_harmonics.__file__).parent / "py.typed").is_file()

    def public(names):
        # pybind11's own hook on every class is no part of the interface.
        return {n for n in names if not n.startswith("__") and not n.startswith("_pybind11_")}

    tree = ast.parse(stub.read_text())
    stubbed = {node.name for node in tree.body if isinstance(node, ast.ClassDef | ast.FunctionDef)}
    assert stubbed == public(dir(module)), (stubbed, public(dir(module)))
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = {item.name for item in node.body if isinstance(item, ast.FunctionDef)} - {
                "__init__"
            }
            native = public(vars(getattr(module, node.name)))
            assert members == native, (node.name, members ^ native)
