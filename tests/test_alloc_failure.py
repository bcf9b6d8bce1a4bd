"""Allocation failure: every allocation that a decode makes is failed in turn.

The interpreter's fault injection (``_testcapi.set_nomemory``) fails its own
allocators from a chosen point: either every allocation from there on, or only
that one. Whichever point fails, a decode must end in ``MemoryError`` or in
the outcome it has without injection (its own error, or its result), never in
a crash or a ``SystemError`` (which the interpreter raises for a result
returned with an exception pending, or NULL without one); and a further sweep
over all the points leaves the interpreter's block count where the ones before
left it, and its reference counts too where they move at all (CPython 3.11,
debug builds): those of the builtin types, the exception types among them, and
of ``None``, ``True`` and ``False``, and the total. A reference to a type or a
singleton that a failure path keeps or gives back twice moves no block count.

An error of the decode carries the note it has without injection, except
where the note's own allocations are refused: then it stands exactly as it
was, with no note at all. Those allocations are the last few of the call,
one unbroken band of points; refused alone, each must leave the error as it
was (never a ``MemoryError`` in its place), and there must be such a band.

The heap copies of names and strings come from the system heap, which the
injection does not reach: a child process whose address space is capped
shows their "Failed to allocate memory" (capped_heap.py; test_bounds.py
reaches the in-place limit with it).

Some interpreters (CPython 3.10 and older, and early 3.11 releases such as
Debian's 3.11.2, debug build or not) set the exception without a value when
``PyErr_SetString`` or ``PyErr_Format`` cannot build its message: the decode
then ends in a bare ``ValueError()`` instead of ``MemoryError``. Where a probe
shows the interpreter doing that, a bare ``ValueError()`` is accepted for a
decode that raises ``ValueError`` without injection, only when a single
allocation was refused, and only on one unbroken run of allocation points
(those of the message); everywhere else it fails as before. Whether a case
meets such a point at all depends on the interpreter's free lists at that
moment (an exception or message served from one needs no allocation), so a
case is not required to.
"""

import array
import builtins
import gc
import sys

import pytest

import native_corvane
from capped_heap import REFUSED, capped_decodes
from corvane_contract import allowed_failure, check_row, check_rows
from hostile_cases import FAILURES, SUCCESSES, buffers
from hostile_env import immortal, malloc_in_use, pymalloc_blocks, under_sanitizer
from platform_checks import CPYTHON
from shared_name_cases import NAME_FAILURES, NAME_SUCCESSES

pytestmark = pytest.mark.sweep

if not CPYTHON:
    # PyPy's _testcapi is a C file that it fails to compile at import (FileNotFoundError).
    pytest.skip(f"reads _testcapi.set_nomemory, which only CPython has (this is {sys.implementation.name})", allow_module_level=True)
_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this interpreter's _testcapi has no set_nomemory", allow_module_level=True)

ENTRIES = ["parse_single_row", "parse_multiple_rows"]
MAX_POINTS = 10_000
# More allocations than building and setting one note takes on any interpreter.
NOTE_POINTS = 8
HEAP_TOLERANCE = 48 * 1024
# Objects whose reference counts a decode's failure paths take and give back
# (exception types from the messages and from refused allocations, the
# singletons of values): those that are not immortal on this interpreter.
WATCHED = [obj for obj in vars(builtins).values() if isinstance(obj, type)] + [None, True, False]
WATCHED = [obj for obj in WATCHED if not immortal(obj)]
COUNTED = [getattr(obj, "__name__", repr(obj)) for obj in WATCHED] + (["total"] if hasattr(sys, "gettotalrefcount") else [])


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


def _drops_refused_message(set_nomemory=_testcapi.set_nomemory, remove=_testcapi.remove_mem_hooks):
    """True when the interpreter raises a bare ValueError() once its message's allocation is refused.

    chr() sets its error with PyErr_SetString, which allocates the message
    first: refusing only that allocation shows what the interpreter does then.
    """
    set_nomemory(0, 1)
    try:
        chr(-1)
    except (ValueError, MemoryError) as exc:
        remove()
        return type(exc) is ValueError and exc.args == ()
    remove()
    raise AssertionError("chr(-1) raised nothing")


