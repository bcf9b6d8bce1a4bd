"""Allocation failure: every allocation that a decode makes is failed in turn.

The interpreter's fault injection (``_testcapi.set_nomemory``) fails its own
allocators from a chosen point: either every allocation from there on, or only
that one. Whichever point fails, a decode must end in ``MemoryError`` or in
the outcome it has without injection (its own error, or its result), never in
a crash or a ``SystemError`` (which the interpreter raises for a result
returned with an exception pending, or NULL without one); and a second sweep
over all the points leaves the interpreter's block count where the first one
left it.

The heap copies of names and strings come from the system heap, which the
injection does not reach: a child process whose address space is capped
shows their "Failed to allocate memory".
"""

import gc
import os
import subprocess
import sys
import textwrap

import pytest

import native_corvane
from corvane_contract import allowed_failure, check_row, check_rows
from hostile_cases import FAILURES, SUCCESSES, buffers
from shared_name_cases import NAME_FAILURES, NAME_SUCCESSES
from hostile_env import pymalloc_blocks, under_sanitizer

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this interpreter's _testcapi has no set_nomemory", allow_module_level=True)

ENTRIES = ["parse_single_row", "parse_multiple_rows"]
MAX_POINTS = 10_000


def _scribble_freed_blocks():
    """Leaves freed small blocks filled with 0xFF.

    The next objects of those sizes reuse them, so a field that an allocator
    leaves unset holds garbage rather than the zero a fresh arena gives.
    """
    junk = [b"\xff" * size for size in range(0, 512, 8) for _ in range(16)]
    del junk


def _attempt(func, data, first, last, set_nomemory=_testcapi.set_nomemory, remove=_testcapi.remove_mem_hooks):
    """Decode with allocations first+1 .. last failing (last 0: all from first+1 on).

    An error that the interpreter prints from a deallocation (PyErr_Print)
    reaches neither the caller nor the unraisable hook, but it replaces
    sys.last_value: that fails the attempt.
    """
    _scribble_freed_blocks()
    printed_before = getattr(sys, "last_value", None)
    set_nomemory(first, last)
    try:
        result = func(data)
    except BaseException as exc:  # noqa: B902 - judged by the caller
        remove()
        _assert_nothing_printed(printed_before)
        return False, exc
    remove()
    _assert_nothing_printed(printed_before)
    return True, result


def _assert_nothing_printed(printed_before):
    printed = getattr(sys, "last_value", None)
    assert printed is printed_before, f"the interpreter printed {type(printed).__name__}: {printed}"


def _judge(func, ok, value, clean):
    """'memory', 'own error' or 'result'; fails on anything else."""
    if not ok:
        if type(value) is MemoryError:
            return "memory"
        assert allowed_failure(value), f"{type(value).__name__}: {value}"
        assert clean is not None and (type(value), str(value)) == clean, f"{type(value).__name__}: {value}"
        return "own error"
    (check_row if func.__name__ == "parse_single_row" else check_rows)(value)
    assert clean is None, f"returned {value!r} where {clean} was due"
    return "result"


def sweep(func, data, clean, reference):
    """Fails each allocation point in turn, both ways; returns (points, outcome counts).

    The cyclic collector is off meanwhile, so that every run allocates alike.
    """
    gc.disable()
    try:
        return _sweep(func, data, clean, reference)
    finally:
        gc.enable()


def _sweep(func, data, clean, reference):
    outcomes = {}
    points = 0
    # All allocations from point k on fail: the first k that decodes as
    # without injection is past the decode's last allocation.
    while True:
        assert points < MAX_POINTS
        ok, value = _attempt(func, data, points, 0)
        verdict = _judge(func, ok, value, clean)
        if ok:
            assert repr(value) == reference
        outcomes[verdict] = outcomes.get(verdict, 0) + 1
        if verdict != "memory":
            break
        points += 1
    # Only allocation k fails, the later ones succeed: the decode's failure
    # paths then run with a working heap behind them.
    for k in range(points + 2):
        ok, value = _attempt(func, data, k, k + 1)
        verdict = _judge(func, ok, value, clean)
        if ok:
            assert repr(value) == reference
        outcomes[verdict] = outcomes.get(verdict, 0) + 1
    return points, outcomes


CASES = [pytest.param(name, body, outcome, id=name) for name, body, outcome in SUCCESSES + FAILURES + NAME_SUCCESSES + NAME_FAILURES]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("name, body, outcome", CASES)
def test_every_allocation_point(entry, name, body, outcome):
    func = getattr(native_corvane, entry)
    data = buffers(name, body, outcome)[entry == "parse_multiple_rows"]
    reference = repr(func(data)) if outcome is None else None

    points, outcomes = sweep(func, data, outcome, reference)
    assert points > 0 or name.startswith("header-"), "no allocation was failed"
    assert outcomes.get("memory", 0) > 0 or points == 0
    gc.collect()
    before = pymalloc_blocks()
    sweep(func, data, outcome, reference)
    gc.collect()
    after = pymalloc_blocks()
    if before is not None:
        assert after - before <= 2, f"{after - before} blocks more after {points} failed allocation points"


# The system heap refuses the copy when the address space is capped just
# above what the process holds once the input is built.
_CHILD = textwrap.dedent(
    """
    import gc, resource, sys
    sys.path.insert(0, sys.argv[1])
    import native_corvane
    from corvane_encoder import u32, with_header
    size = 256 << 20
    text = b"x" * size
    name = b"\\x04" + u32(size) + text
    value = b"\\x04" + u32(1) + b"k" + b"\\x05" + bytes(4) + b"\\x03" + u32(size) + text
    buffers = {
        "pk-name": with_header(b"\\x01\\x03" + name),
        "pk-string": with_header(b"\\x01\\x03" + value),
        "data-name": with_header(b"\\x02\\x03" + name),
        "data-string": with_header(b"\\x02\\x03" + value),
    }
    del text, name, value
    gc.collect()
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), resource.RLIM_INFINITY))
    for label, data in buffers.items():
        for func in (native_corvane.parse_single_row, native_corvane.parse_multiple_rows):
            for _ in range(20):
                try:
                    func(data)
                except MemoryError as exc:
                    assert str(exc) == "Failed to allocate memory", (label, str(exc))
                else:
                    raise AssertionError(label + ": decoded under the cap")
            print(label, func.__name__, "Failed to allocate memory")
    """
)


@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer runtime reserves more address space than any cap")
def test_system_heap_refuses_the_copy():
    here = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.run(
        [sys.executable, "-c", _CHILD, here], capture_output=True, text=True, timeout=120
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.count("Failed to allocate memory") == 8, child.stdout
