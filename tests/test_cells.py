"""Cells: every value type in both sections, the data cell's extras, and every way a cell fails.

The cases of well-formed cells run on every path of the cell readers (the
``cell_path`` fixture, see cell_paths.py): the one pass with room to the end
of the buffer, the one pass near its end, and the checked readers that a
name past the in-place limit sends a cell to. Every malformed cell takes the
checked readers whatever its name, so those cases run once.
"""

import functools
from dataclasses import replace

import pytest

from cell_paths import CellPath, ROOM_ROW
from checks import assert_error, same
from corvane_encoder import (
    BOOLEAN,
    INT64_MAX,
    INT64_MIN,
    TAG_CELL_CHECKSUM,
    TAG_CELL_FLAG,
    TAG_CELL_INT64,
    binary,
    boolean,
    crc8,
    data_cell,
    double,
    double_bits,
    encode_rows,
    expected,
    integer,
    pk_cell,
    raw_value,
    row,
    string,
    u32,
    with_header,
)
from decoder_facts import (
    CELL_ROOM,
    CELL_ROOMY_NAME,
    OP_DATA_VALUE,
    OP_PK_VALUE,
    OP_UTF_STRING,
    DATA_TYPES,
    PK_TYPES,
    CELL_CHECKSUM_MISMATCH,
    END_OF_BUFFER,
    EXPECT_CELL_CHECKSUM,
    EXPECT_CELL_NAME,
    EXPECT_CELL_VALUE,
    EXPECT_ROW_CHECKSUM,
    NEGATIVE_SIZE,
    RAW_BYTE_EOF,
    SHORT_INT32,
    SHORT_INT64,
    UNSUPPORTED_DATA_TYPE,
    UNSUPPORTED_PK_TYPE,
    UTF_IN_PLACE_LIMIT,
    note,
)

PK_VALUES = [
    pytest.param(integer(0), id="int-0"),
    pytest.param(integer(1), id="int-1"),
    pytest.param(integer(-1), id="int-minus-1"),
    pytest.param(integer(INT64_MIN), id="int-min"),
    pytest.param(integer(INT64_MAX), id="int-max"),
    pytest.param(integer(0x0123456789ABCDEF), id="int-byte-order"),
    pytest.param(string(""), id="str-empty"),
    pytest.param(string("ab"), id="str-ab"),
    pytest.param(string("héllo, мир, 漢字, 😀"), id="str-non-ascii"),
    pytest.param(string("a\x00b\x00"), id="str-with-zero-bytes"),
    pytest.param(string("x" * 100_000), id="str-long"),
    pytest.param(binary(b""), id="bin-empty"),
    pytest.param(binary(b"\x00\xff"), id="bin-00ff"),
    pytest.param(binary(bytes(range(256)) * 300), id="bin-long"),
]

DATA_ONLY_VALUES = [
    pytest.param(double(1.0), id="double-1"),
    pytest.param(double(-2.5e-300), id="double-tiny"),
    pytest.param(double(5e-324), id="double-subnormal"),
    pytest.param(double(-0.0), id="double-minus-zero"),
    pytest.param(double(float("inf")), id="double-inf"),
    pytest.param(double(float("-inf")), id="double-minus-inf"),
    pytest.param(double_bits(0x7FF8000000000000), id="double-nan"),
    pytest.param(double_bits(0xFFF8000000000ABC), id="double-nan-payload"),
    pytest.param(boolean(False), id="bool-00"),
    pytest.param(boolean(True), id="bool-01"),
    pytest.param(boolean(True, raw=0x02), id="bool-02"),
    pytest.param(boolean(True, raw=0x80), id="bool-80"),
    pytest.param(boolean(True, raw=0xFF), id="bool-ff"),
]


def single_cell_row(cell):
    return row(pk=[cell]) if cell.pk else row(data=[cell])


def check_decodes(corvane, rows, cell_path):
    rows = cell_path.rows(rows)
    data = encode_rows(rows)
    same(corvane.parse_multiple_rows(data), expected(rows))
    same(corvane.parse_single_row(data), expected(rows)[0])


