"""Row framing, row checksums, several rows, what follows the last row, and the lists of a row's sections."""

import gc
import os
import struct
import subprocess
import sys
from dataclasses import replace

import pytest

from cell_paths import LONG_TAIL, ROOM_ROW
from checks import assert_error, same
from corvane_encoder import (
    INT64_MAX,
    INT64_MIN,
    binary,
    boolean,
    data_cell,
    double,
    encode_rows,
    expected,
    pk_cell,
    raw_value,
    row,
    with_header,
)
from decoder_facts import (
    CELL_CHECKSUM_MISMATCH,
    CHECKSUM_MISMATCH,
    EXPECT_CELL_NAME,
    EXPECT_ROW_CHECKSUM,
    EXPECT_ROW_START,
    RAW_BYTE_EOF,
    UNSUPPORTED_PK_TYPE,
    UTF_IN_PLACE_LIMIT,
)
from hostile_env import under_sanitizer
from platform_checks import CPYTHON, FREE_THREADED

ONE_CELL = "01 03040200000069640500000000000100000000000000 0a0a"  # pk cell id = 1, no row tags
WORKED_ROW = row(pk=[pk_cell("id", 1)], data=[data_cell("v", "ab")])

# Rows of every shape, for the loops over truncations and corrupted checksums.
ROWS = [
    WORKED_ROW,
    row(pk=[]),
    row(
        pk=[pk_cell("k", b"\x00\x01"), pk_cell("s", "ß")],
        data=[
            data_cell("d", double(-2.25), flag=0x80),
            data_cell("b", boolean(True, raw=0x7F), int64=INT64_MIN),
            data_cell(""),
        ],
        flag=True,
    ),
    row(data=[data_cell("n", flag=0, int64=INT64_MAX), data_cell("x", binary(b""))]),
    row(pk=[pk_cell("", 0)], data=[]),
]


@pytest.mark.parametrize(
    "body",
    ["01 09 00", "02 09 00", "01 02 09 00", "01 08 09 07", "02 08 09 07", "01 02 08 09 07"],
)
def test_rows_without_cells(corvane, body):
    data = with_header(body)
    same(corvane.parse_single_row(data), ([], []))
    same(corvane.parse_multiple_rows(data), [([], [])])


@pytest.mark.parametrize("flag", [False, True], ids=["plain", "flagged"])
def test_worked_example(corvane, flag):
    r = row(pk=WORKED_ROW.pk, data=WORKED_ROW.data, flag=flag)
    data = encode_rows([r])
    wanted = ([("id", 1)], [("v", "ab")])
    same(corvane.parse_single_row(data), wanted)
    same(corvane.parse_multiple_rows(data), [wanted])


@pytest.mark.parametrize("flag", [False, True], ids=["plain", "flagged"])
def test_one_cell_row(corvane, flag):
    data = with_header(ONE_CELL + ("08 09 85" if flag else "09 82"))
    same(corvane.parse_single_row(data), ([("id", 1)], []))


@pytest.mark.parametrize(
    "body, good",
    [
        pytest.param(ONE_CELL + "09", 0x82, id="one-cell"),
        pytest.param(ONE_CELL + "08 09", 0x85, id="one-cell-flagged"),
        pytest.param("01 09", 0x00, id="empty"),
        pytest.param("01 08 09", 0x07, id="empty-flagged"),
    ],
)
def test_every_wrong_row_checksum(entry, body, good):
    for stored in range(256):
        if stored != good:
            assert_error(entry, with_header(body + f"{stored:02x}"), ValueError, CHECKSUM_MISMATCH)


