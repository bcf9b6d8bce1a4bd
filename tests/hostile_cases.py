"""Buffers for the hostile-input tests (allocation failure, leaks, threads).

``SUCCESSES``: rows that decode, every value type in each section it may
stand in, with the cell flag, int64 extras, the row flag, several rows, and
sections of more cells than a section holds on the stack, one of them more
than twice the call's first section buffer, so that the buffer is made and
then grown twice.

``FAILURES``: one buffer body for every distinct failure in every place it
can arise (the header, a row, a primary-key cell, a data cell), each with the
exception and message it must end in. Cell failures come after a cell that
decoded, so objects already built must be given back; the failing cell's
name is long, so a name copy that is not freed shows in resident memory. A few
cases carry a name or string above the in-place limit (``HEAP``), whose bytes
the decoder copies to the heap, on each path that must free that copy; two
fail in a section of more cells than it holds on the stack, one after the
call's section buffer has grown.

Each case is (id, body, outcome): ``body`` is what follows the header (or,
for header failures, the whole buffer, see ``buffers``) and ``outcome`` is
None for a success or (exception type, message).
"""

from dataclasses import replace

from corvane_encoder import (
    INT64_MAX,
    INT64_MIN,
    TAG_CELL,
    TAG_ROW_DATA,
    TAG_ROW_PK,
    binary,
    boolean,
    data_cell,
    double,
    encode_rows,
    pk_cell,
    row,
    string,
    u32,
    with_header,
)
from decoder_facts import (
    OP_DATA_VALUE,
    OP_PK_VALUE,
    OP_UTF_STRING,
    CELL_CHECKSUM_MISMATCH,
    CHECKSUM_MISMATCH,
    END_OF_BUFFER,
    EXPECT_CELL_CHECKSUM,
    EXPECT_CELL_NAME,
    EXPECT_CELL_VALUE,
    EXPECT_ROW_CHECKSUM,
    EXPECT_ROW_START,
    INVALID_HEADER,
    NEGATIVE_SIZE,
    RAW_BYTE_EOF,
    SECTION_BUFFER_FIRST,
    SECTION_CELLS,
    SHORT_INT32,
    SHORT_INT64,
    UNSUPPORTED_DATA_TYPE,
    UNSUPPORTED_PK_TYPE,
    UTF_IN_PLACE_LIMIT,
)

LONG = "n" * 1024
TEXT = "t\u00e9xt " * 200
# Just above the in-place limit of names and strings.
HEAP = "h" * (UTF_IN_PLACE_LIMIT + 1)


# A primary-key section that goes past the stack into the call's buffer, and
# a length of data section past the buffer's first doubling.
_BUFFERED_PK = [pk_cell("k", n) for n in range(SECTION_CELLS + 2)]
_GROWN = 2 * SECTION_BUFFER_FIRST + 2


def _data_cells(n):
    """n data cells, every other one None: a cell that a call shares from
    its second row on, so that a failure releases shared cells as well as
    cells of its own, the 65th, 129th and 257th among them, whose arrival
    moves the section's cells or grows their buffer."""
    return [data_cell("d", k) if k % 2 else data_cell("d") for k in range(n)]


def _success_rows():
    yield "pk-integer", [row([pk_cell("id", -7)])]
    yield "pk-string", [row([pk_cell("id", TEXT)])]
    yield "pk-binary", [row([pk_cell("id", bytes(range(256)) * 4)])]
    yield "data-integer", [row(data=[data_cell("i", INT64_MIN)])]
    yield "data-double", [row(data=[data_cell("d", double(2.5))])]
    yield "data-boolean", [row(data=[data_cell("t", True), data_cell("f", boolean(False))])]
    yield "data-string", [row(data=[data_cell("s", string(TEXT))])]
    yield "heap-name-and-string", [row([pk_cell(HEAP, HEAP)], [data_cell(HEAP + "d", string(HEAP + "\u00e9"))])]
    yield "data-binary", [row(data=[data_cell("b", binary(b"\x00\xff" * 600))])]
    yield "data-no-value", [row(data=[data_cell("n")])]
    yield "extras", [row(data=[data_cell("x", 3, flag=9, int64=INT64_MAX), data_cell("g", flag=1), data_cell("h", int64=-1)])]
    yield "row-flag", [row([pk_cell("id", 1)], [data_cell("v", "ab")], flag=True)]
    yield "several-rows", [
        row([pk_cell("k", n), pk_cell("s", "r%d" % n)], [data_cell("v", n * 0.5, int64=n), data_cell("w", bytes(n))])
        for n in range(4)
    ]
    # The primary-key section makes the call's buffer; the data section finds
    # it made, then grows it twice.
    yield "sections-buffered", [row(_BUFFERED_PK, _data_cells(_GROWN))]