def _rooms(rows, data):
    """The bytes from each cell's name tag to the end of ``data``, whose first rows ``rows`` encode."""
    rooms = []
    row_at = len(encode_rows([]))
    for r in rows:
        at = row_at
        for section in (r.pk, r.data):
            if section is not None:
                at += 1  # the section's tag
                for cell in section:
                    rooms.append(len(data) - (at + 1))  # past TAG_CELL
                    at += len(cell.encode())
        row_at += len(r.encode())
    assert data.startswith(encode_rows(rows))
    return rooms


ROOM_CASES = [
    pytest.param([row(data=[data_cell("v", True)])], id="one-cell"),
    pytest.param([row(pk=[pk_cell("k", 1)], data=[data_cell("v", "s", flag=1, int64=2)]), row(data=[data_cell("w")])], id="two-rows"),
]


@pytest.mark.parametrize("case", ROOM_CASES)
def test_cell_paths_take_the_readers_they_name(corvane, cell_path, case):
    # The roomy path leaves every cell of a case room for its unbounded
    # reads, in rows and in a buffer for parse_single_row alike; the scan
    # leaves the last one short of it; the checked path's names are past
    # both the roomy name and the in-place limit.
    sent = cell_path.rows(case)
    data = encode_rows(sent)
    single = cell_path.single(encode_rows(sent[:1]))
    rooms = _rooms(sent[: len(case)], data) + _rooms(sent[:1], single)
    if cell_path.kind == "roomy":
        assert sent[len(case) :] == [ROOM_ROW]
        assert min(rooms) >= CELL_ROOM
    else:
        assert len(sent) == len(case)
    if cell_path.kind == "scan":
        assert rooms[-1] < CELL_ROOM
    names = [cell.name for r in sent for cell in r.cells]
    assert all((len(n) > CELL_ROOMY_NAME and len(n) > UTF_IN_PLACE_LIMIT) == (cell_path.kind == "checked") for n in names)
    same(corvane.parse_multiple_rows(data), expected(sent))
    same(corvane.parse_single_row(single), expected(sent)[0])


def test_cell_paths_share_names_as_their_readers_do(corvane, cell_path):
    # The pass decodes a name in place and shares it through the call's memo;
    # the checked readers build a name past the in-place limit from its heap
    # copy, which is never kept: equal names are then two objects.
    rows = cell_path.rows([row(data=[data_cell("ab"), data_cell("ab", 1)])])
    cells = corvane.parse_single_row(encode_rows(rows))[1]
    same(cells, [("ab", None), ("ab", 1)])
    assert (cells[0][0] is cells[1][0]) == (cell_path.kind != "checked")


@pytest.mark.parametrize("value", PK_VALUES)
def test_pk_value(corvane, value, cell_path):
    check_decodes(corvane, [row(pk=[pk_cell("k", value)])], cell_path)


@pytest.mark.parametrize("value", PK_VALUES + DATA_ONLY_VALUES)
def test_data_value(corvane, value, cell_path):
    check_decodes(corvane, [row(data=[data_cell("v", value)])], cell_path)


@pytest.mark.parametrize("prefix", [0xFFFFFFFF, 0x80000000, 0x0000000A, 12345], ids=lambda p: f"{p:08x}")
def test_value_prefix_is_passed_over(corvane, prefix, cell_path):
    pk_values = [7, "t", b"\x01"]
    data_values = [1, 2.5, True, "s", b"b"]

    def build(**kw):
        return cell_path.rows([
            row(
                pk=[pk_cell("p", v, **kw) for v in pk_values],
                data=[data_cell("d", v, **kw) for v in data_values],
            )
        ])[0]

    plain, prefixed = build(), build(prefix=prefix)
    assert encode_rows([plain]) != encode_rows([prefixed])
    decoded = corvane.parse_single_row(cell_path.single(encode_rows([prefixed])))
    same(decoded, corvane.parse_single_row(cell_path.single(encode_rows([plain]))))
    same(decoded, expected([plain])[0])


