import importlib
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

import quorvel
from helpers import run_python

pytestmark = pytest.mark.smoke

DOCSTRING = "C++ Bindings for SNN Brelk Training Engine and Accelerated Scans"
BUILT_FOR = f"{sys.version_info.major}.{sys.version_info.minor}"


def test_module_docstring_and_names():
    assert quorvel.__doc__ == DOCSTRING
    assert sorted(vars(quorvel)) == sorted(
        ["__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__",
         "fast_associative_scan", "RebirthCoordinator", "DistributedLGC"]
    )


@pytest.mark.parametrize("cls", [quorvel.RebirthCoordinator, quorvel.DistributedLGC], ids=lambda c: c.__name__)
def test_classes_are_plain_pybind11_classes(cls):
    assert cls.__module__ == quorvel.__name__
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__ is None
    assert "__dict__" not in dir(cls)
    assert {name for name in vars(cls) if not name.startswith("__")} <= {
        "_pybind11_conduit_v1_", "broadcast_rebirth", "get_total_rebirths",
        "offload_state_to_ssd", "prefetch_state_from_ssd",
    }

    class Subclass(cls):
        pass

    assert issubclass(Subclass, cls)


def test_import_does_not_import_numpy():
    result = run_python(
        """
        import sys, quorvel
        assert "numpy" not in sys.modules, "numpy imported with the module"
        quorvel.RebirthCoordinator().broadcast_rebirth(1, [1])
        assert "numpy" not in sys.modules, "numpy imported by a call that takes no array"
        quorvel.fast_associative_scan([[[0.5]]], [[[1.0]]], [[0.0]])
        assert "numpy" in sys.modules
        """
    )
    assert result.returncode == 0, result.stderr


def test_reimport_and_reload_give_the_same_module():
    original = quorvel
    original.caller_attribute = 42
    try:
        del sys.modules["quorvel"]
        again = importlib.import_module("quorvel")
        assert again is original
        assert again.caller_attribute == 42
        assert again.RebirthCoordinator is original.RebirthCoordinator
        assert importlib.reload(again) is original
        assert original.caller_attribute == 42
    finally:
        sys.modules["quorvel"] = original
        del original.caller_attribute


# A loader that lets a test tamper with the fresh module object between the
# create and the exec step of multi-phase initialisation.
TAMPERING_IMPORT = """
import importlib.machinery, importlib.util, sys
PATH = importlib.util.find_spec("quorvel").origin

class TamperingLoader(importlib.machinery.ExtensionFileLoader):
    def __init__(self, tamper):
        super().__init__("quorvel", PATH)
        self.tamper = tamper

    def exec_module(self, module):
        self.tamper(module)
        super().exec_module(module)

def import_tampered(tamper):
    spec = importlib.util.spec_from_file_location("quorvel", PATH, loader=TamperingLoader(tamper))
    module = importlib.util.module_from_spec(spec)
    sys.modules["quorvel"] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules["quorvel"]
        raise
    return module

def expect_import_error(tamper):
    try:
        import_tampered(tamper)
    except ImportError as error:
        assert "quorvel" not in sys.modules
        return error
    raise AssertionError("import succeeded")
"""


