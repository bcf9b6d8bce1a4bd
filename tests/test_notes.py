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
from hostile_cases import FAILURES, buffers

H = "75000000 "
PK = H + "01 03 04 00000000 05 00000000 "  # a primary-key cell named "", up to its type code
DATA = H + "02 03 04 00000000 05 00000000 "  # the same in the data section
BOTH = ("single", "multiple")

# (id, buffer, entries, exception, message, note)
CASES = [
    ("header-short", "7500", BOTH, ValueError, "Unexpected end of buffer In read_raw_little_endian32", "header, at byte 0 of 2"),
    ("header-empty", "", BOTH, ValueError, "Unexpected end of buffer In read_raw_little_endian32", "header, at byte 0 of 0"),
    ("header-wrong", "76000000 010900", BOTH, ValueError, "Invalid header: expected 0x75, got 0x76", "header, at byte 0 of 7"),
    ("row-tag", H + "09 00", BOTH, ValueError, "Expect TAG_ROW_PK or TAG_ROW_DATA but it was 9", "row 0, at byte 4 of 6"),
    ("row-tag-missing", H, ("single",), ValueError, "Expect TAG_ROW_PK or TAG_ROW_DATA but it was 0", "row 0, at byte 4 of 4"),
    ("row-checksum-tag", H + "01 01 09 00", BOTH, ValueError, "Expect TAG_ROW_CHECKSUM but it was 1", "row 0, at byte 5 of 8"),
    ("row-checksum-tag-missing", H + "01", ("single",), ValueError, "Expect TAG_ROW_CHECKSUM but it was 1", "row 0, at byte 5 of 5"),
    ("row-checksum", H + "01 09 01", BOTH, ValueError, "Checksum is mismatch", "row 0, at byte 6 of 7"),
    ("row-checksum-missing", H + "01 08 09", BOTH, ValueError, "Checksum is mismatch", "row 0, at byte 7 of 7"),
    ("row-checksum-eof", H + "01 09", BOTH, ValueError, "Read raw byte encountered EOF.", "row 0, at byte 6 of 6"),
    ("name-tag", H + "01 03 05", BOTH, ValueError, "Expect TAG_CELL_NAME but it was 5", "row 0, at byte 6 of 7"),
    ("name-tag-missing", H + "01 03", BOTH, ValueError, "Expect TAG_CELL_NAME but it was 3", "row 0, at byte 6 of 6"),
    ("name-length-short", H + "01 03 04 0100", BOTH, ValueError, "Unexpected end of buffer In read_raw_little_endian32", "row 0, at byte 7 of 9"),
    ("name-negative", H + "02 03 04 ffffffff", BOTH, ValueError, "Negative size in read_utf_string", "row 0, at byte 7 of 11"),
    ("name-long", H + "02 03 04 05000000 6162", BOTH, ValueError, "Unexpected end of buffer in read_utf_string", "row 0, at byte 7 of 13"),
    ("value-tag", H + "01 03 04 00000000 0a 00", BOTH, ValueError, "Expect TAG_CELL_VALUE but it was 10", "row 0, at byte 11 of 13"),
    ("pk-type", PK + "01", BOTH, ValueError, "Unsupported primary key type: 1", "row 0, at byte 16 of 17"),
    ("data-type", DATA + "80", BOTH, ValueError, "Unsupported column type: -128", "row 0, at byte 16 of 17"),
    ("integer-short", DATA + "00 01", BOTH, ValueError, "Unexpected end of buffer in read_raw_little_endian64", "row 0, at byte 17 of 18"),
    # The prefix is cut short too, but the read that fails last is the integer's.
    ("prefix-then-integer-short", H + "02 03 04 00000000 05 00", BOTH, ValueError, "Unexpected end of buffer in read_raw_little_endian64", "row 0, at byte 13 of 13"),
    ("string-length-short", DATA + "03 01", BOTH, ValueError, "Unexpected end of buffer In read_raw_little_endian32", "row 0, at byte 17 of 18"),
    ("string-negative", DATA + "03 feffffff", BOTH, ValueError, "Negative size in read_utf_string", "row 0, at byte 17 of 21"),
    ("string-long", DATA + "03 05000000 6162", BOTH, ValueError, "Unexpected end of buffer in read_utf_string", "row 0, at byte 17 of 23"),
    ("pk-binary-negative", PK + "07 00000080", BOTH, ValueError, "Negative size in read_primary_key_value", "row 0, at byte 17 of 21"),
    ("data-binary-long", DATA + "07 05000000 61", BOTH, ValueError, "Unexpected end of buffer in read_column_value", "row 0, at byte 17 of 22"),
    ("checksum-tag", PK + "00 0100000000000000 06", BOTH, ValueError, "Expect TAG_CELL_CHECKSUM but it was 6", "row 0, at byte 25 of 26"),
    ("checksum-tag-missing", H + "02 03 04 00000000", BOTH, ValueError, "Expect TAG_CELL_CHECKSUM but it was 4", "row 0, at byte 11 of 11"),
    ("flag-then-tag-missing", H + "02 03 04 00000000 06", BOTH, ValueError, "Expect TAG_CELL_CHECKSUM but it was 6", "row 0, at byte 12 of 12"),
    ("cell-checksum", H + "02 03 04 01000000 76 0a 00", BOTH, ValueError, "Cell checksum mismatch", "row 0, at byte 13 of 14"),
    ("cell-checksum-eof", H + "02 03 04 00000000 0a", BOTH, ValueError, "Read raw byte encountered EOF.", "row 0, at byte 12 of 12"),
    ("int64-short", H + "02 03 04 00000000 07 0000", BOTH, ValueError, "Unexpected end of buffer in read_raw_little_endian64", "row 0, at byte 12 of 14"),
    # The name b"\xff" checksums to f3; the text is built after the checksum.
    ("name-utf8", H + "02 03 04 01000000 ff 0a f3", BOTH, UnicodeDecodeError, "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte", "row 0, at byte 11 of 14"),
    ("string-utf8", DATA + "03 02000000 61 ff", BOTH, UnicodeDecodeError, "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte", "row 0, at byte 21 of 23"),
    # Later rows: counted from 0, offsets from the start of the buffer.
    ("second-row", H + "01 09 00  02 09 01", ("multiple",), ValueError, "Checksum is mismatch", "row 1, at byte 9 of 10"),
    ("third-row", H + "01 09 00  02 08 09 07  05 00", ("multiple",), ValueError, "Expect TAG_ROW_PK or TAG_ROW_DATA but it was 5", "row 2, at byte 11 of 13"),
]