@pytest.mark.parametrize(
    "body, value",
    [
        pytest.param("00 ffffffffffffffff", -1, id="int-minus-1"),
        pytest.param("00 0000000000000080", INT64_MIN, id="int-min"),
        pytest.param("00 efcdab8967452301", 0x0123456789ABCDEF, id="int-little-endian"),
        pytest.param("01 000000000000f03f", 1.0, id="double-1"),
        pytest.param("01 0000000000000c40", 3.5, id="double-3.5"),
        pytest.param("02 80", True, id="bool-80"),
        pytest.param("03 02000000 6162", "ab", id="str-ab"),
        pytest.param("07 03000000 000102", bytearray(b"\x00\x01\x02"), id="bin"),
    ],
)
def test_values_from_raw_bytes(corvane, body, value, cell_path):
    # Hand-written wire bytes; only the checksums come from the encoder's CRC.
    payload = bytes.fromhex(body)
    folded = payload if payload[0] != 2 else bytes([2, 1])
    name = cell_path.name(b"v")
    cell_crc = crc8(name + folded)
    cell = b"\x03\x04" + u32(len(name)) + name + bytes.fromhex("05 00000000") + payload + bytes([TAG_CELL_CHECKSUM, cell_crc])
    data = with_header(b"\x02" + cell + bytes([9, crc8(bytes([cell_crc, 0]))]))
    same(corvane.parse_single_row(cell_path.single(data)), ([], [("v", value)]))


@pytest.mark.parametrize(
    "cell, decoded",
    [
        pytest.param(data_cell("n"), ("n", None), id="name-only"),
        pytest.param(data_cell("n", flag=9), ("n", None), id="flag-only"),
        pytest.param(data_cell("n", int64=5), ("n", None, 5), id="int64-only"),
        pytest.param(data_cell("n", flag=1, int64=-5), ("n", None, -5), id="flag-and-int64"),
        pytest.param(data_cell("n", "s", flag=0xFF), ("n", "s"), id="value-and-flag"),
        pytest.param(data_cell("n", 3, int64=INT64_MIN), ("n", 3, INT64_MIN), id="value-and-int64-min"),
        pytest.param(data_cell("n", True, flag=0, int64=INT64_MAX), ("n", True, INT64_MAX), id="all-int64-max"),
        pytest.param(data_cell("n", b"", int64=0), ("n", bytearray(), 0), id="empty-binary-and-int64"),
    ],
)
def test_data_cell_shapes(corvane, cell, decoded, cell_path):
    assert cell_path.cell(cell).expected() == decoded
    check_decodes(corvane, [row(data=[cell])], cell_path)


def test_flag_byte_changes_only_the_checksum(corvane, cell_path):
    rows = cell_path.rows([row(data=[data_cell("g", 1, flag=f)]) for f in (0x01, 0x02)])
    assert rows[0].cells[0].crc != rows[1].cells[0].crc
    check_decodes(corvane, rows, CellPath("scan"))
    # The stored checksum of the cell with the other flag byte does not fit.
    swapped = row(data=[replace(rows[0].cells[0], checksum=rows[1].cells[0].crc)])
    assert_error(corvane.parse_single_row, cell_path.single(encode_rows([swapped])), ValueError, CELL_CHECKSUM_MISMATCH)


@functools.cache
def _names_by_boolean_checksum(true):
    """A name for each checksum of a cell of that name and a boolean (which folds as 0 or 1)."""
    names = {}
    i = 0
    while len(names) < 256:
        name = b"b%d" % i
        names.setdefault(crc8(name + bytes([BOOLEAN, 1 if true else 0])), name)
        i += 1
    return names


def _boolean_cells(raw, checksums):
    """Data cells of a boolean stored as `raw`, one for each cell checksum wanted."""
    names = _names_by_boolean_checksum(raw != 0)
    return [data_cell(names[c], boolean(raw != 0, raw=raw)) for c in checksums]


def test_every_boolean_byte_is_the_value_whatever_follows(corvane):
    # A boolean's byte may be that of a tag, and the byte after it that of a
    # checksum which the cell's folded bytes give: a reader that took the
    # boolean's byte for the tag after it would read on and misplace the cell.
    tags = [TAG_CELL_FLAG, TAG_CELL_INT64, TAG_CELL_CHECKSUM]
    cells = [c for raw in range(256) for c in _boolean_cells(raw, tags + [raw])]
    cells += [c for raw in tags for c in _boolean_cells(raw, range(256))]
    check_decodes(corvane, [row(data=cells)], CellPath("scan"))


