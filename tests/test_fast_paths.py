"""Values built without the general-purpose calls must be the objects those calls give.

Binary values are copied straight into their bytearray, short ASCII names and
strings are filled into a new str, and names and strings up to 64 KiB are
decoded in place instead of from a heap copy. Each result is compared with
what the plain calls make of the same bytes: bytearray(bytes(...)) and strict
UTF-8 decoding (names up to their first zero byte), down to the allocation
size, the shared empty and one-character strings, and the exact arguments of
UnicodeDecodeError.
"""

import sys

import pytest

from checks import same
from corvane_encoder import binary, data_cell, encode_rows, pk_cell, row, string
from platform_checks import CPYTHON

# The in-place limit is 64 KiB; runs above it take the heap copy.
TEXT_LENGTHS = list(range(0, 80)) + [127, 128, 255, 4096, 65535, 65536, 65537, 100_000]


def _decode(corvane, cell):
    return corvane.parse_single_row(encode_rows([row(data=[cell])]))[1][0]


def _decode_error(corvane, buf):
    with pytest.raises(UnicodeDecodeError) as info:
        corvane.parse_single_row(buf)
    assert type(info.value) is UnicodeDecodeError
    return info.value


def _reference_error(raw):
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        return exc
    raise AssertionError("reference bytes decode")


@pytest.mark.parametrize("n", [0, 1, 2, 15, 16, 17, 31, 32, 33, 64, 4096, 65536, 100_001])
def test_bytearray_matches_bytearray_of_bytes(corvane, n):
    payload = bytes(i * 7 % 251 for i in range(n))
    value = _decode(corvane, data_cell("b", binary(payload)))[1]
    wanted = bytearray(bytes(payload))
    same(value, wanted)
    # The allocation is what a caller that appends to the bytearray pays for
    # (it decides when the next append moves the bytes): the direct copy
    # promises the allocation bytearray(bytes(...)) makes, no more and no less.
    assert value.__alloc__() == wanted.__alloc__()
    # Object sizes are CPython's; PyPy's sys.getsizeof always refuses.
    assert not CPYTHON or sys.getsizeof(value) == sys.getsizeof(wanted)
    value.extend(b"xyz")  # a bytearray of its own, not a view of the input
    assert value[n:] == b"xyz"


@pytest.mark.parametrize("n", TEXT_LENGTHS, ids=[f"len{n}" for n in TEXT_LENGTHS])
def test_strings_and_names_ascii(corvane, n):
    raw = bytes(0x20 + i % 95 for i in range(n))
    name, value = _decode(corvane, data_cell(raw, string(raw)))
    for text in (name, value):
        same(text, raw.decode("utf-8"))
        assert not CPYTHON or sys.getsizeof(text) == sys.getsizeof(raw.decode("utf-8"))
        assert text.isascii()


def test_shared_empty_and_one_character_texts(corvane):
    # Identity is the contract here: the plain decoding call hands out the
    # interpreter's shared empty and one-character strings, so code that
    # compares names with `is`, or counts objects, sees the same from the
    # fast path; a fresh object in their place would be a second copy.
    name, value = _decode(corvane, data_cell("", string("")))
    assert name is "".join([]) and value is "".join([])
    for code in (0x20, 0x41, 0x7F):
        name, value = _decode(corvane, data_cell(bytes([code]), string(bytes([code]))))
        assert name is chr(code) and value is chr(code)


# Runs of 4 to 7 bytes are tested as two overlapping 4-byte words, longer ones as 8-byte words.
@pytest.mark.parametrize("n", [2, 3, 4, 5, 6, 7, 8, 9, 15, 63, 64, 65, 200, 65537])
def test_non_ascii_byte_at_every_position(corvane, n):
    positions = range(n - 1) if n <= 65 else (0, n // 2, n - 2)
    for at in positions:
        raw = bytearray(b"a" * n)
        raw[at : at + 2] = "é".encode()
        raw = bytes(raw)
        name, value = _decode(corvane, data_cell(raw, string(raw)))
        for text in (name, value):
            same(text, raw.decode("utf-8"))
            assert not CPYTHON or sys.getsizeof(text) == sys.getsizeof(raw.decode("utf-8"))


# Short runs whose high bits all come from one byte value: zero bytes around
# it in strings (names end at a zero byte, so they repeat the byte alone), so
# that the ASCII test of the short-text path sees exactly that byte's bits.
LONE_HIGH = [0x80, 0x81, 0xBF, 0xC2, 0xFF]
LONE_RUNS = [2, 3, 4, 5, 6, 7, 16, 63, 64]


@pytest.mark.parametrize("high", LONE_HIGH, ids=[f"{b:02x}" for b in LONE_HIGH])
@pytest.mark.parametrize("n", LONE_RUNS, ids=[f"len{n}" for n in LONE_RUNS])
def test_lone_high_byte_at_every_position(corvane, n, high):
    runs = [bytes(n)[:at] + bytes([high]) + bytes(n)[at + 1 :] for at in range(n)]
    names = [bytes([high]) * n]
    valid = "\x00" * (n - 2) + chr(high)  # a two-byte character among zero bytes, valid UTF-8
    runs.append(valid.encode("utf-8"))
    names.append(chr(high).encode("utf-8") * (n // 2))
    for raw, pk in [(r, False) for r in runs] + [(r, True) for r in names]:
        cell = pk_cell(raw, 1) if pk else data_cell("s", string(raw))
        data = encode_rows([row(data=[cell])] if not pk else [row([cell])])
        try:
            wanted = raw.decode("utf-8")
        except UnicodeDecodeError as reference:
            assert _decode_error(corvane, data).args == reference.args, (n, raw)
        else:
            decoded = corvane.parse_single_row(data)[0 if pk else 1][0]
            same(decoded[0] if pk else decoded[1], wanted)


@pytest.mark.parametrize("n", [1, 2, 3, 8, 63, 64, 65, 200, 65537])
def test_invalid_utf8_reports_what_strict_decoding_reports(corvane, n):
    positions = range(n) if n <= 65 else (0, n // 2, n - 1)
    for at in positions:
        for bad in (b"\xff", b"\xc3", b"\xe2\x82", b"\xed\xa0\x80"):
            raw = (b"q" * n)[:at] + bad + (b"q" * n)[at:]
            wanted = _reference_error(raw).args
            exc = _decode_error(corvane, encode_rows([row(data=[data_cell("s", string(raw))])]))
            assert exc.args == wanted, (n, at, bad)
            exc = _decode_error(corvane, encode_rows([row(pk=[pk_cell(raw, 1)])]))
            assert exc.args == wanted, (n, at, bad)


@pytest.mark.parametrize("n", [1, 2, 5, 40, 64, 65, 66, 300, 65537])
def test_name_ends_at_first_zero_byte(corvane, n):
    positions = range(n) if n <= 66 else (0, 1, n // 2, n - 1)
    for at in positions:
        raw = bytearray(b"n" * n)
        raw[at] = 0
        if at + 1 < n:
            raw[at + 1] = 0xFF  # never decoded
        raw = bytes(raw)
        name, value = _decode(corvane, data_cell(raw, string(raw.replace(b"\xff", b"\x00"))))
        same(name, raw[:at].decode("utf-8"))
        same(value, raw.replace(b"\xff", b"\x00").decode("utf-8"))  # zero bytes stay in strings
        # An invalid byte before the zero byte is decoded and reported.
        if at >= 1:
            bad = b"\xff" + raw[1:]
            exc = _decode_error(corvane, encode_rows([row(data=[data_cell(bad)])]))
            assert exc.args == _reference_error(bad[:at]).args
