"""Threads: decodes running at once on several threads give what one thread gets.

Eight threads start together and each decodes its own buffers, successes and
failures, through both entry points, over and over, with the interpreter
switching threads as often as it can. Every outcome must equal the one taken
beforehand on a single thread.
"""

import sys
import threading

import pytest

import native_corvane
from hostile_cases import FAILURES, SUCCESSES, buffers
from shared_name_cases import NAME_FAILURES, NAME_SUCCESSES

pytestmark = pytest.mark.sweep

THREADS = 8
ROUNDS = 300


def outcome(func, data):
    try:
        return "ok", repr(func(data))
    except (ValueError, UnicodeDecodeError) as exc:
        return type(exc), str(exc)


def test_concurrent_decodes_match_a_single_thread():
    cases = SUCCESSES + FAILURES + NAME_SUCCESSES + NAME_FAILURES
    work = []
    for name, body, result in cases:
        single, multiple = buffers(name, body, result)
        work.append((native_corvane.parse_single_row, single))
        work.append((native_corvane.parse_multiple_rows, multiple))
    wanted = [outcome(func, data) for func, data in work]
    # Each thread takes every THREADS-th call, from its own offset.
    shares = [list(range(t, len(work), THREADS)) for t in range(THREADS)]
    start = threading.Barrier(THREADS)
    mismatches = []

    def run(share):
        start.wait()
        for _ in range(ROUNDS):
            for i in share:
                got = outcome(*work[i])
                if got != wanted[i]:
                    mismatches.append((i, got, wanted[i]))
                    return

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=run, args=(share,)) for share in shares]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert mismatches == []
    assert len({result for result in wanted}) > THREADS  # the threads decode different things