@pytest.mark.parametrize(
    "body, message",
    [
        # A row opens with TAG_ROW_PK or TAG_ROW_DATA, each section at most once, pk first.
        pytest.param("01 01 09 00", EXPECT_ROW_CHECKSUM % 1, id="pk-twice"),
        pytest.param("02 02 09 00", EXPECT_ROW_CHECKSUM % 2, id="data-twice"),
        pytest.param("02 01 09 00", EXPECT_ROW_CHECKSUM % 1, id="pk-after-data"),
        pytest.param("01 08 02 09 00", EXPECT_ROW_CHECKSUM % 2, id="data-after-flag"),
        pytest.param("01 08 08 09 00", EXPECT_ROW_CHECKSUM % 8, id="flag-twice"),
        pytest.param("01 85 09 00", EXPECT_ROW_CHECKSUM % -123, id="tag-0x85"),
        pytest.param("02 ff 09 00", EXPECT_ROW_CHECKSUM % -1, id="tag-0xff"),
        pytest.param("01 0a 09 00", EXPECT_ROW_CHECKSUM % 10, id="cell-checksum-tag"),
        pytest.param("01 00 09 00", EXPECT_ROW_CHECKSUM % 0, id="tag-0"),
        pytest.param(ONE_CELL + "01 09 00", EXPECT_ROW_CHECKSUM % 1, id="pk-after-pk-cell"),
        pytest.param(
            "02" + data_cell("v").encode().hex() + "02 09 00",
            EXPECT_ROW_CHECKSUM % 2,
            id="data-after-data-cell",
        ),
        # The buffer ends where a row tag is expected: the previous tag is named.
        pytest.param("01 08", EXPECT_ROW_CHECKSUM % 8, id="end-after-flag"),
        pytest.param("02 08", EXPECT_ROW_CHECKSUM % 8, id="end-after-data-flag"),
        pytest.param("01 02", EXPECT_ROW_CHECKSUM % 2, id="end-after-data"),
        pytest.param(ONE_CELL, EXPECT_ROW_CHECKSUM % 10, id="end-after-cell"),
        pytest.param("01 03", EXPECT_CELL_NAME % 3, id="end-after-tag-cell"),
        # The buffer ends where the row checksum byte is expected.
        pytest.param("01 09", RAW_BYTE_EOF, id="no-checksum-byte-sum-0"),
        pytest.param("01 08 09", CHECKSUM_MISMATCH, id="no-checksum-byte-sum-7"),
        pytest.param(ONE_CELL + "09", CHECKSUM_MISMATCH, id="no-checksum-byte-one-cell"),
    ],
)
def test_row_framing_errors(entry, body, message):
    assert_error(entry, with_header(body), ValueError, message)


def test_two_rows(corvane):
    rows = [WORKED_ROW, row(data=[data_cell("x", 2.5, int64=-1)], flag=True)]
    data = encode_rows(rows)
    same(corvane.parse_multiple_rows(data), expected(rows))
    same(corvane.parse_single_row(data), expected(rows)[0])


def test_many_rows_in_order(corvane):
    rows = [row(pk=[pk_cell("i", i)], data=[data_cell("sq", i * i)]) for i in range(200)]
    same(corvane.parse_multiple_rows(encode_rows(rows)), expected(rows))


# (primary-key cells, data cells) of each row of one call. The cells of a
# section beyond its 64th go to one buffer that the call keeps: a larger
# section grows it, a later smaller one finds it large enough already.
SECTION_SIZES = {
    "growing-row-by-row": [(65, 129), (257, 513), (1025, 0)],
    "grown-then-smaller": [(300, 65), (66, 0), (0, 129), (64, 64)],
    "buffer-filled-by-pk-then-grown-by-data": [(128, 129)],
}


@pytest.mark.parametrize("sizes", SECTION_SIZES.values(), ids=SECTION_SIZES.keys())
def test_sections_of_one_call_share_its_buffer(corvane, sizes):
    rows = [row([pk_cell("k", i) for i in range(p)], [data_cell("d", "v%d" % i) for i in range(d)]) for p, d in sizes]
    got = corvane.parse_multiple_rows(encode_rows(rows))
    same(got, expected(rows))
    if CPYTHON:  # object sizes are CPython's: each list is made at its exact size
        assert [[sys.getsizeof(section) for section in r] for r in got] == [
            [sys.getsizeof([None] * p), sys.getsizeof([None] * d)] for p, d in sizes
        ]


@pytest.mark.parametrize(
    "bad, message",
    [
        pytest.param(row(pk=[], checksum=0x01), CHECKSUM_MISMATCH, id="row-checksum"),
        pytest.param(row(data=[data_cell("v", "ab", checksum=0)]), CELL_CHECKSUM_MISMATCH, id="cell-checksum"),
        pytest.param(row(pk=[pk_cell("v", raw_value(1))]), UNSUPPORTED_PK_TYPE % 1, id="pk-type"),
    ],
)
def test_good_rows_then_corrupt_one(corvane, bad, message):
    data = encode_rows(ROWS + [bad])
    assert_error(corvane.parse_multiple_rows, data, ValueError, message)
    same(corvane.parse_single_row(data), expected(ROWS)[0])


def test_byte_between_rows_is_not_skipped(corvane):
    data = encode_rows([WORKED_ROW]) + b"\x00" + WORKED_ROW.encode()
    assert_error(corvane.parse_multiple_rows, data, ValueError, EXPECT_ROW_START % 0)


@pytest.mark.parametrize("trailing", ["00", "01", "02", "09", "80", "ff"])
def test_one_trailing_byte_is_ignored(corvane, trailing):
    data = encode_rows(ROWS) + bytes.fromhex(trailing)
    same(corvane.parse_multiple_rows(data), expected(ROWS))
    same(corvane.parse_single_row(data), expected(ROWS)[0])