@pytest.mark.parametrize("raw", [0x02, 0x80, 0xFF])
def test_boolean_checksum_folds_one_not_the_stored_byte(corvane, raw, cell_path):
    cell = cell_path.cell(data_cell("c", boolean(True, raw=raw)))
    cell = replace(cell, checksum=crc8(cell.name + bytes([2, raw])))
    assert_error(corvane.parse_single_row, cell_path.single(encode_rows([row(data=[cell])])), ValueError, CELL_CHECKSUM_MISMATCH)


@pytest.mark.parametrize(
    "name, decoded",
    [
        pytest.param(b"", "", id="empty"),
        pytest.param("id", "id", id="ascii"),
        pytest.param("größe-名前-🙂", "größe-名前-🙂", id="non-ascii"),
        pytest.param(b"a\x00b", "a", id="zero-inside"),
        pytest.param(b"a\x00\xff", "a", id="invalid-after-zero"),
        pytest.param(b"\x00abc", "", id="zero-first"),
        pytest.param("n" * 70_000, "n" * 70_000, id="long"),
    ],
)
def test_names(corvane, name, decoded, cell_path):
    r = row(pk=[pk_cell(name, 1)], data=[data_cell(name), data_cell(name, "x", int64=1)])
    assert expected(cell_path.rows([r]))[0] == ([(decoded, 1)], [(decoded, None), (decoded, "x", 1)])
    check_decodes(corvane, [r], cell_path)


def test_zero_in_name_is_still_checksummed(corvane, cell_path):
    # The checksum covers all three bytes a 00 b, not just the decoded "a".
    short = cell_path.cell(data_cell("a")).crc
    cell = replace(cell_path.cell(data_cell(b"a\x00b")), checksum=short)
    assert_error(corvane.parse_single_row, cell_path.single(encode_rows([row(data=[cell])])), ValueError, CELL_CHECKSUM_MISMATCH)


def _utf8_error(raw):
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        return str(exc)
    raise AssertionError(f"{raw!r} is valid UTF-8")


@pytest.mark.parametrize(
    "raw", [b"\xff", b"ok\xc3", b"\xe2\x82", b"\xed\xa0\x80"], ids=["ff", "cut-2-byte", "cut-3-byte", "surrogate"]
)
@pytest.mark.parametrize("pk", [True, False], ids=["pk", "data"])
def test_name_not_utf8(corvane, raw, pk, cell_path):
    cell = cell_path.cell(pk_cell(raw, 1) if pk else data_cell(raw, 1))
    assert_error(corvane.parse_single_row, cell_path.single(encode_rows([single_cell_row(cell)])), UnicodeDecodeError, _utf8_error(raw))
    # The name is decoded only after the checksum has matched.
    wrong = replace(cell, checksum=cell.crc ^ 1)
    assert_error(corvane.parse_single_row, cell_path.single(encode_rows([single_cell_row(wrong)])), ValueError, CELL_CHECKSUM_MISMATCH)


@pytest.mark.parametrize(
    "raw", [b"\xff", b"a\x00\xfe", b"ok\xc3", b"\xed\xa0\x80"], ids=["ff", "after-zero", "cut-2-byte", "surrogate"]
)
@pytest.mark.parametrize("pk", [True, False], ids=["pk", "data"])
def test_string_not_utf8(corvane, raw, pk, cell_path):
    cell = cell_path.cell(pk_cell("s", string(raw)) if pk else data_cell("s", string(raw)))
    message = _utf8_error(raw)
    assert_error(corvane.parse_single_row, cell_path.single(encode_rows([single_cell_row(cell)])), UnicodeDecodeError, message)
    # The string is decoded before its checksum is looked at.
    wrong = replace(cell, checksum=cell.crc ^ 1)
    assert_error(corvane.parse_single_row, cell_path.single(encode_rows([single_cell_row(wrong)])), UnicodeDecodeError, message)


