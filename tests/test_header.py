"""The header check and buffers that hold little or nothing after it."""

import pytest

from checks import assert_error, same
from corvane_encoder import data_cell, pk_cell, row, with_header
from decoder_facts import EXPECT_ROW_CHECKSUM, EXPECT_ROW_START, INVALID_HEADER, SHORT_INT32

SHORT = SHORT_INT32
GOOD_ROW = row(pk=[pk_cell("id", 1)], data=[data_cell("v", "ab")])


@pytest.mark.parametrize(
    "data",
    [b"", b"\x75", b"\x75\x00", b"\x75\x00\x00", b"\x00", b"\xff\xff\xff"],
    ids=["empty", "75", "75-00", "75-00-00", "00", "ff-ff-ff"],
)
def test_buffer_shorter_than_header(entry, data):
    assert_error(entry, data, ValueError, SHORT)


@pytest.mark.parametrize(
    "header, shown",
    [
        pytest.param(b"\x76\x00\x00\x00", "76", id="76"),
        pytest.param(b"\x00\x00\x00\x75", "75000000", id="big-endian-75"),
        pytest.param(b"\xff\xff\xff\xff", "ffffffff", id="all-ones"),
        pytest.param(b"\x00\x00\x00\x00", "0", id="zero"),
        pytest.param(b"\x75\x00\x00\x01", "1000075", id="high-byte-set"),
        pytest.param(b"\xab\xcd\x00\x00", "cdab", id="lower-case-hex"),
    ],
)
@pytest.mark.parametrize("tail", [b"", GOOD_ROW.encode()], ids=["alone", "before-good-row"])
def test_wrong_header(entry, header, shown, tail):
    assert_error(entry, header + tail, ValueError, INVALID_HEADER % (0x75, int(shown, 16)))


def test_header_only(corvane):
    data = with_header(b"")
    assert_error(corvane.parse_single_row, data, ValueError, EXPECT_ROW_START % 0)
    same(corvane.parse_multiple_rows(data), [])


@pytest.mark.parametrize("fifth", [0x00, 0x01, 0x02, 0x09, 0x7F, 0x80, 0xFF])
def test_one_byte_after_header_gives_no_rows(corvane, fifth):
    same(corvane.parse_multiple_rows(with_header(bytes([fifth]))), [])


@pytest.mark.parametrize(
    "fifth, message",
    [
        pytest.param(0x01, EXPECT_ROW_CHECKSUM % 1, id="row-pk"),
        pytest.param(0x02, EXPECT_ROW_CHECKSUM % 2, id="row-data"),
        pytest.param(0x00, EXPECT_ROW_START % 0, id="zero"),
        pytest.param(0x09, EXPECT_ROW_START % 9, id="row-checksum"),
        pytest.param(0x80, EXPECT_ROW_START % -128, id="0x80"),
        pytest.param(0xFF, EXPECT_ROW_START % -1, id="0xff"),
    ],
)
def test_one_byte_after_header_single_row(corvane, fifth, message):
    assert_error(corvane.parse_single_row, with_header(bytes([fifth])), ValueError, message)


@pytest.mark.parametrize(
    "body, message",
    [
        pytest.param("8009", EXPECT_ROW_START % -128, id="0x80"),
        pytest.param("ff09", EXPECT_ROW_START % -1, id="0xff"),
        pytest.param("0309", EXPECT_ROW_START % 3, id="tag-cell"),
        pytest.param("0b09", EXPECT_ROW_START % 11, id="not-a-tag"),
    ],
)
def test_bad_first_tag(entry, body, message):
    assert_error(entry, with_header(body), ValueError, message)