@pytest.mark.parametrize(
    "trailing, message",
    [
        pytest.param("01 09", RAW_BYTE_EOF, id="empty-row-without-checksum"),
        pytest.param("02 08", EXPECT_ROW_CHECKSUM % 8, id="flag-without-checksum"),
        pytest.param("00 00", EXPECT_ROW_START % 0, id="zeros"),
        pytest.param("ff ff ff", EXPECT_ROW_START % -1, id="0xff"),
        pytest.param("01 09 01", CHECKSUM_MISMATCH, id="row-with-wrong-checksum"),
    ],
)
def test_two_or_more_trailing_bytes_are_a_row(corvane, trailing, message):
    data = encode_rows(ROWS) + bytes.fromhex(trailing)
    assert_error(corvane.parse_multiple_rows, data, ValueError, message)
    same(corvane.parse_single_row(data), expected(ROWS)[0])


def test_trailing_bytes_forming_a_row_are_decoded(corvane):
    data = encode_rows([WORKED_ROW]) + bytes.fromhex("02 09 00")
    same(corvane.parse_multiple_rows(data), expected([WORKED_ROW]) + [([], [])])


def test_single_row_ignores_everything_after_first_row(corvane):
    data = encode_rows([WORKED_ROW]) + bytes(range(256))
    same(corvane.parse_single_row(data), expected([WORKED_ROW])[0])


def test_every_truncation(corvane):
    data = encode_rows(ROWS)
    ends = [4]
    for r in ROWS:
        ends.append(ends[-1] + len(r.encode()))
    for cut in range(len(data)):
        part = data[:cut]
        complete = [i for i, end in enumerate(ends) if end <= cut]
        # A row that ends at the cut, or one byte before it, is the last row returned.
        if cut >= 4 and cut - ends[complete[-1]] <= 1:
            same(corvane.parse_multiple_rows(part), expected(ROWS[: complete[-1]]))
        else:
            with pytest.raises(ValueError) as info:
                corvane.parse_multiple_rows(part)
            assert type(info.value) is ValueError, cut
        if cut >= ends[1]:
            same(corvane.parse_single_row(part), expected(ROWS)[0])
        else:
            with pytest.raises(ValueError) as info:
                corvane.parse_single_row(part)
            assert type(info.value) is ValueError, cut


def _corruptions(r):
    """The row with its checksum byte, or one cell's, flipped in each bit."""
    for bit in range(8):
        yield replace(r, checksum=r.crc ^ (1 << bit)), CHECKSUM_MISMATCH
    n = len(r.pk or ())
    for index, cell in enumerate(r.cells):
        for bit in range(8):
            cells = list(r.cells)
            cells[index] = replace(cell, checksum=cell.crc ^ (1 << bit))
            bad = replace(
                r,
                pk=None if r.pk is None else tuple(cells[:n]),
                data=None if r.data is None else tuple(cells[n:]),
            )
            yield bad, CELL_CHECKSUM_MISMATCH


def test_every_checksum_bit_flipped(corvane):
    for at, r in enumerate(ROWS):
        before, after = ROWS[:at], ROWS[at + 1 :]
        for bad, message in _corruptions(r):
            data = encode_rows(before + [bad] + after)
            assert_error(corvane.parse_multiple_rows, data, ValueError, message)
            if at == 0:
                assert_error(corvane.parse_single_row, data, ValueError, message)
            else:
                same(corvane.parse_single_row(data), expected(ROWS)[0])


# ---- the lists of a row's sections ---------------------------------------------
# A section's list is made at once with exactly its cells, from the stack's
# 64 or the call's buffer past them; from there on it is any list, which
# grows, shrinks, is sorted and is freed as one that Python made.
LIST_SIZES = [0, 1, 2, 63, 64, 65, 300]


def _list_rows(n):
    # The data cells hold floats: cells that no other object of the call holds.
    return [row([pk_cell("k", i) for i in range(n)], [data_cell("d%d" % (i % 7), i * 0.5) for i in range(n)]) for _ in range(2)]


def _exercise(got, n):
    """Runs list operations on the decoded list ``got`` and on a plain copy alike; they must agree after each."""
    plain = list(got)
    extra = [("x", i) for i in range(n + 70)]
    steps = [
        lambda lst: lst.append(("a", 1)),
        lambda lst: lst.extend(extra),
        lambda lst: lst.pop(),
        lambda lst: lst.pop(0),
        lambda lst: lst.insert(1, ("i", 2)),
        lambda lst: lst.__delitem__(slice(2, 5)),
        lambda lst: lst.__setitem__(slice(1, 3), extra[:9]),
        lambda lst: lst.__delitem__(slice(None, None, 2)),
        lambda lst: lst.sort(key=repr),
        lambda lst: lst.reverse(),
        lambda lst: lst.__delitem__(slice(3, None)),
        lambda lst: lst.extend(extra * 3),
        lambda lst: lst.clear(),
        lambda lst: lst.extend(extra[:5]),
    ]
    for k, step in enumerate(steps):
        step(got)
        step(plain)
        assert got == plain, f"after step {k}"