DROPS_REFUSED_MESSAGE = _drops_refused_message()


def _assert_nothing_printed(printed_before):
    printed = getattr(sys, "last_value", None)
    assert printed is printed_before, f"the interpreter printed {type(printed).__name__}: {printed}"


def _judge(func, ok, value, clean, single=False):
    """'memory', 'bare', 'own error', 'no note' or 'result'; fails on anything else.

    ``clean`` is (type, message, args, notes) of the decode's own error, or None.
    'bare' only where the interpreter drops a refused message, and only when
    a single allocation was refused (``single``).
    """
    if not ok:
        if type(value) is MemoryError:
            # The interpreter may note a failed normalisation; the decoder adds none.
            assert not [n for n in getattr(value, "__notes__", []) if n.startswith(("row ", "header,"))], value.__notes__
            return "memory"
        if single and DROPS_REFUSED_MESSAGE and clean is not None and type(value) is clean[0] is ValueError and not value.args:
            return "bare"
        assert allowed_failure(value), f"{type(value).__name__}: {value}"
        assert clean is not None and (type(value), str(value), value.args) == clean[:3], f"{type(value).__name__}: {value}"
        if not hasattr(value, "__notes__"):
            return "no note"
        assert value.__notes__ == clean[3]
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
    unnoted_from = []
    # All allocations from point k on fail: the first k that decodes as
    # without injection is past the decode's last allocation.
    while True:
        assert points < MAX_POINTS
        ok, value = _attempt(func, data, points, 0)
        verdict = _judge(func, ok, value, clean)
        if ok:
            assert repr(value) == reference
        outcomes[verdict] = outcomes.get(verdict, 0) + 1
        if verdict == "no note":
            unnoted_from.append(points)
        elif verdict != "memory":
            break
        points += 1
    # Only allocation k fails, the later ones succeed: the decode's failure
    # paths then run with a working heap behind them.
    bare = []
    unnoted = []
    for k in range(points + 2):
        ok, value = _attempt(func, data, k, k + 1)
        verdict = _judge(func, ok, value, clean, single=True)
        if ok:
            assert repr(value) == reference
        if verdict == "bare":
            bare.append(k)
        if verdict == "no note":
            unnoted.append(k)
        outcomes[verdict] = outcomes.get(verdict, 0) + 1
    # The message is built by one call at the end of the decode: its
    # allocations are consecutive points, so bare exceptions form one run.
    if bare:
        assert bare == list(range(bare[0], bare[-1] + 1)), f"bare exceptions at points {bare}"
    if clean is not None:
        # The note's allocations: a few points close together (not always
        # unbroken: on 3.11 a refusal inside setting the note's attribute can
        # be one the interpreter works around), and refusing everything from
        # a point on leaves no note only if that includes them.
        assert unnoted and unnoted[-1] - unnoted[0] < NOTE_POINTS, unnoted
        assert all(k <= unnoted[-1] for k in unnoted_from), (unnoted_from, unnoted)
    return points, outcomes


def _read_counts(counts, at):
    for i, obj in enumerate(WATCHED):
        counts[at + i] = sys.getrefcount(obj)
    if hasattr(sys, "gettotalrefcount"):
        counts[at + len(WATCHED)] = sys.gettotalrefcount()


def sweep_moving_counts(func, data, clean, reference):
    """One sweep; returns ((name, change), ...) for each count that it moved, () when none did.

    The counts are read as machine integers into one array, in the same state
    of this frame before and after, so that the readings themselves move nothing.
    The frame's own object is made first: the tracebacks of a sweep would make
    it (and count it) between the readings.
    """
    sys._getframe()
    n = len(COUNTED)
    counts = array.array("q", bytes(16 * n))
    _read_counts(counts, 0)
    sweep(func, data, clean, reference)
    gc.collect()
    _read_counts(counts, n)
    return tuple((COUNTED[i], counts[n + i] - counts[i]) for i in range(n) if counts[n + i] != counts[i])


