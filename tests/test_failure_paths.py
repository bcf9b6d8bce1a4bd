"""What a call leaves behind: no leaked objects, and clean failures when memory runs out."""

import sys

import pytest

from checks import same
from corvane_encoder import (
    data_cell,
    encode_rows,
    expected,
    pk_cell,
    raw_value,
    row,
    string,
)

# Long names and large numbers, so that objects come from the allocator, not from caches.
GOOD_ROWS = [
    row(
        pk=[pk_cell("ident", 10**12), pk_cell("key", b"\x00\x01")],
        data=[data_cell("value", "text"), data_cell("ratio", 2.5, flag=1, int64=-(10**15))],
    ),
    row(data=[data_cell("nothing"), data_cell("truth", True, int64=10**18)], flag=True),
]
GOOD = encode_rows(GOOD_ROWS)

# Failures at every point where the readers hold something: the name copy, a value,
# an int64, a full primary-key list, a full data list, rows already in the result list.
FAILING = [
    pytest.param(
        encode_rows([row(pk=[pk_cell("id", 1, checksum=0)])]),
        ValueError,
        "Cell checksum mismatch",
        id="pk-cell-checksum",
    ),
    pytest.param(
        encode_rows([row(data=[data_cell("v", "ab", int64=5, checksum=0)])]),
        ValueError,
        "Cell checksum mismatch",
        id="data-cell-checksum",
    ),
    pytest.param(
        encode_rows([row(data=[data_cell("v", b"xy", flag=1, checksum=0)])]),
        ValueError,
        "Cell checksum mismatch",
        id="binary-cell-checksum",
    ),
    pytest.param(
        encode_rows([row(pk=[pk_cell("k", raw_value(2))])]), ValueError, "Unsupported primary key type: 2", id="pk-type"
    ),
    pytest.param(
        encode_rows([row(data=[data_cell("k", raw_value(9))])]),
        ValueError,
        "Unsupported column type: 9",
        id="data-type",
    ),
    pytest.param(
        encode_rows([row(data=[data_cell("s", string(b"\xff"))])]), UnicodeDecodeError, None, id="string-utf8"
    ),
    pytest.param(encode_rows([row(data=[data_cell(b"\xff", 1, int64=2)])]), UnicodeDecodeError, None, id="name-utf8"),
    pytest.param(
        encode_rows(GOOD_ROWS[:1])[:-9],
        ValueError,
        "Unexpected end of buffer in read_raw_little_endian64",
        id="int64-cut",
    ),
    pytest.param(
        encode_rows([row(pk=GOOD_ROWS[0].pk, data=GOOD_ROWS[0].data, checksum=0)]),
        ValueError,
        "Checksum is mismatch",
        id="row-checksum",
    ),
]
# Fails in parse_multiple_rows only, once two rows are in its list.
THIRD_ROW_BAD = GOOD + bytes.fromhex("01 09 01")
THIRD_ROW = pytest.param(THIRD_ROW_BAD, ValueError, "Checksum is mismatch", id="third-row")


def _outcome(func, data):
    try:
        return func(data)
    except Exception as exc:  # the type is compared by the callers
        return exc


def _cases(corvane, data):
    if data is THIRD_ROW_BAD:
        return [corvane.parse_multiple_rows]
    return [corvane.parse_single_row, corvane.parse_multiple_rows]


@pytest.mark.parametrize(
    "data, exc_type, message",
    FAILING + [THIRD_ROW],
)
def test_failures_leak_no_objects(corvane, data, exc_type, message):
    for func in _cases(corvane, data):
        exc = _outcome(func, data)
        assert type(exc) is exc_type and (message is None or str(exc) == message)
        del exc
        before = sys.getallocatedblocks()
        for _ in range(2000):
            _outcome(func, data)
        assert sys.getallocatedblocks() - before < 200


def test_successes_leak_no_objects(corvane):
    for func in (corvane.parse_single_row, corvane.parse_multiple_rows):
        func(GOOD)
        before = sys.getallocatedblocks()
        for _ in range(2000):
            func(GOOD)
        assert sys.getallocatedblocks() - before < 200


def _call_without_memory(testcapi, func, data, start):
    """Call ``func(data)`` with every interpreter allocation from the start-th on failing."""
    out = [None, None]
    testcapi.set_nomemory(start, 0)
    try:
        out[0] = func(data)
    except BaseException as exc:  # noqa: B902 - kept without allocating, checked by the caller
        out[1] = exc
    finally:
        testcapi.remove_mem_hooks()
    return out


@pytest.mark.parametrize(
    "data, exc_type, message",
    [pytest.param(GOOD, None, None, id="good-rows")] + FAILING + [THIRD_ROW],
)
def test_out_of_memory_at_every_allocation(corvane, data, exc_type, message):
    testcapi = pytest.importorskip("_testcapi")
    for func in _cases(corvane, data):
        wanted = expected(GOOD_ROWS) if func is corvane.parse_multiple_rows else expected(GOOD_ROWS)[0]
        ran_out = completed = False
        for start in range(400):
            result, exc = _call_without_memory(testcapi, func, data, start)
            if exc is not None and type(exc) is MemoryError:
                assert result is None
                ran_out = True
                continue
            if exc_type is None:
                assert exc is None, f"allocation {start}: {type(exc).__name__}: {exc}"
                same(result, wanted)
            else:
                assert type(exc) is exc_type, f"allocation {start}: {type(exc).__name__}: {exc}"
                assert message is None or str(exc) == message
            completed = True
        assert ran_out and completed