@pytest.mark.parametrize("entry", ["parse_single_row", "parse_multiple_rows"])
@pytest.mark.parametrize("n", LIST_SIZES)
def test_section_lists_behave_as_lists(corvane, entry, n):
    rows = _list_rows(n)
    decoded = getattr(corvane, entry)(encode_rows(rows))
    want = expected(rows) if entry == "parse_multiple_rows" else expected(rows)[0]
    same(decoded, want)
    sections = [s for r in decoded for s in r] if entry == "parse_multiple_rows" else list(decoded)
    for section in sections:
        assert type(section) is list and len(section) == n
        if CPYTHON and not FREE_THREADED:  # each made at its exact size, as PyList_New(n) makes it
            assert sys.getsizeof(section) == sys.getsizeof([None] * n) == sys.getsizeof([]) + n * struct.calcsize("P")
        _exercise(section, n)
    if CPYTHON and n:
        # The list alone holds its cells: freed with it, each is let go.
        again = getattr(corvane, entry)(encode_rows(rows))
        first = (again[0] if entry == "parse_multiple_rows" else again)[1]
        cell = first[n // 2]
        held = sys.getrefcount(cell)
        del first, again
        gc.collect()
        assert sys.getrefcount(cell) == held - 1


@pytest.mark.skipif(not CPYTHON, reason="PYTHONMALLOC is CPython's")
@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer run checks every block itself")
def test_section_lists_and_bytearrays_under_the_debug_allocator():
    # The interpreter's debug hooks pad every block and check the pads and
    # the allocator a block goes back to: a list's block of cells, or a
    # bytearray's buffer, that is too small, or that came from another
    # allocator than the one the interpreter frees it to, fails the child
    # when the list or the bytearray grows or is freed.
    child = """
import sys
sys.path.insert(0, sys.argv[1])
import native_corvane
from corvane_encoder import data_cell, encode_rows, pk_cell, row
for n in (1, 2, 63, 64, 65, 300):
    data = [data_cell("d", i * 0.5) for i in range(n)] + [data_cell("b", bytes(range(i % 40))) for i in range(n)]
    rows = [row([pk_cell("k", i) for i in range(n)], data)] * 2
    for got in (native_corvane.parse_multiple_rows(encode_rows(rows)), [native_corvane.parse_single_row(encode_rows(rows))]):
        for section in [s for r in got for s in r]:
            for cell in section[n:]:
                cell[1].extend(b"x" * 100)
                del cell[1][:50]
            section.append(None)
            del section[: n // 2]
            section.extend([None] * n)
        del got
print("ok")
"""
    here = os.path.dirname(os.path.abspath(__file__))
    result = subprocess.run(
        [sys.executable, "-c", child, here], env={**os.environ, "PYTHONMALLOC": "debug"}, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr[-2000:]


# A cell that the one pass gives up on is read again from its own start by
# the checked readers, wherever it stands in its section: after cells the
# pass accepted (on the stack, or past it in the call's buffer), and before
# more. A name past the in-place limit (behind a zero byte, so that it
# decodes as the short one) or a string value past it always goes there.
GIVEN_UP = {
    "long-name": data_cell(b"long" + LONG_TAIL, 7),
    "long-string": data_cell("s", "v" * (UTF_IN_PLACE_LIMIT + 1)),
}


@pytest.mark.parametrize("before", [1, 2, 64, 65])
@pytest.mark.parametrize("kind", list(GIVEN_UP))
def test_a_cell_given_up_between_accepted_ones(corvane, kind, before):
    cells = [data_cell("c%d" % (i % 5), i) for i in range(before)] + [GIVEN_UP[kind]] + [data_cell("after", 1.5), GIVEN_UP[kind], data_cell("c0", 0)]
    rows = [row([pk_cell("id", 1)], cells), row([pk_cell("id", 2)], cells[::-1]), ROOM_ROW]
    data = encode_rows(rows)
    same(corvane.parse_multiple_rows(data), expected(rows))
    same(corvane.parse_single_row(data), expected(rows)[0])
    # Given up on and failing: its error, at its place.
    bad = replace(cells[before], checksum=cells[before].crc ^ 1)
    rows[1] = row([pk_cell("id", 2)], cells[:before] + [bad])
    assert_error(corvane.parse_multiple_rows, encode_rows(rows), ValueError, CELL_CHECKSUM_MISMATCH)
