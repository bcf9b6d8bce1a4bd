"""Checksums over runs of every length and alignment, and over numbers.

Name, string and binary runs are folded block-wise (carry-less multiplication
or sliced tables for long runs, sliced tables for 8 and 4 bytes of a short
one) rather than byte by byte, and so are the 4-byte lengths and the 8-byte
numbers; the verdict must be the one the plain table fold of the test encoder
gives, whatever the length of the run, wherever it starts in the buffer and
whatever the bytes of a number are.
"""

import random

import pytest

from checks import assert_error, same
from corvane_encoder import binary, data_cell, double_bits, encode_rows, expected, integer, pk_cell, row, string
from decoder_facts import CELL_CHECKSUM_MISMATCH

SHORT = list(range(0, 301))
LONG = [511, 512, 513, 1000, 4095, 4096, 4097, 65535, 65536, 65537, 100_003]
# Name lengths 0..15 move the value's first byte through every offset mod 16.
SHIFTS = list(range(16))


def _payload(n, seed):
    return random.Random(seed).randbytes(n)


def _text(n, seed):
    """UTF-8 text of exactly n bytes, with two- and three-byte characters mixed in."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        ch = rng.choice("abcdefghijklmnopqrstuvwxyz0123456789é€")
        raw = ch.encode()
        out += raw if len(out) + len(raw) <= n else b"q"
    return bytes(out)


def _cells(kind, payload, shift):
    name = "n" * shift
    value = binary(payload) if kind == "binary" else string(payload)
    return [pk_cell(name, value)], [data_cell(name, value, flag=shift, int64=-shift)]


def _check_both_ways(corvane, pk, data):
    good = [row(pk=pk, data=data)]
    same(corvane.parse_multiple_rows(encode_rows(good)), expected(good))
    for i, cell in enumerate(pk + data):
        wrong = (cell.crc ^ 0x01) if i % 2 == 0 else (cell.crc ^ 0x80)
        bad_pk = [c if j != i else _flip(c, wrong) for j, c in enumerate(pk)]
        bad_data = [c if j + len(pk) != i else _flip(c, wrong) for j, c in enumerate(data)]
        buf = encode_rows([row(pk=bad_pk, data=bad_data)])
        assert_error(corvane.parse_multiple_rows, buf, ValueError, CELL_CHECKSUM_MISMATCH)


def _flip(cell, checksum):
    from dataclasses import replace

    return replace(cell, checksum=checksum)


@pytest.mark.parametrize("kind", ["binary", "string"])
def test_short_runs_every_length_and_offset(corvane, kind):
    for n in SHORT:
        for shift in (0, 1, 7, 13) if n > 64 else SHIFTS:
            payload = _payload(n, n) if kind == "binary" else _text(n, n)
            pk, data = _cells(kind, payload, shift)
            _check_both_ways(corvane, pk, data)


@pytest.mark.parametrize("kind", ["binary", "string"])
@pytest.mark.parametrize("n", LONG, ids=[f"len{n}" for n in LONG])
def test_long_runs(corvane, kind, n):
    for shift in (0, 3, 8, 15):
        payload = _payload(n, shift) if kind == "binary" else _text(n, shift)
        pk, data = _cells(kind, payload, shift)
        _check_both_ways(corvane, pk, data)


@pytest.mark.parametrize("n", [0, 1, 15, 16, 31, 32, 33, 63, 64, 65, 127, 128, 200, 1000, 4096])
def test_long_names(corvane, n):
    """Names are folded with all their bytes, zero bytes and those after them included."""
    raw = bytearray(_payload(n, 7 * n))
    for i in range(len(raw)):
        raw[i] = 0x61 + raw[i] % 26
    if n > 4:
        raw[n // 2] = 0  # the name ends here, the checksum covers the rest too
    pk = [pk_cell(bytes(raw), 5)]
    data = [data_cell(bytes(raw[::-1]), binary(b"x" * n))]
    _check_both_ways(corvane, pk, data)


def test_every_byte_of_a_long_run_counts(corvane):
    """A single flipped bit anywhere in a long binary value fails the cell."""
    n = 4096 + 37
    payload = _payload(n, 99)
    cell = data_cell("v", binary(payload))
    good = encode_rows([row(data=[cell])])
    start = good.index(payload)
    for offset in list(range(0, 80)) + list(range(n - 80, n)) + [n // 2, n // 3]:
        bad = bytearray(good)
        bad[start + offset] ^= 1 << (offset % 8)
        assert_error(corvane.parse_multiple_rows, bytes(bad), ValueError, CELL_CHECKSUM_MISMATCH)


def test_all_zero_and_all_ones_runs(corvane):
    for n in (16, 64, 65, 1024, 65536):
        for fill in (b"\x00", b"\xff"):
            cells = [data_cell("", binary(fill * n)), data_cell("z", string(b"\x00" * n if fill == b"\x00" else b"a" * n))]
            rows = [row(data=cells)]
            same(corvane.parse_multiple_rows(encode_rows(rows)), expected(rows))


def _as_int64(bits):
    return bits - (1 << 64) if bits >> 63 else bits


def _number_patterns():
    """Every byte value in every position of a number of zero, all-one or random bytes."""
    backgrounds = [0, (1 << 64) - 1, random.Random(5).getrandbits(64)]
    patterns = []
    for background in backgrounds:
        patterns.append(background)
        for position in range(8):
            for byte in range(256):
                mask = 0xFF << (8 * position)
                patterns.append((background & ~mask) | (byte << (8 * position)))
    return patterns


NUMBER_PATTERNS = _number_patterns()


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda name, bits: pk_cell(name, integer(_as_int64(bits))), id="pk-integer"),
        pytest.param(lambda name, bits: data_cell(name, integer(_as_int64(bits))), id="data-integer"),
        pytest.param(lambda name, bits: data_cell(name, double_bits(bits)), id="double"),
        pytest.param(lambda name, bits: data_cell(name, int64=_as_int64(bits)), id="int64-extra"),
        pytest.param(lambda name, bits: data_cell(name, True, flag=bits & 0xFF, int64=_as_int64(bits)), id="after-flag"),
    ],
)
def test_numbers_every_byte_in_every_position(corvane, make):
    """The names differ, so each number is folded from another running checksum."""
    cells = [make("c%d" % i, bits) for i, bits in enumerate(NUMBER_PATTERNS)]
    pk = [c for c in cells if c.pk]
    data = [c for c in cells if not c.pk]
    rows = [row(pk=pk, data=data)]
    same(corvane.parse_multiple_rows(encode_rows(rows)), expected(rows))
