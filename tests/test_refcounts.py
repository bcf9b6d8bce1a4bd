"""Reference counts: repeated decodes give back every reference they take.

On a debug interpreter, ``sys.gettotalrefcount()`` is the sum of all
reference counts. Rounds of decodes of every success and every failure
class, by both entry points, must leave it where it was, as CPython's own
leak hunt (``regrtest -R``) checks its modules: a reference leaked on a
failure path shows as a rise on every round, an over-release that a free
list would absorb as a fall. Warm-up rounds first fill the interpreter's
lazy caches (interned names, codec lookups), which would otherwise show as
a one-off rise.

``None``, ``True`` and ``False``, and the exception types that a decode
raises, are shared objects with a reference count of their own until CPython
3.12 made them immortal: decodes that return or raise them must leave their
counts unchanged (a reference to ``ValueError`` kept on the note's path would
move no block count). That check needs no debug build; the allocation-failure
sweep makes the same one with allocations refused. The interpreter's
one-character strs are such objects too (immortal from 3.12 on): a list call
holds each that names a cell once, for all its cells, and must give it back
exactly once whether the call succeeds or fails.

The module under test must be built against the debug interpreter's own
headers, or its reference operations do not update the total.
"""

import array
import gc
import sys

import pytest

import native_corvane
from hostile_cases import FAILURES, SUCCESSES, buffers
from hostile_env import immortal
from platform_checks import cpython_only
from shared_name_cases import NAME_FAILURES, NAME_SUCCESSES

pytestmark = pytest.mark.sweep

ENTRIES = ["parse_single_row", "parse_multiple_rows"]
WARMUP_ROUNDS = 3
ROUNDS = 6
CALLS = 10

# (entry, case name, function, buffer, outcome) for every case, both entry points.
DECODES = [
    (entry, name, getattr(native_corvane, entry), buffers(name, body, outcome)[i], outcome)
    for name, body, outcome in SUCCESSES + FAILURES
    for i, entry in enumerate(ENTRIES)
]


def decode_all(calls, decodes=DECODES):
    for entry, name, func, data, outcome in decodes:
        for _ in range(calls):
            try:
                func(data)
            except (ValueError, UnicodeDecodeError) as exc:
                if (type(exc), str(exc)) != outcome:
                    raise AssertionError(f"{entry} {name}: {type(exc).__name__}: {exc}") from exc
            else:
                if outcome is not None:
                    raise AssertionError(f"{entry} {name}: returned where {outcome} was due")


def drifts(deltas):
    """True when every delta is a rise, or every delta is a fall.

    A reference lost or over-released on some path moves the total on every
    round, since every round takes every path; a cache filled once moves it
    on one round only. This is regrtest's criterion, in both directions.
    """
    return all(d > 0 for d in deltas) or all(d < 0 for d in deltas)


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug build of CPython")
def test_total_reference_count_does_not_drift():
    # The readings are kept as machine integers, not int objects: a list
    # holding each reading's int would add one reference per round (appended,
    # or put in place of an immortal 0 on 3.12 and later).
    totals = array.array("q", [0] * (ROUNDS + 1))
    for n in range(WARMUP_ROUNDS + ROUNDS + 1):
        decode_all(CALLS)
        gc.collect()
        if n >= WARMUP_ROUNDS:
            totals[n - WARMUP_ROUNDS] = sys.gettotalrefcount()
    deltas = [b - a for a, b in zip(totals, totals[1:])]
    print(f"gettotalrefcount after each round: {totals.tolist()}; deltas: {deltas}")
    assert not drifts(deltas), (
        f"{len(DECODES)} decodes x {CALLS} per round: total reference count {totals.tolist()}, deltas {deltas}"
    )


@cpython_only("sys.getrefcount")
@pytest.mark.parametrize("obj", [None, True, False, ValueError, UnicodeDecodeError], ids=lambda o: getattr(o, "__name__", repr(o)))
def test_shared_objects_keep_their_count(obj):
    if immortal(obj):
        pytest.skip(f"{obj!r} is immortal on this interpreter")
    decode_all(1)
    gc.collect()
    before = sys.getrefcount(obj)
    decode_all(CALLS)
    gc.collect()
    after = sys.getrefcount(obj)
    assert after == before, f"sys.getrefcount({obj!r}) went from {before} to {after} over {CALLS} rounds"


# The cases whose cells are named by single ASCII characters, which a list
# call holds once each for the call (a single-row call builds each anew).
ONE_CHARACTER_DECODES = [
    (entry, name, getattr(native_corvane, entry), buffers(name, body, outcome)[i], outcome)
    for name, body, outcome in NAME_SUCCESSES + NAME_FAILURES
    if name in {"names-one-character", "names-one-character-then-cell-checksum", "cells-shared", "cells-shared-then-cell-checksum"}
    for i, entry in enumerate(ENTRIES)
]


@cpython_only("sys.getrefcount")
def test_one_character_names_keep_their_count():
    chars = [chr(c) for c in range(1, 128)]
    if immortal(chars[0]):
        pytest.skip("the one-character strs are immortal on this interpreter")
    assert len(ONE_CHARACTER_DECODES) == 8
    decode_all(1, ONE_CHARACTER_DECODES)
    gc.collect()
    before = array.array("q", (sys.getrefcount(c) for c in chars))
    decode_all(CALLS, ONE_CHARACTER_DECODES)
    gc.collect()
    after = array.array("q", (sys.getrefcount(c) for c in chars))
    moved = [(c, a - b) for c, b, a in zip(chars, before, after) if a != b]
    assert not moved, f"reference counts of {len(moved)} one-character strs moved over {CALLS} calls of each case: {moved[:6]}"