PARAMS = [
    pytest.param(entry, bytes.fromhex(buf), exc, message, note, id=f"{name}-{entry}")
    for name, buf, entries, exc, message, note in CASES
    for entry in entries
]


@pytest.mark.parametrize("entry, data, exc_type, message, note", PARAMS)
def test_note_says_where(corvane, entry, data, exc_type, message, note):
    func = corvane.parse_single_row if entry == "single" else corvane.parse_multiple_rows
    exc = assert_error(func, data, exc_type, message)
    assert exc.__notes__ == [note]
    if exc_type is ValueError:
        assert exc.args == (message,)
    else:
        # Exactly what strict decoding of the same bytes raises, note aside.
        raw = data[int(note.split()[4]) :].split(b"\x0a")[0]
        try:
            raw.decode("utf-8")
        except UnicodeDecodeError as reference:
            assert exc.args == reference.args
        else:
            raise AssertionError("reference bytes decode")


@pytest.mark.parametrize("name, body, outcome", [pytest.param(*case, id=case[0]) for case in FAILURES])
def test_every_failure_class_has_one_note(corvane, name, body, outcome):
    """Cases after a decoded cell and, for the list, after a decoded row."""
    row = "header" if name.startswith("header-") else "row 0"
    for func, data in zip((corvane.parse_single_row, corvane.parse_multiple_rows), buffers(name, body, outcome)):
        exc = assert_error(func, data, *outcome)
        (note,) = exc.__notes__
        where = row if func is corvane.parse_single_row or row == "header" else "row 1"
        assert note.startswith(f"{where}, at byte ") and note.endswith(f" of {len(data)}"), note


@pytest.mark.parametrize("arg", [bytearray(b"\x75\x00\x00\x00\x01\x09\x01"), "u"], ids=["bytearray", "str"])
def test_type_error_has_no_note(entry, arg):
    with pytest.raises(TypeError) as info:
        entry(arg)
    assert not hasattr(info.value, "__notes__")
