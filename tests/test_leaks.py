"""No leaks: many decodes of each case leave the process's memory where it was.

Every success of every value type and every failure class (each message, in
each place it arises) is decoded many times by both entry points. The
interpreter's count of allocated blocks catches a lost reference to a small
object; resident memory catches a lost heap copy of a name or string, or a
lost large object, which the block count does not see: the failing cells'
names are 1 KiB, so a copy lost per call would add megabytes.
"""

import gc
import os

import pytest

import native_corvane
from corvane_encoder import data_cell, encode_rows, pk_cell, row
from hostile_cases import FAILURES, SUCCESSES, buffers
from shared_name_cases import NAME_FAILURES, NAME_SUCCESSES
from hostile_env import pymalloc_blocks, under_sanitizer
from platform_checks import cpython_only

pytestmark = [
    pytest.mark.sweep,
    pytest.mark.skipif(
        under_sanitizer(), reason="the sanitizer's allocator quarantines freed memory and keeps no block count"
    ),
    # PyPy has no block count, and its collector grows its heap by hundreds
    # of MiB over such a run and keeps it: resident memory tells nothing there.
    cpython_only("sys.getallocatedblocks"),
    # Resident memory is read from /proc (Linux); macOS has none.
    pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="no /proc/self/statm on this system"),
]

CALLS = 3000
BLOCKS_TOLERANCE = 10
RSS_TOLERANCE = 512 * 1024


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def churn(func, data, outcome, calls):
    for _ in range(calls):
        try:
            func(data)
        except (ValueError, UnicodeDecodeError) as exc:
            assert (type(exc), str(exc)) == outcome
        else:
            assert outcome is None


def deltas(func, data, outcome):
    """(blocks, resident bytes) gained over CALLS decodes, after a warm-up."""
    churn(func, data, outcome, 200)
    gc.collect()
    blocks, resident = pymalloc_blocks(), resident_bytes()
    churn(func, data, outcome, CALLS)
    gc.collect()
    return pymalloc_blocks() - blocks, resident_bytes() - resident


@pytest.mark.parametrize("entry", ["parse_single_row", "parse_multiple_rows"])
@pytest.mark.parametrize(
    "name, body, outcome", [pytest.param(*case, id=case[0]) for case in SUCCESSES + FAILURES + NAME_SUCCESSES + NAME_FAILURES]
)
def test_repeated_decodes_do_not_grow(entry, name, body, outcome):
    data = buffers(name, body, outcome)[entry == "parse_multiple_rows"]
    blocks, resident = deltas(getattr(native_corvane, entry), data, outcome)
    assert blocks <= BLOCKS_TOLERANCE, f"{blocks} blocks more after {CALLS} calls"
    assert resident <= RSS_TOLERANCE, f"{resident} bytes more resident after {CALLS} calls"


@pytest.mark.parametrize("n", [1, 64, 65, 300])
def test_section_lists_grown_and_shrunk_are_freed_whole(n):
    rows = [row([pk_cell("k", i) for i in range(n)], [data_cell("d", i * 0.5) for i in range(n)])] * 2
    data = encode_rows(rows)

    def churn_lists(calls):
        for _ in range(calls):
            for section in [s for r in native_corvane.parse_multiple_rows(data) for s in r]:
                section.append(None)
                del section[: n // 2]
                section.extend(section)

    churn_lists(50)
    gc.collect()
    blocks, resident = pymalloc_blocks(), resident_bytes()
    churn_lists(CALLS // 3)
    gc.collect()
    assert pymalloc_blocks() - blocks <= BLOCKS_TOLERANCE
    assert resident_bytes() - resident <= RSS_TOLERANCE