# Every byte that is not a code of the section is refused, with the byte
# printed signed; the codes of the other section are no exception. The cell
# is otherwise sound, its checksum folding the 8 bytes after the code as a
# number's would.
@pytest.mark.parametrize(
    "make, accepted, message",
    [(pk_cell, PK_TYPES, UNSUPPORTED_PK_TYPE), (data_cell, DATA_TYPES, UNSUPPORTED_DATA_TYPE)],
    ids=["pk", "data"],
)
def test_unsupported_type(entry, make, accepted, message):
    for code in set(range(256)) - accepted:
        cells = [make("k", raw_value(code, bytes(8), folded=bytes(8)))]
        buf = encode_rows([row(pk=cells) if make is pk_cell else row(data=cells)])
        assert_error(entry, buf, ValueError, message % (code - 256 if code >= 0x80 else code))


NAME_N = "03 04 01000000 6e"  # TAG_CELL, TAG_CELL_NAME, length 1, "n"
VALUE_HEAD = "05 00000000"  # TAG_CELL_VALUE and the value prefix


@pytest.mark.parametrize(
    "section, cell, message",
    [
        # Lengths: negative ones are refused before the remaining bytes are counted.
        pytest.param("01", "03 04 ffffffff 6e", NEGATIVE_SIZE % OP_UTF_STRING, id="pk-name-minus-1"),
        pytest.param("02", "03 04 00000080 6e", NEGATIVE_SIZE % OP_UTF_STRING, id="data-name-min"),
        pytest.param("02", "03 04 ffffff7f 6e", END_OF_BUFFER % OP_UTF_STRING, id="name-huge"),
        pytest.param(
            "01", NAME_N + VALUE_HEAD + "03 ffffffff 61", NEGATIVE_SIZE % OP_UTF_STRING, id="pk-str-minus-1"
        ),
        pytest.param(
            "02", NAME_N + VALUE_HEAD + "03 00000080 61", NEGATIVE_SIZE % OP_UTF_STRING, id="data-str-min"
        ),
        pytest.param(
            "02", NAME_N + VALUE_HEAD + "03 ffffff7f 61", END_OF_BUFFER % OP_UTF_STRING, id="str-huge"
        ),
        pytest.param(
            "01", NAME_N + VALUE_HEAD + "07 00000080 61", NEGATIVE_SIZE % OP_PK_VALUE, id="pk-bin-min"
        ),
        pytest.param(
            "02", NAME_N + VALUE_HEAD + "07 00000080 61", NEGATIVE_SIZE % OP_DATA_VALUE, id="data-bin-min"
        ),
        pytest.param(
            "01", NAME_N + VALUE_HEAD + "07 ffffffff 61", NEGATIVE_SIZE % OP_PK_VALUE, id="pk-bin-minus-1"
        ),
        pytest.param(
            "01",
            NAME_N + VALUE_HEAD + "07 ffffff7f 61",
            END_OF_BUFFER % OP_PK_VALUE,
            id="pk-bin-huge",
        ),
        pytest.param(
            "02",
            NAME_N + VALUE_HEAD + "07 ffffff7f 61",
            END_OF_BUFFER % OP_DATA_VALUE,
            id="data-bin-huge",
        ),
        # Tags out of place inside a cell.
        pytest.param("01", "03 05", EXPECT_CELL_NAME % 5, id="no-name-tag"),
        pytest.param("02", "03 ff", EXPECT_CELL_NAME % -1, id="name-tag-0xff"),
        pytest.param("01", NAME_N + "0a 00", EXPECT_CELL_VALUE % 10, id="pk-without-value"),
        pytest.param("01", NAME_N + "06 01 0a 00", EXPECT_CELL_VALUE % 6, id="pk-flag-first"),
        pytest.param(
            "01",
            NAME_N + VALUE_HEAD + "00" + "00" * 8 + "06 01 0a 00",
            EXPECT_CELL_CHECKSUM % 6,
            id="pk-flag-after-value",
        ),
        pytest.param(
            "01",
            NAME_N + VALUE_HEAD + "00" + "00" * 8 + "07" + "00" * 8 + "0a 00",
            EXPECT_CELL_CHECKSUM % 7,
            id="pk-int64-after-value",
        ),
        pytest.param(
            "02",
            NAME_N + "07" + "00" * 8 + "06 01 0a 00",
            EXPECT_CELL_CHECKSUM % 6,
            id="int64-before-flag",
        ),
        pytest.param(
            "02",
            NAME_N + "06 01 " + VALUE_HEAD + "00" + "00" * 8 + "0a 00",
            EXPECT_CELL_CHECKSUM % 5,
            id="flag-before-value",
        ),
        pytest.param(
            "02",
            NAME_N + VALUE_HEAD + "02 01 " + VALUE_HEAD + "02 01 0a 00",
            EXPECT_CELL_CHECKSUM % 5,
            id="value-twice",
        ),
        pytest.param("02", NAME_N + "06 01 06 01 0a 00", EXPECT_CELL_CHECKSUM % 6, id="flag-twice"),
        pytest.param(
            "02",
            NAME_N + "07" + "00" * 8 + "07" + "00" * 8 + "0a 00",
            EXPECT_CELL_CHECKSUM % 7,
            id="int64-twice",
        ),
        pytest.param("02", NAME_N + "ff 0a 00", EXPECT_CELL_CHECKSUM % -1, id="tag-0xff-after-name"),
        pytest.param("02", NAME_N + "09 00", EXPECT_CELL_CHECKSUM % 9, id="row-checksum-tag-in-cell"),
    ],
)
def test_malformed_cell(entry, section, cell, message):
    assert_error(entry, with_header(section + cell + "09 00"), ValueError, message)


