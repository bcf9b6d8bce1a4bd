"""Hostile-input cases for the names, string values and cells that one call shares (its memo).

Same format as hostile_cases.py, whose sweeps (allocation failure, leaks,
threads, and the sanitizer run of the whole suite) take these too: each case
is (id, body, outcome), ``body`` following the header and ``outcome`` None
for a success or (exception type, message). In every failure, names or
values (and, in the cells- cases, whole cells) have already been shared when
the call fails, so the memo holds references that the failure path must give
back, exactly once; some cases have moved the memo to its heap table first,
or filled it. The cells are kept in the call's record, which never
allocates, so no refusal of the store's own memory needs a case.
"""

from corvane_encoder import binary, data_cell, encode_rows, pk_cell, row, string
from decoder_facts import CELL_CHECKSUM_MISMATCH, CHECKSUM_MISMATCH, MEMO_MAX_ENTRIES, MEMO_TABLES, UTF_IN_PLACE_LIMIT, VALUE_SHARE_MAX
from memo_mirror import crowd

# Above the in-place limit: decoded from a heap copy and never kept.
LONG = "L" * (UTF_IN_PLACE_LIMIT + 1)
# Two names of one length whose hashes differ but whose lookups start in one
# slot of the call's record: the second is found past the first, by its bytes.
SAME_SLOT = tuple(crowd(2, pattern=b"k%d"))
# More distinct names than the call's record holds: the memo moves to the heap.
GROWN = ["g%02d" % i for i in range(MEMO_TABLES[0] + 8)]
# More distinct names than the first heap table holds: the memo moves from
# one heap table to the next, giving the first back.
GROWN_TWICE = ["n%03d" % i for i in range(MEMO_TABLES[1] + 22)]
# Distinct names of one length, up to the memo's bound and past it (a failure
# only: sweeping every allocation point of a call this wide costs seconds,
# and the full memo's success is tested beside the bound).
FULL = ["f%04d" % i for i in range(MEMO_MAX_ENTRIES + 6)]
# Short string values that repeat, more of them than the record holds, and
# values either side of the longest length that is shared.
VALUES = ["v%02d" % i for i in range(40)]
EDGE_VALUES = ["e" * VALUE_SHARE_MAX, "E" * (VALUE_SHARE_MAX + 1)]


# Every ASCII character, each a name of one byte: a list call holds the str
# of each once, for all its cells, and gives it back when it ends.
ASCII = [bytes([c]) for c in range(1, 128)]


def one_character_rows(count):
    """Rows of every ASCII character as a name, in another order each row, with longer names, an empty one and a zero byte among them."""
    longer = [b"ab", b"abcde", b"abcdefghi", b"abcdefghijklmnop"]
    rows = []
    for i in range(count):
        names = ASCII[i * 17 % 127 :] + ASCII[: i * 17 % 127]
        if i % 2:
            names = names[::-1]
        for k, name in enumerate(longer + [b"\x00", b""]):
            names.insert((k * 29 + i * 11) % len(names), name)
        half = len(names) // 2
        rows.append(row([pk_cell(n, i) for n in names[:half]], [data_cell(n, k % 3) for k, n in enumerate(names[half:])]))
    return rows


def _shared_row(n):
    return row(
        [pk_cell("id", n), pk_cell("tenant", "t%d" % n)],
        [
            data_cell("id", n * 0.5),  # the same name in both sections
            data_cell("value", "v" * n, int64=n),
            data_cell("", True),
            data_cell("x", binary(bytes(n))),
            data_cell("value"),  # twice in one row
        ],
    )


def _body(rows):
    return encode_rows(rows)[4:]


def _success_rows():
    yield "names-shared", [_shared_row(n) for n in range(4)]
    yield "names-rotating", [
        row(data=[data_cell(name, i) for name in (["a1", "b2", "c3", "d4"] * 2)[i : i + 3 - i % 2]]) for i in range(4)
    ]
    yield "names-same-slot", [row(data=[data_cell(SAME_SLOT[i % 2], i), data_cell(SAME_SLOT[1 - i % 2])]) for i in range(3)]
    # Each column's name changes from row to row: swapped, one byte apart,
    # and a row of more columns, then of fewer, than the one before it.
    yield "names-columns-changing", [
        row([pk_cell(x, i)], [data_cell(y, i), data_cell(z)] * (1 + i % 2))
        for i, (x, y, z) in enumerate([("ka", "kb", "name-0"), ("kb", "ka", "name-1"), ("ka", "ka", "name-0"), ("kb", "kb", "nbme-0")])
    ]
    yield "names-zero-tails", [row(data=[data_cell(b"k\x00" + bytes([i % 3]), i)]) for i in range(6)]
    yield "names-long-repeated", [row([pk_cell(LONG, i)], [data_cell(LONG)]) for i in range(2)]
    yield "names-one-character", one_character_rows(3)
    yield "names-memo-grown-twice", [row(data=[data_cell(name) for name in GROWN_TWICE]) for _ in range(2)]
    yield "names-memo-grown", [row(data=[data_cell(name, i) for name in GROWN[i:] + GROWN[:i]]) for i in range(3)]
    yield "values-shared", [
        row(
            [pk_cell("tenant", "t-%d" % (i % 2)), pk_cell("id", i)],
            [data_cell("status", VALUES[(i * 7 + k) % len(VALUES)]) for k in range(12)]
            + [data_cell("edge", value) for value in EDGE_VALUES]
            + [data_cell("same-as-name", "status", int64=i)],
        )
        for i in range(6)
    ]


