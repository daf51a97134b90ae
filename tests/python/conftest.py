"""Fixtures shared by the Python tests.

Import-gate fixtures: the installed extension alone in a folder of its own, the folder of the
installed stand-in host, fake host distributions, and variants of the stand-in host built from
host/python into temporary folders (never installed): one with g++ (another binding-internals
key), one with another size of GenericFunction<-1,-1>.
"""

from __future__ import annotations

import atexit
import concurrent.futures
import ctypes
import gc
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import sysconfig
from pathlib import Path

import pybind11
import pytest

REPO = Path(__file__).resolve().parents[2]
HOST_SOURCE = REPO / "host" / "python"
TOOLS = Path(sys.executable).parent  # cmake and ninja of the environment running the tests


def installed_origin(name: str) -> Path:
    """File of an installed top-level module or package, found without importing it."""
    found = importlib.util.find_spec(name)
    assert found is not None and found.origin, f"{name} is not installed in this environment"
    return Path(found.origin)


@pytest.fixture(scope="session")
def module_dir(tmp_path_factory) -> Path:
    """A folder holding only (a link to) the installed pelorin_harmonics_native extension."""
    extension = installed_origin("pelorin_harmonics_native")
    folder = tmp_path_factory.mktemp("module")
    (folder / extension.name).symlink_to(extension)
    return folder


@pytest.fixture(scope="session")
def host_site() -> Path:
    """The site folder of the installed stand-in host (asset_asrl and its metadata)."""
    return installed_origin("asset_asrl").parents[1]


def write_distribution(site: Path, version: str, init_source: str) -> Path:
    """An asset_asrl distribution of `version` in `site`, its package's __init__ `init_source`."""
    info = site / f"asset_asrl-{version}.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(
        f"Metadata-Version: 2.1\nName: asset_asrl\nVersion: {version}\n", encoding="utf-8"
    )
    package = site / "asset_asrl"
    package.mkdir(exist_ok=True)
    (package / "__init__.py").write_text(init_source, encoding="utf-8")
    return site


@pytest.fixture
def fake_host(tmp_path):
    """Makes a fake asset_asrl distribution: fake_host(version, init_source) -> its site folder."""

    def make(version: str, init_source: str = "") -> Path:
        return write_distribution(tmp_path / f"site-{version}", version, init_source)

    return make


# Test builds of the stand-in host: name -> extra CMake arguments.
HOST_VARIANTS = {
    "gxx": ["-DCMAKE_CXX_COMPILER=g++"],
    "layout_probe": ["-DCMAKE_CXX_COMPILER=clang++", "-DASSET_HOST_LAYOUT_PROBE=ON"],
}


def build_host_variant(root: Path, name: str) -> Path:
    """Builds the stand-in host with HOST_VARIANTS[name]; returns a site folder holding it."""
    build = root / f"build-{name}"
    configure = [
        str(TOOLS / "cmake"),
        "-S",
        str(HOST_SOURCE),
        "-B",
        str(build),
        "-G",
        "Ninja",
        f"-DCMAKE_MAKE_PROGRAM={TOOLS / 'ninja'}",
        "-DCMAKE_BUILD_TYPE=Release",
        f"-DPython_EXECUTABLE={sys.executable}",
        f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
        *HOST_VARIANTS[name],
    ]
    # The compilers run without a sanitizer runtime that `make asan` preloads into the tests.
    env = {k: v for k, v in os.environ.items() if k not in ("CC", "CXX", "LD_PRELOAD")}
    for command in (configure, [str(TOOLS / "cmake"), "--build", str(build)]):
        run = subprocess.run(command, capture_output=True, text=True, env=env)
        assert run.returncode == 0, f"{' '.join(command)} failed:\n{run.stdout}\n{run.stderr}"
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    site = write_distribution(root / f"site-{name}", "0.5.1", "")
    for source in (HOST_SOURCE / "asset_asrl").glob("*.py"):
        shutil.copy(source, site / "asset_asrl" / source.name)
    shutil.copy(build / f"_asset{suffix}", site / "asset_asrl" / f"_asset{suffix}")
    return site