R32 = SHORT_INT32
R64 = SHORT_INT64
EOF_BYTE = RAW_BYTE_EOF


# Cells cut short at each step. Offsets in a cell: 0 TAG_CELL, 1 TAG_CELL_NAME,
# 2-5 name length, then the name; in a cell with a one-letter name, 7 TAG_CELL_VALUE,
# 8-11 value prefix, 12 type code, 13 on the payload.
CUT_CELLS = {
    "pk-int": ("01", pk_cell("id", 1)),  # two-letter name: every offset after it one later
    "pk-str": ("01", pk_cell("v", "ab")),
    "pk-bin": ("01", pk_cell("v", b"ab")),
    "data-str": ("02", data_cell("v", "ab")),
    "data-bin": ("02", data_cell("v", b"ab")),
    "data-double": ("02", data_cell("v", 1.5)),
    "data-bool": ("02", data_cell("v", True)),
    "data-flag": ("02", data_cell("v", flag=5)),
    "data-int64": ("02", data_cell("v", int64=7)),
    "data-flag-int64": ("02", data_cell("v", flag=0, int64=7)),
    "data-no-value": ("02", data_cell("v")),
    "data-empty": ("02", data_cell("")),  # checksum 0
    "pk-empty-name-int-0": ("01", pk_cell("", 0)),  # checksum 0
}