CASES = [pytest.param(name, body, outcome, id=name) for name, body, outcome in SUCCESSES + FAILURES + NAME_SUCCESSES + NAME_FAILURES]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("name, body, outcome", CASES)
def test_every_allocation_point(entry, name, body, outcome):
    func = getattr(native_corvane, entry)
    data = buffers(name, body, outcome)[entry == "parse_multiple_rows"]
    reference = repr(func(data)) if outcome is None else None
    clean = None
    if outcome is not None:
        with pytest.raises(outcome[0]) as info:
            func(data)
        clean = (type(info.value), str(info.value), info.value.args, info.value.__notes__)
        assert clean[:2] == outcome

    points, outcomes = sweep(func, data, clean, reference)
    assert points > 0 or name.startswith("header-"), "no allocation was failed"
    assert outcomes.get("memory", 0) > 0 or points == 0
    # A second sweep first: the interpreter's own caches (free lists of the
    # exceptions and objects that a refused allocation leaves) settle during
    # it, and only then is a third one counted.
    sweep(func, data, clean, reference)
    gc.collect()
    # A lost or over-released reference moves the counts, and a lost object
    # its blocks, on every sweep; the interpreter's own caches may still hold
    # a few blocks more or fewer after one, and a reference more or fewer (a
    # debug build's total once moved by one), so a sweep that moved either is
    # counted again over one more sweep before it fails.
    rises, moves = [], []
    while len(rises) < 2 and (not rises or rises[-1] > 2 or moves[-1]):
        before, heap_before = pymalloc_blocks(), malloc_in_use()
        moves.append(sweep_moving_counts(func, data, clean, reference))
        gc.collect()
        after, heap_after = pymalloc_blocks(), malloc_in_use()
        rises.append(after - before if before is not None else 0)
    assert not all(moves), f"reference counts moved over each sweep of {points} failed allocation points: {moves}"
    if before is not None:
        assert min(rises) <= 2, f"{rises} blocks more after sweeps of {points} failed allocation points"
    # A heap copy of a long name or string lost on one failure path is 64 KiB.
    if heap_before is not None and not under_sanitizer():
        assert heap_after - heap_before < HEAP_TOLERANCE, f"{heap_after - heap_before} bytes more on the system heap"


def _distinct(decoded, member):
    """How many distinct objects the cells' names (member 0) or str values (member 1) are."""
    return len({id(cell[member]) for r in decoded for cell in r[0] + r[1] if type(cell[member]) is str})


# The memo's heap table comes from the interpreter's allocator. Refused on
# its own, it ends the sharing of texts the memo has not kept yet, and never
# the decode: the result is the same, with more objects in it.
@pytest.mark.parametrize("name, member", [("names-memo-grown", 0), ("values-shared", 1)])
def test_refused_memo_table_leaves_the_result_unshared_not_failed(name, member):
    func = native_corvane.parse_multiple_rows
    body = next(body for case, body, _ in NAME_SUCCESSES if case == name)
    data = buffers(name, body, None)[1]
    reference = func(data)
    shared = _distinct(reference, member)
    gc.disable()
    try:
        points = 0
        while not _attempt(func, data, points, 0)[0]:
            points += 1
        unshared = []
        for k in range(points):
            ok, value = _attempt(func, data, k, k + 1)
            if ok:
                assert repr(value) == repr(reference)
                if _distinct(value, member) > shared:
                    unshared.append(k)
    finally:
        gc.enable()
    assert unshared, f"no single refusal among {points} points left the {name} texts unshared"


def test_system_heap_refuses_the_copy():
    """A very large run; the bound table reaches the in-place limit itself."""
    outcomes = capped_decodes(256 << 20)
    assert all(line.split(" ", 2)[2] == REFUSED for line in outcomes), outcomes
