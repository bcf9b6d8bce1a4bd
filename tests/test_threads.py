"""Threads: decodes running at once on several threads give what one thread gets.

Eight threads start together from a barrier and decode, through both entry
points, over and over: each its own share of every success and failure case
(the wide ones among them grow the call's memo to its heap tables and share
cells), and all of them one shared buffer of wide rows, valid and then with a
failing row behind, with the interpreter switching threads as often as it
can. Every outcome must equal the one taken beforehand on a single thread, a
failure with its exception, message and note. On a free-threaded build the
decodes truly overlap; with a GIL they interleave call by call, and what
still shows is a decode whose result or references outlive its call: the
shared buffer's reference count must be where it was, and the results of
different calls, all held at once at the end, must share none of the
objects that a call never shares with another (lists, rows, cells,
bytearrays and strs longer than one character).
"""

import sys
import threading

import pytest

import native_corvane
from corvane_encoder import binary, data_cell, encode_rows, expected, pk_cell, row
from decoder_facts import CHECKSUM_MISMATCH, MEMO_TABLES
from hostile_cases import FAILURES, SUCCESSES, buffers
from platform_checks import CPYTHON
from shared_name_cases import NAME_FAILURES, NAME_SUCCESSES

pytestmark = pytest.mark.sweep

THREADS = 8
ROUNDS = 300
ENTRIES = (native_corvane.parse_single_row, native_corvane.parse_multiple_rows)


def _wide_rows(rows):
    """Rows of more names than the memo's first heap table holds, each row
    repeating cells of shared objects (None, True, small ints, repeated short
    strs), with a float and a bytearray of its own."""
    names = ["w%03d" % k for k in range(MEMO_TABLES[1] + 8)]
    values = [None, True, 3, "open", "closed"]
    return [
        row(
            [pk_cell("id", i), pk_cell("tenant", "t%d" % (i % 2))],
            [data_cell(name) if k % 5 == 0 else data_cell(name, values[k % 5]) for k, name in enumerate(names)]
            + [data_cell("score", i + 0.5), data_cell("blob", binary(b"b%d" % i), int64=i)],
        )
        for i in range(rows)
    ]


SHARED_ROWS = _wide_rows(4)
SHARED = encode_rows(SHARED_ROWS)
# The same rows, then one whose row checksum is wrong: the list call fails
# with its memo grown and its cells shared.
SHARED_FAILING = SHARED + row(data=[data_cell("w000", 3)], checksum=0).encode()


def decode(func, data):
    """(outcome, result): the outcome compares by value, the result is None for a failure."""
    try:
        result = func(data)
    except (ValueError, UnicodeDecodeError) as exc:
        return (type(exc), str(exc), tuple(getattr(exc, "__notes__", ()))), None
    return ("ok", repr(result)), result


def shared_counts():
    """The shared buffers' reference counts, or None where the interpreter keeps none (PyPy)."""
    return (sys.getrefcount(SHARED), sys.getrefcount(SHARED_FAILING)) if CPYTHON else None


def never_shared(result):
    """The ids of the objects of one result that no other call's result may hold."""
    ids = set()

    def walk(obj):
        if isinstance(obj, (list, tuple)):
            ids.add(id(obj))
            for item in obj:
                walk(item)
        elif isinstance(obj, bytearray) or (isinstance(obj, str) and len(obj) > 1):
            ids.add(id(obj))

    walk(result)
    return ids


def test_concurrent_decodes_match_a_single_thread():
    cases = SUCCESSES + FAILURES + NAME_SUCCESSES + NAME_FAILURES
    own = []
    for name, body, result in cases:
        single, multiple = buffers(name, body, result)
        own.append((native_corvane.parse_single_row, single))
        own.append((native_corvane.parse_multiple_rows, multiple))
    shared = [(func, data) for data in (SHARED, SHARED_FAILING) for func in ENTRIES]
    work = own + shared
    singles = [decode(func, data) for func, data in work]
    wanted = [got for got, _ in singles]
    assert wanted[len(own) + 1] == ("ok", repr(expected(SHARED_ROWS)))
    assert wanted[-1][:2] == (ValueError, CHECKSUM_MISMATCH) and wanted[-1][2][0].startswith("row 4, ")
    # Each thread makes every shared call, and then every THREADS-th call of
    # its own, from its own offset.
    shares = [list(range(len(own), len(work))) + list(range(t, len(own), THREADS)) for t in range(THREADS)]
    start = threading.Barrier(THREADS)
    mismatches = []
    # Each thread's results of its first round, right after the barrier, when
    # the threads make the shared calls together, and of its last.
    kept = [[] for _ in range(THREADS)]

    def run(t):
        start.wait()
        for n in range(ROUNDS):
            for i in shares[t]:
                got, result = decode(*work[i])
                if got != wanted[i]:
                    mismatches.append((i, got, wanted[i]))
                    return
                if n in (0, ROUNDS - 1) and result is not None:
                    kept[t].append(result)

    refs = shared_counts()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=run, args=(t,)) for t in range(THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert mismatches == []
    assert len(set(wanted)) > THREADS  # the threads decode different things
    assert shared_counts() == refs
    results = [result for _, result in singles if result is not None] + [r for round_results in kept for r in round_results]
    seen = {}
    for k, result in enumerate(results):
        for obj in never_shared(result):
            assert seen.setdefault(obj, k) == k, f"results {seen[obj]} and {k} hold one object"
