"""The module's face towards Python: attributes, argument handling, re-import, linkage."""

import importlib
import os
import shutil
import subprocess
import sys
import types

import pytest

from checks import same
from corvane_encoder import data_cell, encode_rows, expected, pk_cell, row
from platform_checks import CPYTHON, FREE_THREADED

WORKED_ROWS = [row(pk=[pk_cell("id", 1)], data=[data_cell("v", "ab")])]
WORKED = encode_rows(WORKED_ROWS)

DOCS = {
    "parse_single_row": "Parse single row from Corvane data (equivalent to C++ ReadRow)",
    "parse_multiple_rows": "Parse multiple rows from Corvane data (equivalent to C++ ReadRows)",
}


def test_module_docstring(corvane):
    assert corvane.__doc__ == "Native Corvane parser based on C++ SDK"
    assert corvane.__name__ == "native_corvane"


def test_only_the_two_functions(corvane):
    standard = set(vars(types.ModuleType("m"))) | {"__file__"}
    own = set(vars(corvane)) - standard
    assert own == set(DOCS)


@pytest.mark.parametrize("name", sorted(DOCS))
def test_function_docstrings(corvane, name):
    func = getattr(corvane, name)
    # PyPy's functions of an extension are builtin_function_or_method, which
    # is not its types.BuiltinFunctionType (that of its own built-ins).
    assert isinstance(func, types.BuiltinFunctionType) if CPYTHON else type(func).__name__ == "builtin_function_or_method"
    assert func.__doc__ == DOCS[name]
    assert func.__name__ == name


def test_first_call_decodes_worked_example(corvane):
    same(corvane.parse_single_row(WORKED), expected(WORKED_ROWS)[0])
    same(corvane.parse_multiple_rows(WORKED), expected(WORKED_ROWS))


def test_reimport_after_removal(corvane, monkeypatch):
    monkeypatch.delitem(sys.modules, "native_corvane")
    again = importlib.import_module("native_corvane")
    assert set(vars(again)) >= set(DOCS)
    same(again.parse_single_row(WORKED), expected(WORKED_ROWS)[0])
    same(again.parse_multiple_rows(WORKED), expected(WORKED_ROWS))
    same(corvane.parse_multiple_rows(WORKED), expected(WORKED_ROWS))


@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded build can run without the GIL")
def test_import_leaves_the_gil_off():
    # A module that does not declare that it needs no GIL turns the GIL back
    # on for the whole process when it is imported, with a RuntimeWarning.
    env = {name: value for name, value in os.environ.items() if name != "PYTHON_GIL"}
    code = "import sys, native_corvane; print(sys._is_gil_enabled())"
    done = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c", code], env=env, capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "False\n", "")


class BytesSubclass(bytes):
    pass


def test_bytes_subclass_is_accepted(corvane):
    same(corvane.parse_multiple_rows(BytesSubclass(WORKED)), expected(WORKED_ROWS))


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((bytearray(WORKED),), {}, id="bytearray"),
        pytest.param((memoryview(WORKED),), {}, id="memoryview"),
        pytest.param((WORKED.decode("latin-1"),), {}, id="str"),
        pytest.param((None,), {}, id="none"),
        pytest.param((), {}, id="no-argument"),
        pytest.param((WORKED, WORKED), {}, id="two-arguments"),
        pytest.param((), {"data": WORKED}, id="keyword"),
        pytest.param((WORKED,), {"data": WORKED}, id="positional-and-keyword"),
    ],
)
def test_argument_refused(entry, args, kwargs):
    with pytest.raises(TypeError) as info:
        entry(*args, **kwargs)
    assert type(info.value) is TypeError


def _defined_dynamic_symbols(path):
    with open(path, "rb") as f:
        if f.read(4) != b"\x7fELF":
            pytest.skip("the extension is not an ELF file")
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", path], capture_output=True, text=True, check=True)
    symbols = []
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            symbols.append((parts[-2], parts[-1]))
    return symbols


def test_only_init_function_is_exported(corvane):
    symbols = _defined_dynamic_symbols(corvane.__file__)
    functions = {name for kind, name in symbols if kind in "TtWwi"}
    assert functions == {"PyInit_native_corvane"}
    # Besides it, at most the markers that the linker itself defines.
    others = {name for kind, name in symbols if kind not in "TtWwi"}
    assert others <= {"_edata", "_end", "__bss_start", "_init", "_fini"}