def test_python_error_during_registration_becomes_import_error():
    result = run_python(
        TAMPERING_IMPORT
        + """
import types

class RefusesDocstrings(types.ModuleType):
    def __setattr__(self, name, value):
        if name == "__doc__":
            raise RuntimeError("docstrings refused")
        super().__setattr__(name, value)

def refuse_docstrings(module):
    module.__class__ = RefusesDocstrings

error = expect_import_error(refuse_docstrings)
assert str(error) == "initialization failed", str(error)
assert type(error.__cause__) is RuntimeError, repr(error.__cause__)
assert str(error.__cause__) == "docstrings refused"
assert error.__context__ is error.__cause__
assert error.__cause__.__traceback__ is not None
# Nothing was cached: the next import starts again with a new module.
import quorvel
assert quorvel.__doc__.startswith("C++ Bindings") and type(quorvel) is types.ModuleType
print("checked")
"""
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "checked"


def test_native_error_during_registration_becomes_import_error():
    result = run_python(
        TAMPERING_IMPORT
        + """
def occupy_class_name(module):
    module.RebirthCoordinator = "already here"

error = expect_import_error(occupy_class_name)
print(error)
assert error.__cause__ is None
import quorvel
assert quorvel.RebirthCoordinator().get_total_rebirths(1) == 0
"""
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        'generic_type: cannot initialize type "RebirthCoordinator": '
        "an object with that name is already defined"
    )


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None or not sys.platform.startswith("linux"):
        pytest.skip("needs binutils nm on Linux")
    listing = subprocess.run([nm, "-D", "--defined-only", quorvel.__file__], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in listing.stdout.splitlines()] == ["PyInit_quorvel"]


SHIM_SOURCE = r"""
#include <stdlib.h>
const char *Py_GetVersion(void) { return getenv("QUORVEL_TEST_FAKE_VERSION"); }
"""


@pytest.fixture(scope="module")
def version_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not sysconfig.get_config_var("Py_ENABLE_SHARED") or compiler is None:
        pytest.skip("Py_GetVersion can be interposed only with a shared libpython and a C compiler")
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(SHIM_SOURCE)
    library = folder / "libfakeversion.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(folder / "shim.c")], check=True)
    return library


@pytest.mark.parametrize(
    "version, accepted",
    [
        (f"{BUILT_FOR}.0 (main, Jan 1 2026, 00:00:00) [GCC]", True),
        (f"{BUILT_FOR}.99+", True),
        (f"{BUILT_FOR} custom", True),
        (BUILT_FOR, True),
        (f"{BUILT_FOR}0.1", False),
        (f"{sys.version_info.major}.{sys.version_info.minor - 1}.9", False),
        (f"{sys.version_info.major}.{sys.version_info.minor + 1}.0", False),
        (f"{sys.version_info.major + 1}.{sys.version_info.minor}.0", False),
        ("", False),
    ],
    ids=["release", "plus", "blank", "bare", "digit_after", "older", "newer", "next_major", "empty"],
)
def test_version_gate(version_shim, version, accepted):
    result = run_python(
        """
        import ctypes, os
        fake = ctypes.CDLL(None).Py_GetVersion
        fake.restype = ctypes.c_char_p
        if fake() != os.environ["QUORVEL_TEST_FAKE_VERSION"].encode():
            print("not interposed")
            raise SystemExit(0)
        try:
            import quorvel
        except ImportError as error:
            print("refused:", error)
        else:
            print("accepted", quorvel.__doc__ is not None)
        """,
        # A sanitiser runtime preloaded for the whole suite must stay first.
        env={
            "LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(version_shim)])),
            "QUORVEL_TEST_FAKE_VERSION": version,
        },
    )
    assert result.returncode == 0, result.stderr
    if result.stdout.strip() == "not interposed":
        pytest.skip("the interposer did not take effect")
    if accepted:
        assert result.stdout.strip() == "accepted True"
    else:
        assert result.stdout.strip() == (
            f"refused: Python version mismatch: module was compiled for Python {BUILT_FOR}, "
            f"but the interpreter version is incompatible: {version}."
        )


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sub-interpreters refuse modules by slot from 3.12 on")
def test_isolated_sub_interpreter_refuses_the_module():
    result = run_python(
        """
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        interpreter = interpreters.create()
        try:
            failure = interpreters.run_string(interpreter, "import quorvel")
        except Exception as error:
            failure = error
        finally:
            interpreters.destroy(interpreter)
        print(failure)
        """
    )
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout
    assert "does not support loading in subinterpreters" in result.stdout


def test_every_documented_input_form_is_taken_at_run_time():
    """The calls that CI type-checks against the stubs, run for real."""
    import runpy
    import pathlib

    runpy.run_path(str(pathlib.Path(__file__).parent / "typecheck" / "typed_usage.py"))
