"""The test encoder against the published checksum values and the golden buffers."""

import pytest

from corvane_encoder import (
    CRC8_TABLE,
    binary,
    boolean,
    crc8,
    data_cell,
    double,
    encode_rows,
    expected,
    pk_cell,
    row,
)

# One row: primary-key cell id = 1, data cell v = "ab".
WORKED_EXAMPLE = bytes.fromhex(
    "75000000"
    "01"
    "0304020000006964"
    "05"
    "00000000"
    "00"
    "0100000000000000"
    "0a0a"
    "02"
    "03040100000076"
    "05"
    "00000000"
    "03"
    "02000000"
    "6162"
    "0a12"
    "09fa"
)
# The same row with TAG_ROW_FLAG, which changes only the row checksum.
WORKED_EXAMPLE_FLAGGED = WORKED_EXAMPLE[:-2] + bytes.fromhex("0809fd")
# One row holding only the primary-key cell id = 1.
ONE_CELL_ROW = bytes.fromhex("75000000" "01" "030402000000696405000000000001000000000000000a0a" "0982")


def test_crc8_check_value():
    assert crc8(b"123456789") == 0xF4


@pytest.mark.parametrize("index, entry", [(0, 0x00), (1, 0x07), (2, 0x0E), (0x80, 0x89), (0xFF, 0xF3)])
def test_crc8_table_entries(index, entry):
    assert CRC8_TABLE[index] == entry


def test_crc8_folds_from_running_value():
    assert crc8(b"6789", crc8(b"12345")) == crc8(b"123456789")
    assert crc8(b"", 0x5A) == 0x5A


def test_worked_example_is_golden():
    rows = [row(pk=[pk_cell("id", 1)], data=[data_cell("v", "ab")])]
    assert len(WORKED_EXAMPLE) == 53
    assert encode_rows(rows) == WORKED_EXAMPLE
    assert expected(rows) == [([("id", 1)], [("v", "ab")])]


def test_worked_example_with_row_flag_is_golden():
    rows = [row(pk=[pk_cell("id", 1)], data=[data_cell("v", "ab")], flag=True)]
    assert len(WORKED_EXAMPLE_FLAGGED) == 54
    assert encode_rows(rows) == WORKED_EXAMPLE_FLAGGED


def test_one_cell_row_is_golden():
    r = row(pk=[pk_cell("id", 1)])
    assert len(ONE_CELL_ROW) == 31
    assert encode_rows([r]) == ONE_CELL_ROW
    assert (r.crc, row(pk=r.pk, flag=True).crc) == (0x82, 0x85)


@pytest.mark.parametrize(
    "cell, checksum",
    [
        pytest.param(pk_cell("id", 1), 0x0A, id="pk-integer-1"),
        pytest.param(data_cell("v", "ab"), 0x12, id="data-string-ab"),
        pytest.param(data_cell("c", boolean(True, raw=0x01)), 0x55, id="bool-01"),
        pytest.param(data_cell("c", boolean(True, raw=0x02)), 0x55, id="bool-02"),
        pytest.param(data_cell("c", boolean(True, raw=0xFF)), 0x55, id="bool-ff"),
        pytest.param(data_cell("c", False), 0x52, id="bool-00"),
        pytest.param(data_cell("g", flag=0x05), 0x85, id="flag-only"),
        pytest.param(data_cell("h", int64=7), 0xAF, id="int64-only"),
        pytest.param(data_cell("b", double(1.5)), 0xCD, id="double-1.5"),
        pytest.param(data_cell("e", binary(b"\x00\xff")), 0x5F, id="binary-00ff"),
        pytest.param(pk_cell("id", -1), 0xCE, id="pk-integer-minus-1"),
        pytest.param(data_cell(""), 0x00, id="empty-data-cell"),
        pytest.param(pk_cell("", 0), 0x00, id="empty-name-integer-0"),
        pytest.param(pk_cell("id", 1, prefix=0xFFFFFFFF), 0x0A, id="prefix-not-folded"),
    ],
)
def test_cell_checksums(cell, checksum):
    assert cell.crc == checksum


def test_row_checksums_of_worked_example():
    r = row(pk=[pk_cell("id", 1)], data=[data_cell("v", "ab")])
    assert (r.crc, row(pk=r.pk, data=r.data, flag=True).crc) == (0xFA, 0xFD)


@pytest.mark.parametrize("flag, checksum", [(False, 0x00), (True, 0x07)], ids=["plain", "flagged"])
def test_row_without_cells(flag, checksum):
    assert row(pk=[], flag=flag).crc == checksum
    assert encode_rows([row(pk=[], flag=flag)])[4:] == bytes([1] + [8] * flag + [9, checksum])


def test_flag_byte_is_folded_as_stored():
    assert data_cell("g", flag=1).crc != data_cell("g", flag=2).crc


def test_overridden_checksums_are_stored():
    cell = data_cell("v", "ab", checksum=0x13)
    buf = encode_rows([row(data=[cell], checksum=0x00)])
    assert buf[-4:] == bytes([0x0A, 0x13, 0x09, 0x00])


def test_expected_shapes():
    r = row(
        pk=[pk_cell(b"a\x00b", b"\x01")],
        data=[data_cell("n"), data_cell("t", True, flag=3, int64=-5), data_cell("f", 2.5, flag=1)],
    )
    assert expected([r]) == [([("a", bytearray(b"\x01"))], [("n", None), ("t", True, -5), ("f", 2.5)])]
    assert type(expected([r])[0][0][0][1]) is bytearray