@pytest.fixture(scope="session")
def host_variants(tmp_path_factory) -> dict[str, Path]:
    """Site folders of the stand-in host's test builds by HOST_VARIANTS name, built in parallel.
    Its tests are heavy and share one xdist group, so that one worker builds them once."""
    root = tmp_path_factory.mktemp("host-variants")
    with concurrent.futures.ThreadPoolExecutor(len(HOST_VARIANTS)) as pool:
        futures = {name: pool.submit(build_host_variant, root, name) for name in HOST_VARIANTS}
        return {name: future.result() for name, future in futures.items()}


# Runs in a fresh interpreter started with -S (no site folders): sys.path gets exactly the given
# folders in front of the standard library, then the prelude runs, then the import is attempted.
IMPORT_ATTEMPT = """
import json, sys
sys.path[:0] = {paths!r}
{prelude}
outcome = {{}}
try:
    import pelorin_harmonics_native as module
except ImportError as error:
    cause = error.__cause__
    outcome["error"] = [type(error).__name__, str(error)]
    outcome["cause"] = None if cause is None else [type(cause).__name__, str(cause)]
else:
    outcome["error"] = None
    outcome["asset_version"] = module.asset_version
outcome["host_imported"] = "asset_asrl" in sys.modules
outcome["host_class"] = (
    "asset_asrl" in sys.modules
    and hasattr(sys.modules["asset_asrl"], "VectorFunctions")
    and sys.modules["asset_asrl"].VectorFunctions.VectorFunction.__name__
)
print(json.dumps(outcome))
"""


@pytest.fixture
def import_attempt():
    """import_attempt(paths, prelude="") -> what `import pelorin_harmonics_native` did in a fresh
    interpreter whose sys.path is `paths` and the standard library: a dict with "error"
    ([type, text] or None), "cause", "asset_version", "host_imported" and "host_class"."""

    def attempt(paths: list[Path], prelude: str = "") -> dict:
        script = IMPORT_ATTEMPT.format(paths=[str(p) for p in paths], prelude=prelude)
        run = subprocess.run(
            [sys.executable, "-S", "-c", script], capture_output=True, text=True, timeout=120
        )
        assert run.returncode == 0, run.stderr
        return json.loads(run.stdout.strip().splitlines()[-1])

    return attempt


def runs_tests(config) -> bool:
    """Whether this pytest process runs tests: an xdist worker, or a run without workers."""
    return hasattr(config, "workerinput") or not getattr(config.option, "numprocesses", None)


def leak_checker():
    """LeakSanitizer's recoverable check, when this process runs under it, else None."""
    if "detect_leaks=1" not in os.environ.get("ASAN_OPTIONS", ""):
        return None
    try:
        check = ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    except AttributeError:
        return None
    check.restype = ctypes.c_int
    return check


def stop_symbolizers() -> None:
    """Ends the symbolizer that the sanitizer started for this process's report: it would
    outlive the process, holding the run's output open."""
    for entry in Path("/proc").iterdir():
        try:
            comm, stat = (entry / "comm").read_text(), (entry / "stat").read_text()
        except OSError:
            continue
        parent = int(stat.rsplit(")", 1)[1].split()[1])
        if parent == os.getpid() and comm.startswith("llvm-symbolizer"):
            os.kill(int(entry.name), signal.SIGKILL)


def check_leaks_at_exit(check) -> None:
    """LeakSanitizer's check of this test process, as it exits but before the interpreter is
    finalized: every module and every object still in use is alive, no test's frame is, so what
    it reports was leaked. A report is printed and recorded in the file PELORIN_LEAK_MARKER names
    (make asan-pytest fails on it: an xdist worker's exit status does not reach the run), or ends
    the process with status 1 when no such file is named."""
    gc.collect()
    if check():
        stop_symbolizers()
        marker = os.environ.get("PELORIN_LEAK_MARKER")
        if not marker:
            os._exit(1)
        with open(marker, "a", encoding="utf-8") as found:
            found.write(f"leaks in test process {os.getpid()}\n")


def model_of(C, S, gm, radius):
    """A fully normalized GravityModel of the coefficient arrays C and S (square, degree + 1
    rows) with the constants gm and radius, as a reader would return it."""
    from types import MappingProxyType

    import pelorin_harmonics as ph

    return ph.GravityModel(
        C=C,
        S=S,
        gm=gm,
        radius=radius,
        max_degree=C.shape[0] - 1,
        norm="fully_normalized",
        tide_system=None,
        modelname="test",
        header=MappingProxyType({}),
        header_text=(),
        path="<test>",
    )


