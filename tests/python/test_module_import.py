"""Importing pelorin_harmonics_native: its gates, each in a fresh interpreter, and the module after.

Every gate is tried in a new interpreter whose sys.path holds exactly the folders the case needs
(conftest.import_attempt): the installed extension alone, the installed stand-in host, a fake
host distribution, or a stand-in host built another way.
"""

from __future__ import annotations

import glob
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import asset_asrl
import numpy as np
import pelorin_harmonics_native
import pytest
from conftest import installed_origin

VERSION_TEXT = "pelorin-harmonics-native requires the asset_asrl 0.5.1 pip wheel"
ABI_TEXT = (
    "ASSET ABI mismatch: build with the pinned ASSET headers and matching Clang/pybind11 settings"
)
# pybind11 2.13's text for a failed cast in a build without detailed error messages (NDEBUG).
INT_CAST_TEXT = (
    "Unable to cast Python instance of type <class 'int'> to C++ type '?' (#define "
    "PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
)
SIGNATURE = (
    "acceleration_function(arg0: numpy.ndarray[numpy.float64[m, n]], "
    "arg1: numpy.ndarray[numpy.float64[m, n]], arg2: int, arg3: int) "
    "-> asset_asrl.VectorFunctions.VectorFunction\n"
)


def test_succeeds_with_the_installed_host(import_attempt, module_dir, host_site):
    outcome = import_attempt([module_dir, host_site])
    assert outcome["error"] is None
    assert outcome["asset_version"] == "0.5.1"
    assert outcome["host_class"] == "VectorFunction"


def test_host_absent_fails_with_the_metadata_error_as_cause(import_attempt, module_dir):
    outcome = import_attempt([module_dir])
    assert outcome["error"] == ["ImportError", "initialization failed"]
    assert outcome["cause"] == [
        "PackageNotFoundError",
        "No package metadata was found for asset_asrl",
    ]
    assert not outcome["host_imported"]


@pytest.mark.parametrize("version", ["0.5.0", "0.5.1.post1", "0.5.10", "0.5"])
def test_other_versions_fail_before_the_host_is_imported(
    import_attempt, module_dir, fake_host, version
):
    site = fake_host(version, "raise AssertionError('the host must not be imported')\n")
    outcome = import_attempt([module_dir, site])
    assert outcome["error"] == ["ImportError", VERSION_TEXT]
    assert outcome["cause"] is None
    assert not outcome["host_imported"]


@pytest.mark.parametrize(
    ("returned", "error"),
    [
        ('b"0.5.1"', None),
        ('bytearray(b"0.5.1")', None),
        ('b"0.5.10"', ["ImportError", VERSION_TEXT]),
        ('"0.5.1 "', ["ImportError", VERSION_TEXT]),
        ('"0.5.1\\x00"', ["ImportError", VERSION_TEXT]),
        ("501", ["ImportError", INT_CAST_TEXT]),
        ("None", ["ImportError", INT_CAST_TEXT.replace("'int'", "'NoneType'")]),
    ],
    ids=[
        "bytes",
        "bytearray",
        "bytes-other-version",
        "trailing-space",
        "trailing-NUL",
        "int",
        "None",
    ],
)
def test_version_value_of_another_type(import_attempt, module_dir, host_site, returned, error):
    prelude = f"import importlib.metadata\nimportlib.metadata.version = lambda name: {returned}\n"
    outcome = import_attempt([module_dir, host_site], prelude)
    assert outcome["error"] == error
    assert outcome["host_imported"] == (error is None)


def test_host_failing_to_import_is_the_cause(import_attempt, module_dir, fake_host):
    site = fake_host("0.5.1", "raise ImportError('the host extension is missing')\n")
    outcome = import_attempt([module_dir, site])
    assert outcome["error"] == ["ImportError", "initialization failed"]
    assert outcome["cause"] == ["ImportError", "the host extension is missing"]


def test_importlib_metadata_failing_to_import_is_the_cause(import_attempt, module_dir, tmp_path):
    # A module that fails on import, registered under the name before the attempt.
    prelude = (
        "import importlib.util, sys\n"
        "class Refusing:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'importlib.metadata':\n"
        "            raise ModuleNotFoundError('importlib.metadata refused')\n"
        "sys.modules.pop('importlib.metadata', None)\n"
        "sys.meta_path.insert(0, Refusing())\n"
    )
    outcome = import_attempt([module_dir], prelude)
    assert outcome["error"] == ["ImportError", "initialization failed"]
    assert outcome["cause"] == ["ModuleNotFoundError", "importlib.metadata refused"]


