"""Assertions shared by the test files."""

import struct
from dataclasses import dataclass
from typing import Callable, Tuple

import pytest


def assert_error(func, data, exc_type, message):
    """``func(data)`` raises exactly ``exc_type`` (no subclass) with exactly ``message``."""
    try:
        result = func(data)
    except BaseException as exc:  # noqa: B902 - the type is checked exactly below
        assert type(exc) is exc_type, f"{type(exc).__name__}: {exc}"
        assert str(exc) == message
        return exc
    raise AssertionError(f"{func.__name__} returned {result!r}, expected {exc_type.__name__}")


def same(actual, wanted, path="result"):
    """Equal, with equal types all the way down: True is not 1, bytearray is not bytes.

    Floats compare by their bit pattern, so NaN equals itself and -0.0 differs from 0.0.
    """
    assert type(actual) is type(wanted), f"{path}: {type(actual).__name__} is not {type(wanted).__name__}"
    if isinstance(wanted, (list, tuple)):
        assert len(actual) == len(wanted), f"{path}: length {len(actual)} != {len(wanted)}"
        for i, (a, w) in enumerate(zip(actual, wanted)):
            same(a, w, f"{path}[{i}]")
    elif isinstance(wanted, float):
        assert struct.pack("<d", actual) == struct.pack("<d", wanted), f"{path}: {actual!r} != {wanted!r}"
    else:
        assert actual == wanted, f"{path}: {actual!r} != {wanted!r}"
    return True


@dataclass(frozen=True)
class Bound:
    """A fixed bound of the decoder: its edge, the check that shows which side a decode took, the values tried."""

    name: str
    edge: int
    check: Callable  # check(corvane, n, edge)
    values: Tuple[int, ...] = ()  # default: edge - 1, edge, edge + 1


def bound_cases(bounds):
    """One case per bound and value, with the id ``bound-side-value``."""
    cases = []
    for bound in bounds:
        for n in bound.values or (bound.edge - 1, bound.edge, bound.edge + 1):
            side = "below" if n < bound.edge else "at" if n == bound.edge else "above"
            cases.append(pytest.param(bound, n, id=f"{bound.name}-{side}-{n}"))
    return cases