CUTS = [
    ("pk-int", 1, EXPECT_CELL_NAME % 3),
    ("pk-int", 2, R32),
    ("pk-int", 5, R32),
    ("pk-int", 6, END_OF_BUFFER % OP_UTF_STRING),
    ("pk-int", 7, END_OF_BUFFER % OP_UTF_STRING),
    ("pk-int", 8, EXPECT_CELL_VALUE % 4),
    # Nothing tests the prefix or the type code: at the end both read as missing,
    # the integer branch runs, and its 64-bit read fails last.
    ("pk-int", 9, R64),
    ("pk-int", 10, R64),
    ("pk-int", 12, R64),
    ("pk-int", 13, R64),
    ("pk-int", 14, R64),
    ("pk-int", 21, R64),
    ("pk-int", 22, EXPECT_CELL_CHECKSUM % 5),
    ("pk-int", 23, CELL_CHECKSUM_MISMATCH),
    ("pk-str", 13, R32),
    ("pk-str", 17, END_OF_BUFFER % OP_UTF_STRING),
    ("pk-bin", 13, R32),
    ("pk-bin", 16, R32),
    ("pk-bin", 17, END_OF_BUFFER % OP_PK_VALUE),
    ("pk-bin", 18, END_OF_BUFFER % OP_PK_VALUE),
    ("pk-bin", 19, EXPECT_CELL_CHECKSUM % 5),
    ("data-str", 7, EXPECT_CELL_CHECKSUM % 4),
    ("data-str", 8, R64),
    ("data-str", 12, R64),
    ("data-str", 13, R32),
    ("data-str", 16, R32),
    ("data-str", 17, END_OF_BUFFER % OP_UTF_STRING),
    ("data-str", 18, END_OF_BUFFER % OP_UTF_STRING),
    ("data-str", 19, EXPECT_CELL_CHECKSUM % 5),
    ("data-str", 20, CELL_CHECKSUM_MISMATCH),
    ("data-bin", 13, R32),
    ("data-bin", 18, END_OF_BUFFER % OP_DATA_VALUE),
    ("data-bin", 19, EXPECT_CELL_CHECKSUM % 5),
    ("data-double", 13, R64),
    ("data-double", 20, R64),
    ("data-double", 21, EXPECT_CELL_CHECKSUM % 5),
    # A missing boolean or flag byte reads as 0, and then the next tag is missing too.
    ("data-bool", 13, EXPECT_CELL_CHECKSUM % 5),
    ("data-bool", 14, EXPECT_CELL_CHECKSUM % 5),
    ("data-bool", 15, CELL_CHECKSUM_MISMATCH),
    ("data-flag", 8, EXPECT_CELL_CHECKSUM % 6),
    ("data-flag", 9, EXPECT_CELL_CHECKSUM % 6),
    ("data-flag", 10, CELL_CHECKSUM_MISMATCH),
    ("data-int64", 8, R64),
    ("data-int64", 15, R64),
    ("data-int64", 16, EXPECT_CELL_CHECKSUM % 7),
    ("data-int64", 17, CELL_CHECKSUM_MISMATCH),
    ("data-flag-int64", 9, EXPECT_CELL_CHECKSUM % 6),
    ("data-flag-int64", 10, R64),
    ("data-flag-int64", 18, EXPECT_CELL_CHECKSUM % 7),
    # A missing checksum byte reads as 0: a mismatch, unless the computed checksum
    # is 0 too, and then the end-of-buffer error stands.
    ("data-no-value", 8, CELL_CHECKSUM_MISMATCH),
    ("data-empty", 6, EXPECT_CELL_CHECKSUM % 4),
    ("data-empty", 7, EOF_BYTE),
    ("pk-empty-name-int-0", 21, EOF_BYTE),
]


@pytest.mark.parametrize("cell_name, keep, message", [pytest.param(*c, id=f"{c[0]}-{c[1]}") for c in CUTS])
def test_buffer_ends_inside_cell(entry, cell_name, keep, message):
    section, cell = CUT_CELLS[cell_name]
    raw = cell.encode()
    assert keep < len(raw)
    assert_error(entry, with_header(bytes.fromhex(section) + raw[:keep]), ValueError, message)


@pytest.mark.parametrize(
    "section, after_value_tag, message",
    [
        # 1 to 3 bytes after TAG_CELL_VALUE: the prefix read fails without moving, and
        # its first byte is taken as the type code.
        pytest.param("01", "00 00", R64, id="pk-int"),
        pytest.param("02", "01", R64, id="data-double"),
        pytest.param("01", "03 00 00", R32, id="pk-str"),
        pytest.param("02", "07", R32, id="data-bin"),
        pytest.param("01", "01 00", UNSUPPORTED_PK_TYPE % 1, id="pk-double"),
        pytest.param("01", "02", UNSUPPORTED_PK_TYPE % 2, id="pk-bool"),
        pytest.param("02", "04 00 00", UNSUPPORTED_DATA_TYPE % 4, id="data-type-4"),
        pytest.param("02", "ff", UNSUPPORTED_DATA_TYPE % -1, id="data-type-ff"),
        # A boolean in a data cell reads on: its byte, then one tag at most.
        pytest.param("02", "02", EXPECT_CELL_CHECKSUM % 5, id="bool-no-byte"),
        pytest.param("02", "02 01", EXPECT_CELL_CHECKSUM % 5, id="bool-no-tag"),
        pytest.param("02", "02 00 00", EXPECT_CELL_CHECKSUM % 0, id="bool-tag-0"),
        pytest.param("02", "02 01 0a", CELL_CHECKSUM_MISMATCH, id="bool-checksum-tag"),
        pytest.param("02", "02 01 06", EXPECT_CELL_CHECKSUM % 6, id="bool-flag-tag"),
        pytest.param("02", "02 01 07", R64, id="bool-int64-tag"),
    ],
)
def test_buffer_ends_inside_value_prefix(entry, section, after_value_tag, message):
    assert_error(entry, with_header(section + NAME_N + "05" + after_value_tag), ValueError, message)