SUCCESSES = [(name, encode_rows(rows)[4:], None) for name, rows in _success_rows()]

_GOOD_PK = pk_cell("id", 1).encode()
_GOOD_DATA = data_cell("v", "ab", int64=5).encode()
# A section that already holds a decoded cell, and the TAG_CELL of the next.
_PK = bytes([TAG_ROW_PK]) + _GOOD_PK + bytes([TAG_CELL])
_DATA = bytes([TAG_ROW_PK]) + _GOOD_PK + bytes([TAG_ROW_DATA]) + _GOOD_DATA + bytes([TAG_CELL])
_NAME = b"\x04" + u32(len(LONG)) + LONG.encode()
_PREFIX = bytes(4)
# TAG_ROW_CHECKSUM, after a cell that must fail before it is reached.
_MORE = b"\x09"


def _cell(cell):
    """A cell's bytes after its TAG_CELL."""
    return cell.encode()[1:]


def _wrong(cell):
    return _cell(type(cell)(**{**cell.__dict__, "checksum": cell.crc ^ 0x5A}))


def _cell_failures(body, pk):
    """The failures a cell of either section can end in."""
    where = OP_PK_VALUE if pk else OP_DATA_VALUE
    unsupported = UNSUPPORTED_PK_TYPE if pk else UNSUPPORTED_DATA_TYPE
    cell = pk_cell if pk else data_cell
    yield "name-tag", body + b"\x05", (ValueError, EXPECT_CELL_NAME % 5)
    yield "name-length-short", body + b"\x04\x01\x00", (ValueError, SHORT_INT32)
    yield "name-negative", body + b"\x04" + u32(-1), (ValueError, NEGATIVE_SIZE % OP_UTF_STRING)
    yield "name-short", body + _NAME[:-1], (ValueError, END_OF_BUFFER % OP_UTF_STRING)
    yield "type", body + _NAME + b"\x05" + _PREFIX + b"\x80", (ValueError, unsupported % -128)
    yield "integer-short", body + _NAME + b"\x05" + _PREFIX + b"\x00" + bytes(7), (
        ValueError,
        SHORT_INT64,
    )
    yield "string-length-short", body + _NAME + b"\x05" + _PREFIX + b"\x03\x01", (
        ValueError,
        SHORT_INT32,
    )
    yield "string-negative", body + _NAME + b"\x05" + _PREFIX + b"\x03" + u32(-2), (
        ValueError,
        NEGATIVE_SIZE % OP_UTF_STRING,
    )
    yield "string-short", body + _NAME + b"\x05" + _PREFIX + b"\x03" + u32(2000) + TEXT.encode()[:1999], (
        ValueError,
        END_OF_BUFFER % OP_UTF_STRING,
    )
    yield "string-utf8", body + _cell(cell(LONG, string(b"ok\xc3("))), (
        UnicodeDecodeError,
        "'utf-8' codec can't decode byte 0xc3 in position 2: invalid continuation byte",
    )
    yield "binary-negative", body + _NAME + b"\x05" + _PREFIX + b"\x07" + u32(-(2**31)), (
        ValueError,
        NEGATIVE_SIZE % where,
    )
    yield "binary-short", body + _NAME + b"\x05" + _PREFIX + b"\x07" + u32(3) + b"ab", (
        ValueError,
        END_OF_BUFFER % where,
    )
    yield "checksum-tag", body + _cell(cell(LONG, TEXT))[:-2] + b"\x06\x00", (
        ValueError,
        EXPECT_CELL_CHECKSUM % 6,
    )
    yield "checksum", body + _wrong(cell(LONG, TEXT)), (ValueError, CELL_CHECKSUM_MISMATCH)
    # A cell whose folded bytes are all zero, cut after TAG_CELL_CHECKSUM.
    zero = cell("", 0) if pk else cell("")
    yield "checksum-eof", body + _cell(zero)[:-1], (ValueError, RAW_BYTE_EOF)
    yield "name-utf8", body + _cell(cell(b"\xff" + LONG.encode(), 1)), (
        UnicodeDecodeError,
        "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte",
    )
    # Sound cells with a byte after them, whose objects are built once the
    # whole cell has been read: their failures come while they are built.
    yield "string-utf8-then-more", body + _cell(cell(LONG, string(b"ok\xc3("))) + _MORE, (
        UnicodeDecodeError,
        "'utf-8' codec can't decode byte 0xc3 in position 2: invalid continuation byte",
    )
    yield "name-utf8-then-more", body + _cell(cell(b"\xff" + LONG.encode(), 1)) + _MORE, (
        UnicodeDecodeError,
        "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte",
    )
    yield "binary-checksum", body + _wrong(cell(LONG, binary(b"abc"))) + _MORE, (ValueError, CELL_CHECKSUM_MISMATCH)


