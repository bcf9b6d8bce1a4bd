"""What a test that differs by interpreter or platform checks before it relies on it.

``cpython_only(what)`` skips a test that reads an implementation detail only
CPython has (its allocator's block count, object sizes, reference counts, the
collector's tracking, ``_testcapi``), saying which; ``CPYTHON`` guards such a
reading inside a test whose other checks hold everywhere, as CPython's own
``test.support`` does with ``cpython_only`` and ``check_impl_detail``. On
CPython nothing is skipped or weakened. ``FREE_THREADED`` tells a CPython
built without the GIL (3.14t, 3.15t).
"""

import sys
import sysconfig

import pytest

CPYTHON = sys.implementation.name == "cpython"
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def cpython_only(what):
    """Skips the test on other interpreters: it reads ``what``, which only CPython has."""
    return pytest.mark.skipif(
        not CPYTHON, reason=f"reads {what}, which only CPython has (this is {sys.implementation.name})"
    )


# A bytes object holds at most sys.maxsize bytes (Py_ssize_t's largest value),
# and less on a 32-bit build, where the address space is 4 GiB.
SIZE_BITS = 64 if sys.maxsize > 2**32 else 32
