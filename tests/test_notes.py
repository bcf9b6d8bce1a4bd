"""Every ValueError and UnicodeDecodeError of a decode says where the buffer went wrong.

The note (PEP 678, ``__notes__``) names the row, counted from 0, and the offset
of the element whose read failed, counted from the first byte of the buffer:
the unexpected tag byte (the end of the buffer when the tag is missing), the
first byte of a number or length that is short, negative or too long, the
type code byte, the stored checksum byte, the first byte of a name or string
that is not UTF-8. Header failures say ``header`` in place of a row. Type,
message and args are those of the exception without the note.

The buffers are hex, the header first; each case gives the entry points it
applies to, the message, and the note.
"""

import pytest

from checks import assert_error
from decoder_facts import (
    OP_DATA_VALUE,
    OP_PK_VALUE,
    OP_UTF_STRING,
    IN_HEADER,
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
    SHORT_INT32,
    SHORT_INT64,
    UNSUPPORTED_DATA_TYPE,
    UNSUPPORTED_PK_TYPE,
    note,
)
from hostile_cases import FAILURES, buffers

H = "75000000 "
PK = H + "01 03 04 00000000 05 00000000 "  # a primary-key cell named "", up to its type code
DATA = H + "02 03 04 00000000 05 00000000 "  # the same in the data section
BOTH = ("single", "multiple")

# (id, buffer, entries, exception, message, note)
CASES = [
    ("header-short", "7500", BOTH, ValueError, SHORT_INT32, note(IN_HEADER, 0, 2)),
    ("header-empty", "", BOTH, ValueError, SHORT_INT32, note(IN_HEADER, 0, 0)),
    ("header-wrong", "76000000 010900", BOTH, ValueError, INVALID_HEADER % (0x75, 0x76), note(IN_HEADER, 0, 7)),
    ("row-tag", H + "09 00", BOTH, ValueError, EXPECT_ROW_START % 9, note(0, 4, 6)),
    ("row-tag-missing", H, ("single",), ValueError, EXPECT_ROW_START % 0, note(0, 4, 4)),
    ("row-checksum-tag", H + "01 01 09 00", BOTH, ValueError, EXPECT_ROW_CHECKSUM % 1, note(0, 5, 8)),
    ("row-checksum-tag-missing", H + "01", ("single",), ValueError, EXPECT_ROW_CHECKSUM % 1, note(0, 5, 5)),
    ("row-checksum", H + "01 09 01", BOTH, ValueError, CHECKSUM_MISMATCH, note(0, 6, 7)),
    ("row-checksum-missing", H + "01 08 09", BOTH, ValueError, CHECKSUM_MISMATCH, note(0, 7, 7)),
    ("row-checksum-eof", H + "01 09", BOTH, ValueError, RAW_BYTE_EOF, note(0, 6, 6)),
    ("name-tag", H + "01 03 05", BOTH, ValueError, EXPECT_CELL_NAME % 5, note(0, 6, 7)),
    ("name-tag-missing", H + "01 03", BOTH, ValueError, EXPECT_CELL_NAME % 3, note(0, 6, 6)),
    ("name-length-short", H + "01 03 04 0100", BOTH, ValueError, SHORT_INT32, note(0, 7, 9)),
    ("name-negative", H + "02 03 04 ffffffff", BOTH, ValueError, NEGATIVE_SIZE % OP_UTF_STRING, note(0, 7, 11)),
    ("name-long", H + "02 03 04 05000000 6162", BOTH, ValueError, END_OF_BUFFER % OP_UTF_STRING, note(0, 7, 13)),
    ("value-tag", H + "01 03 04 00000000 0a 00", BOTH, ValueError, EXPECT_CELL_VALUE % 10, note(0, 11, 13)),
    ("pk-type", PK + "01", BOTH, ValueError, UNSUPPORTED_PK_TYPE % 1, note(0, 16, 17)),
    ("data-type", DATA + "80", BOTH, ValueError, UNSUPPORTED_DATA_TYPE % -128, note(0, 16, 17)),
    ("integer-short", DATA + "00 01", BOTH, ValueError, SHORT_INT64, note(0, 17, 18)),
    # The prefix is cut short too, but the read that fails last is the integer's.
    ("prefix-then-integer-short", H + "02 03 04 00000000 05 00", BOTH, ValueError, SHORT_INT64, note(0, 13, 13)),
    ("string-length-short", DATA + "03 01", BOTH, ValueError, SHORT_INT32, note(0, 17, 18)),
    ("string-negative", DATA + "03 feffffff", BOTH, ValueError, NEGATIVE_SIZE % OP_UTF_STRING, note(0, 17, 21)),
    ("string-long", DATA + "03 05000000 6162", BOTH, ValueError, END_OF_BUFFER % OP_UTF_STRING, note(0, 17, 23)),
    ("pk-binary-negative", PK + "07 00000080", BOTH, ValueError, NEGATIVE_SIZE % OP_PK_VALUE, note(0, 17, 21)),
    ("data-binary-long", DATA + "07 05000000 61", BOTH, ValueError, END_OF_BUFFER % OP_DATA_VALUE, note(0, 17, 22)),
    ("checksum-tag", PK + "00 0100000000000000 06", BOTH, ValueError, EXPECT_CELL_CHECKSUM % 6, note(0, 25, 26)),
    ("checksum-tag-missing", H + "02 03 04 00000000", BOTH, ValueError, EXPECT_CELL_CHECKSUM % 4, note(0, 11, 11)),
    ("flag-then-tag-missing", H + "02 03 04 00000000 06", BOTH, ValueError, EXPECT_CELL_CHECKSUM % 6, note(0, 12, 12)),
    ("cell-checksum", H + "02 03 04 01000000 76 0a 00", BOTH, ValueError, CELL_CHECKSUM_MISMATCH, note(0, 13, 14)),
    # A binary value's cell is checksummed as its bytes are copied, a
    # following int64 too; the mismatch points at the stored byte all the same.
    ("binary-cell-checksum", DATA + "07 01000000 61 0a 00 09", BOTH, ValueError, CELL_CHECKSUM_MISMATCH, note(0, 23, 25)),
    ("binary-int64-cell-checksum", DATA + "07 01000000 61 07 0500000000000000 0a 9d 09", BOTH, ValueError, CELL_CHECKSUM_MISMATCH, note(0, 32, 34)),
    ("cell-checksum-eof", H + "02 03 04 00000000 0a", BOTH, ValueError, RAW_BYTE_EOF, note(0, 12, 12)),
    ("int64-short", H + "02 03 04 00000000 07 0000", BOTH, ValueError, SHORT_INT64, note(0, 12, 14)),
    # The name b"\xff" checksums to f3; the text is built after the checksum.
    ("name-utf8", H + "02 03 04 01000000 ff 0a f3", BOTH, UnicodeDecodeError, "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte", note(0, 11, 14)),
    ("string-utf8", DATA + "03 02000000 61 ff", BOTH, UnicodeDecodeError, "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte", note(0, 21, 23)),
    # The same, each cell sound and followed by a byte, which the decoder
    # never reaches.
    ("name-utf8-then-more", H + "02 03 04 01000000 ff 0a f3 09", BOTH, UnicodeDecodeError, "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte", note(0, 11, 15)),
    ("string-utf8-then-more", DATA + "03 02000000 61 ff 0a 27 09", BOTH, UnicodeDecodeError, "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte", note(0, 21, 26)),
    # Later rows: counted from 0, offsets from the start of the buffer.
    ("second-row", H + "01 09 00  02 09 01", ("multiple",), ValueError, CHECKSUM_MISMATCH, note(1, 9, 10)),
    ("third-row", H + "01 09 00  02 08 09 07  05 00", ("multiple",), ValueError, EXPECT_ROW_START % 5, note(2, 11, 13)),
]