def _failure_cases():
    yield "header-short", b"\x75\x00", (ValueError, SHORT_INT32)
    yield "header-wrong", b"\xff\xff\xff\xff" + b"\x01\x09\x00", (
        ValueError,
        INVALID_HEADER % (0x75, 0xffffffff),
    )
    yield "row-first-tag", b"\x09\x00", (ValueError, EXPECT_ROW_START % 9)
    yield "row-checksum-tag", _PK[:-1] + b"\x85", (ValueError, EXPECT_ROW_CHECKSUM % -123)
    yield "row-checksum", row([pk_cell("id", 1)], [data_cell(LONG, TEXT)], checksum=0).encode(), (
        ValueError,
        CHECKSUM_MISMATCH,
    )
    yield "row-checksum-eof", b"\x01\x09", (ValueError, RAW_BYTE_EOF)
    for name, body, outcome in _cell_failures(_PK, True):
        yield "pk-" + name, body, outcome
    yield "pk-value-tag", _PK + _NAME + b"\x0a\x00", (ValueError, EXPECT_CELL_VALUE % 10)
    for name, body, outcome in _cell_failures(_DATA, False):
        yield "data-" + name, body, outcome
    yield "data-boolean-missing", _DATA + _NAME + b"\x05" + _PREFIX + b"\x02", (
        ValueError,
        EXPECT_CELL_CHECKSUM % 5,
    )
    yield "data-int64-short", _DATA + _NAME + b"\x07" + bytes(5), (
        ValueError,
        SHORT_INT64,
    )
    # After a value was built (and the int64, for the checksum), with the
    # name in a heap copy.
    heap_cell = data_cell(HEAP, string(TEXT), int64=-(2**40))
    yield "heap-data-value-int64-short", _DATA + _cell(heap_cell)[:-9] + bytes(2), (
        ValueError,
        SHORT_INT64,
    )
    yield "heap-data-int64-checksum", _DATA + _wrong(heap_cell), (ValueError, CELL_CHECKSUM_MISMATCH)
    binary_int64 = data_cell(LONG, binary(b"abc"), flag=3, int64=INT64_MIN)
    yield "data-binary-int64-checksum", _DATA + _wrong(binary_int64) + _MORE, (ValueError, CELL_CHECKSUM_MISMATCH)
    yield "heap-pk-value-tag", _PK + b"\x04" + u32(len(HEAP)) + HEAP.encode() + b"\x06\x00", (
        ValueError,
        EXPECT_CELL_VALUE % 6,
    )
    yield "heap-pk-integer-short", _PK + _cell(pk_cell(HEAP, 1))[:-4], (
        ValueError,
        SHORT_INT64,
    )
    yield "heap-data-name-utf8", _DATA + _cell(data_cell(HEAP.encode() + b"\xc3(")), (
        UnicodeDecodeError,
        f"'utf-8' codec can't decode byte 0xc3 in position {len(HEAP)}: invalid continuation byte",
    )
    yield "heap-pk-string-utf8", _PK + _cell(pk_cell("s", string(HEAP.encode() + b"\xff"))), (
        UnicodeDecodeError,
        f"'utf-8' codec can't decode byte 0xff in position {len(HEAP)}: invalid start byte",
    )
    # A primary-key section in the call's buffer before a data section that
    # fails with the stack full, with a cell in the buffer, or once the
    # buffer has grown twice.
    bad = data_cell(LONG, TEXT)
    for name, good in (("stack-full", SECTION_CELLS), ("buffered", SECTION_CELLS + 1), ("grown", _GROWN)):
        cells = _data_cells(good) + [replace(bad, checksum=bad.crc ^ 0x5A)]
        yield "section-" + name + "-checksum", row(_BUFFERED_PK, cells).encode(), (ValueError, CELL_CHECKSUM_MISMATCH)


FAILURES = list(_failure_cases())
_GOOD_ROW = encode_rows([row([pk_cell("id", 1)], [data_cell("v", "ab")])])[4:]


def buffers(name, body, outcome):
    """The buffers that one case gives to parse_single_row and to parse_multiple_rows.

    Header failures are whole buffers. Otherwise both get the header and the
    body, and for a failure the list call gets a decoded row before it, which
    it must give back.
    """
    if name.startswith("header-"):
        return body, body
    if outcome is None:
        return with_header(body), with_header(body)
    return with_header(body), with_header(_GOOD_ROW + body)