@pytest.mark.heavy
@pytest.mark.xdist_group("host_variants")
@pytest.mark.parametrize("variant", ["gxx", "layout_probe"])
def test_host_of_another_abi_imports_but_the_module_refuses(
    import_attempt, module_dir, host_variants, variant
):
    """gxx: the host's classes sit in a registry of another internals key, so the class is not
    found. layout_probe: the class is found under the same name, with another size."""
    outcome = import_attempt([module_dir, host_variants[variant]])
    assert outcome["error"] == ["ImportError", ABI_TEXT]
    assert outcome["cause"] is None
    assert outcome["host_imported"]
    assert outcome["host_class"] == "VectorFunction"


@pytest.mark.heavy
@pytest.mark.xdist_group("host_variants")
def test_host_variants_really_differ(host_variants):
    """The refusals above are for the reasons named: another internals key, another size."""
    probe = (
        "import json, sys; sys.path[:0] = {paths!r}\n"
        "import asset_asrl\n"
        "vf = asset_asrl.VectorFunctions.VectorFunction\n"
        "print(json.dumps([k for k in dir(__builtins__) if k.startswith('__pybind11_internals')]"
        " + [vf.__module__]))\n"
    )
    keys = {}
    for name in ("gxx", "layout_probe"):
        run = subprocess.run(
            [sys.executable, "-S", "-c", probe.format(paths=[str(host_variants[name])])],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert run.returncode == 0, run.stderr
        *keys[name], module = json.loads(run.stdout)
        assert module == "asset_asrl.VectorFunctions"
    assert keys["layout_probe"] == ["__pybind11_internals_v4_clang_libstdcpp_cxxabi1002__"]
    assert len(keys["gxx"]) == 1 and keys["gxx"][0].startswith("__pybind11_internals_v4_gcc_")


def other_interpreters() -> list[str]:
    """Interpreters of other lines than 3.11 found on this machine (pyenv's among them)."""
    roots = [os.environ.get("PYENV_ROOT", ""), str(Path.home() / ".pyenv")]
    found = {shutil.which(f"python3.{minor}") for minor in (10, 12, 13)}
    for root in filter(None, roots):
        found.update(glob.glob(f"{root}/versions/3.1[023]*/bin/python3"))
    interpreters = {}
    for candidate in filter(None, found):
        run = subprocess.run(
            [candidate, "-c", "import sys; print(sys.version_info[:2] != (3, 11))"],
            capture_output=True,
            text=True,
        )
        if run.returncode == 0 and run.stdout.strip() == "True":
            interpreters[os.path.realpath(candidate)] = candidate
    return sorted(interpreters.values())


# Loads the extension file directly (its name carries the 3.11 tag, so no other interpreter would
# find it by import), with lazy symbol binding: the gate runs before any function of 3.11's that
# another line may lack.
FOREIGN_LOAD = """
import importlib.machinery, importlib.util, json, os, sys
sys.setdlopenflags(os.RTLD_LAZY)
path = {path!r}
loader = importlib.machinery.ExtensionFileLoader("pelorin_harmonics_native", path)
found = importlib.util.spec_from_file_location("pelorin_harmonics_native", path, loader=loader)
try:
    importlib.util.module_from_spec(found)
    print(json.dumps([None, sys.version]))
except ImportError as error:
    print(json.dumps([str(error), sys.version]))
"""


def test_interpreter_of_another_line_is_refused():
    interpreters = other_interpreters()
    if not interpreters:
        pytest.skip("no interpreter of another line than 3.11 on this machine")
    extension = installed_origin("pelorin_harmonics_native")
    for interpreter in interpreters:
        run = subprocess.run(
            [interpreter, "-S", "-c", FOREIGN_LOAD.format(path=str(extension))],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert run.returncode == 0, (interpreter, run.stderr)
        error, version = json.loads(run.stdout)
        assert error == (
            "Python version mismatch: module was compiled for Python 3.11, but the interpreter "
            f"version is incompatible: {version}."
        ), interpreter


def test_module_after_import():
    module = pelorin_harmonics_native
    assert module.asset_version == "0.5.1"
    assert type(module.asset_version) is str
    assert module.__doc__ is None
    assert [name for name in dir(module) if not name.startswith("_")] == [
        "acceleration_function",
        "asset_version",
    ]
    assert module.acceleration_function.__doc__ == SIGNATURE
    assert type(module.acceleration_function).__name__ == "builtin_function_or_method"
    C = np.zeros((3, 3))
    function = module.acceleration_function(C, C, 2, 2)
    assert type(function) is asset_asrl.VectorFunctions.VectorFunction


def test_only_the_entry_point_is_exported():
    nm = shutil.which("nm")
    assert nm, "nm (binutils) is needed to read the extension's symbol table"
    extension = installed_origin("pelorin_harmonics_native")
    run = subprocess.run(
        [nm, "-D", "--defined-only", str(extension)], capture_output=True, text=True, check=True
    )
    symbols = [line.split()[-1] for line in run.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_pelorin_harmonics_native"]