def readings_of_random_edits(tmp_path, source, start, alphabet, rng, trials, edits, suffix, load):
    """`trials` copies of `source` (bytes), each with 1 to edits - 1 random byte edits at or
    after byte `start` (a byte replaced by one of `alphabet`, deleted, or one of it inserted),
    written to a file ending in `suffix` and read by load(path, native) with the native and with
    the Python scanner. Asserts that both readings give the same coefficients or the same
    refusal; returns how many copies were accepted and how many refused."""
    outcomes = {"accepted": 0, "refused": 0}
    for trial in range(trials):
        data = bytearray(source)
        for _ in range(rng.integers(1, edits)):
            at = int(rng.integers(start, len(data)))
            edit = rng.integers(3)
            if edit == 0:
                data[at] = alphabet[rng.integers(len(alphabet))]
            elif edit == 1:
                del data[at]
            else:
                data.insert(at, alphabet[rng.integers(len(alphabet))])
        path = tmp_path / f"m{trial}{suffix}"
        path.write_bytes(bytes(data))
        results = []
        for native in (True, False):
            try:
                model = load(path, native)
                results.append((model.C.tobytes(), model.S.tobytes(), model.missing))
            except ValueError as error:
                results.append(str(error))
        assert results[0] == results[1], bytes(data)
        outcomes["refused" if isinstance(results[0], str) else "accepted"] += 1
    return outcomes


#: An ICGEM file of a small body (gm 4.89 m^3/s^2, radius 246 m) to degree 2, for the demo.
SMALL_BODY = """\
product_type gravity_field
modelname small_body
earth_gravity_constant 4.89
radius 246.0
max_degree 2
norm fully_normalized
end_of_head
gfc 0 0 1.0 0.0
gfc 2 0 -0.0175 0.0
gfc 2 1 0.0 0.0
gfc 2 2 0.0060 -0.0011
"""


#: The shape of one point's output of each of Gravity's methods (a batch of n adds (n,) first).
GRAVITY_SHAPES = {
    "potential": (),
    "acceleration": (3,),
    "jacobian": (3, 3),
    "adjoint_gradient": (3,),
    "adjoint_hessian": (3, 3),
}


def child_environment() -> dict[str, str]:
    """The environment for a child interpreter of a test. Under `make asan` the child runs
    instrumented too, but without LeakSanitizer: the interpreter leaves objects behind at exit
    (floats of its import system, among others) that the parent's suppressions do not all name;
    leaks of this project's code are the parent's to find. Without a leak check the child also
    unwinds allocation stacks the fast way: the full unwinding serves only the suppressions."""
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0:fast_unwind_on_malloc=1"
    return env


def pytest_configure(config):
    # Under make asan-pytest, a process that runs tests checks itself for leaks as it exits
    # (check_leaks_at_exit), and the child interpreters that its tests start check themselves at
    # exit the sanitizer's own way (the PELORIN_CHILD_* options, see the Makefile); this process's
    # own options were read when it started. The xdist controller runs no tests and leaves its
    # environment alone: its workers start with the options of the test processes.
    check = leak_checker()
    if runs_tests(config):
        if check is not None:
            atexit.register(check_leaks_at_exit, check)
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS"):
            if f"PELORIN_CHILD_{name}" in os.environ:
                os.environ[name] = os.environ[f"PELORIN_CHILD_{name}"]
    elif check is not None:
        # The workers' leak check as they exit (and the symbolizer's reading of its stacks) takes
        # longer under the sanitizer than xdist waits before it kills a worker that has finished.
        from xdist import workermanage

        assert hasattr(workermanage.NodeManager, "EXIT_TIMEOUT")
        workermanage.NodeManager.EXIT_TIMEOUT = 600
    config.addinivalue_line(
        "markers",
        "heavy: tests that take long (a compiler build, a whole demo run); `make check` runs them, "
        "`make test` leaves them out (-m 'not heavy')",
    )
    config.addinivalue_line(
        "markers",
        "slow: heavy tests (long loops, large fields, RSS measurements) that `make asan` leaves "
        "out too (-m 'not slow'); every slow test is also heavy",
    )


def pytest_collection_modifyitems(config, items):
    for item in items:
        if item.get_closest_marker("slow") is not None:
            item.add_marker(pytest.mark.heavy)