# Cells that one call shares: a name and a value that are shared objects
# (None, True, False, small ints, shared and one-character strs, one-character
# names), with and without an int64, beside cells that are never shared (a
# float, a bytearray, an int64 outside the small ints). Cells are shared from
# a call's second row on: in the failures, the list call's good first row
# opens the sharing, and the failing row repeats every cell.
CELLS = [
    data_cell("status", "open"),
    data_cell("d", True),
    data_cell("d", False),
    data_cell("gone"),
    data_cell("n", 7, int64=3),
    data_cell("n", 7, int64=4),
    data_cell("n", 7),
    data_cell("c", "x"),
    data_cell("e", ""),
    data_cell("f", 0.5),
    data_cell("b", binary(b"ab")),
    data_cell("big", 7, int64=2**40),
]


def cells_row(i):
    return row([pk_cell("kind", "a"), pk_cell("id", i % 3)], CELLS[i % 3 :] + CELLS[: i % 3])


SUCCESS_ROWS = dict(_success_rows())
SUCCESS_ROWS["cells-shared"] = [cells_row(i) for i in range(8)]
# More distinct cells than the call's first table keeps, each third cell one
# that repeats so that the lookups go on: cells take the slots of earlier
# ones, which the call gives back as it replaces them, until the call moves
# its cells to a heap table (the sweeps refuse it too).
SUCCESS_ROWS["cells-replaced"] = [
    row(data=[data_cell("r")]),
    row(data=[data_cell("x%03d" % (i // 3)) if i % 3 else data_cell("r") for i in range(3 * 400)]),
]
NAME_SUCCESSES = [(name, _body(rows), None) for name, rows in SUCCESS_ROWS.items()]

# One row (parse_single_row reads no further) whose names repeat, within the
# row and, for parse_multiple_rows, those of the good row before it.
_NAMES = [pk_cell("id", 1), pk_cell("v", "ab")]
_REPEATED = [data_cell("id", 2.5), data_cell("v", "cd", int64=3), data_cell("value"), data_cell("value", True)]


def _failing(*cells, checksum=None):
    return _body([row(_NAMES, _REPEATED + list(cells), checksum=checksum)])


def _failure_cases():
    yield "names-shared-then-cell-checksum", _failing(data_cell("value", 1, checksum=0)), (
        ValueError,
        CELL_CHECKSUM_MISMATCH,
    )
    yield "names-shared-then-row-checksum", _failing(checksum=0x55), (ValueError, CHECKSUM_MISMATCH)
    yield "names-shared-then-string-utf8", _failing(data_cell("value", string(b"\xe2\x82"))), (
        UnicodeDecodeError,
        "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data",
    )
    yield "names-shared-then-name-utf8", _failing(data_cell(b"valu\xe9")), (
        UnicodeDecodeError,
        "'utf-8' codec can't decode byte 0xe9 in position 4: unexpected end of data",
    )
    # The same bytes before the zero as a kept name, an invalid byte after it
    # (never decoded), then the invalid name on its own.
    yield "names-zero-tail-then-utf8", _failing(data_cell(b"k\x00\xff"), data_cell(b"k\x00\xff"), data_cell(b"k\xff")), (
        UnicodeDecodeError,
        "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte",
    )
    yield "names-one-character-then-cell-checksum", _failing(*[data_cell(c) for c in ASCII], data_cell("v", 1, checksum=0)), (
        ValueError,
        CELL_CHECKSUM_MISMATCH,
    )
    yield "names-long-repeated-then-checksum", _failing(data_cell(LONG), data_cell(LONG, 1, checksum=0)), (
        ValueError,
        CELL_CHECKSUM_MISMATCH,
    )
    yield "names-memo-grown-twice-then-checksum", _failing(*[data_cell(name) for name in GROWN_TWICE + GROWN_TWICE[::-1]], checksum=1), (
        ValueError,
        CHECKSUM_MISMATCH,
    )
    yield "names-memo-grown-then-checksum", _failing(*[data_cell(name) for name in GROWN + GROWN], checksum=1), (
        ValueError,
        CHECKSUM_MISMATCH,
    )
    yield "names-memo-full-then-cell-checksum", _failing(
        *[data_cell(name) for name in FULL], data_cell(FULL[3], 1, checksum=0)
    ), (ValueError, CELL_CHECKSUM_MISMATCH)
    _values = [data_cell("s", value) for value in VALUES + VALUES + EDGE_VALUES * 2]
    yield "values-shared-then-cell-checksum", _failing(*_values, data_cell("s", VALUES[1], checksum=0)), (
        ValueError,
        CELL_CHECKSUM_MISMATCH,
    )
    yield "values-shared-then-string-utf8", _failing(*_values, data_cell("s", string(b"v0\xff"))), (
        UnicodeDecodeError,
        "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte",
    )

    _cells = CELLS + CELLS
    yield "cells-shared-then-cell-checksum", _failing(*_cells, data_cell("d", True, checksum=0)), (
        ValueError,
        CELL_CHECKSUM_MISMATCH,
    )
    yield "cells-shared-then-row-checksum", _failing(*_cells, checksum=0x55), (ValueError, CHECKSUM_MISMATCH)
    yield "cells-shared-then-string-utf8", _failing(*_cells, data_cell("status", string(b"op\xff"))), (
        UnicodeDecodeError,
        "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte",
    )


NAME_FAILURES = list(_failure_cases())