def test_cell_checksum_byte_must_match(corvane, cell_path):
    # The scan compares a binary cell's checksum only once its bytearray is built.
    cells = [pk_cell("id", 1), data_cell("v", "ab"), data_cell("c", True), data_cell("", int64=-1)]
    cells += [pk_cell("b", b"\x00\xff"), data_cell("e", b"\x00\xff", flag=3, int64=9)]
    for cell in map(cell_path.cell, cells):
        for stored in range(256):
            if stored != cell.crc:
                bad = cell_path.single(encode_rows([single_cell_row(replace(cell, checksum=stored))]))
                assert_error(corvane.parse_single_row, bad, ValueError, CELL_CHECKSUM_MISMATCH)


# The largest cells of each shape, with names either side of the longest
# that takes the roomy reads: cut at the end, they stand just short of
# CELL_ROOM bytes (a roomy name of an eight-byte value with flag and int64)
# or leave a run just short of room for the fields after it.
EDGE_NAMES = [pytest.param(b"n" * n, id=f"name-{n}") for n in (1, CELL_ROOMY_NAME - 1, CELL_ROOMY_NAME, CELL_ROOMY_NAME + 1)]
EDGE_CELLS = [
    pytest.param(lambda n: pk_cell(n, -7), id="pk-int"),
    pytest.param(lambda n: pk_cell(n, "ab"), id="pk-str"),
    pytest.param(lambda n: pk_cell(n, b"ab"), id="pk-bin"),
    pytest.param(lambda n: data_cell(n, -7, flag=1, int64=2), id="int-flag-int64"),
    pytest.param(lambda n: data_cell(n, 0.5, flag=1, int64=2), id="double-flag-int64"),
    pytest.param(lambda n: data_cell(n, True, flag=1, int64=2), id="bool-flag-int64"),
    pytest.param(lambda n: data_cell(n, "ab", flag=1, int64=2), id="str-flag-int64"),
    pytest.param(lambda n: data_cell(n, b"ab", flag=1, int64=2), id="bin-flag-int64"),
    pytest.param(lambda n: data_cell(n, flag=1, int64=2), id="no-value-flag-int64"),
]


def test_edge_cells_reach_the_room():
    # Cut after its checksum byte, a cell has its own bytes but TAG_CELL to the end.
    rooms = [len(p.values[0](b"n" * CELL_ROOMY_NAME).encode()) - 1 for p in EDGE_CELLS]
    assert max(rooms) == CELL_ROOM - 1


@pytest.mark.parametrize("make", EDGE_CELLS)
@pytest.mark.parametrize("name", EDGE_NAMES)
def test_a_cell_cut_at_its_end(entry, make, name):
    # A cell whose buffer ends after its checksum byte, with no tag after
    # it, or before that byte: no read may take the byte past the end.
    cell = make(name)
    rows = [row(pk=[pk_cell("k", 1), cell]) if cell.pk else row(pk=[pk_cell("k", 1)], data=[cell])]
    whole = encode_rows(rows)
    same(entry(whole), expected(rows) if entry.__name__ == "parse_multiple_rows" else expected(rows)[0])
    no_tag = whole[:-2]
    exc = assert_error(entry, no_tag, ValueError, EXPECT_ROW_CHECKSUM % TAG_CELL_CHECKSUM)
    assert exc.__notes__ == [note(0, len(no_tag), len(no_tag))]
    assert_error(entry, whole[:-3], ValueError, CELL_CHECKSUM_MISMATCH if cell.crc else RAW_BYTE_EOF)