PARAMS = [
    pytest.param(entry, bytes.fromhex(buf), exc, message, note, id=f"{name}-{entry}")
    for name, buf, entries, exc, message, note in CASES
    for entry in entries
]


@pytest.mark.parametrize("entry, data, exc_type, message, wanted", PARAMS)
def test_note_says_where(corvane, entry, data, exc_type, message, wanted):
    func = corvane.parse_single_row if entry == "single" else corvane.parse_multiple_rows
    exc = assert_error(func, data, exc_type, message)
    assert exc.__notes__ == [wanted]
    if exc_type is ValueError:
        assert exc.args == (message,)
    else:
        # Exactly what strict decoding of the same bytes raises, note aside.
        raw = data[int(wanted.split()[4]) :].split(b"\x0a")[0]
        try:
            raw.decode("utf-8")
        except UnicodeDecodeError as reference:
            assert exc.args == reference.args
        else:
            raise AssertionError("reference bytes decode")


@pytest.mark.parametrize("name, body, outcome", [pytest.param(*case, id=case[0]) for case in FAILURES])
def test_every_failure_class_has_one_note(corvane, name, body, outcome):
    """Cases after a decoded cell and, for the list, after a decoded row."""
    for func, data in zip((corvane.parse_single_row, corvane.parse_multiple_rows), buffers(name, body, outcome)):
        exc = assert_error(func, data, *outcome)
        (got,) = exc.__notes__
        if name.startswith("header-"):
            where = IN_HEADER
        else:
            where = 0 if func is corvane.parse_single_row else 1
        at = int(got.rsplit(" ", 3)[1])
        assert got == note(where, at, len(data)) and at <= len(data), got


@pytest.mark.parametrize("arg", [bytearray(b"\x75\x00\x00\x00\x01\x09\x01"), "u"], ids=["bytearray", "str"])
def test_type_error_has_no_note(entry, arg):
    with pytest.raises(TypeError) as info:
        entry(arg)
    assert not hasattr(info.value, "__notes__")
