"""Every fixed bound of the decoder, reached just below, at and just above its edge.

``BOUNDS`` is the table: one row per bound, with its edge, the values it is
tested at (by default the edge and one either side) and the check, which
shows through something a caller can observe which side of the edge the
decoder took. The ids read ``bound-side-value``. A bound added to the decoder
is a row here.

- ``in-place-limit``: names and strings up to 64 KiB are decoded in place,
  longer ones from a heap copy. In a child process whose system heap can no
  longer serve a block of the run's size, only the copy fails with
  "Failed to allocate memory".
- ``shared-texts``: texts of two to 64 ASCII bytes are built without the
  decoding call; shorter ones are the interpreter's shared empty and
  one-character texts, the same object in every cell and call.
- ``short-ascii``, ``short-name-scan``: the short-run paths end at 64 bytes
  (the ASCII test, and the name's zero-byte scan, which is memchr above).
  Both sides give the very objects the plain decoding call gives, so the
  check is that object (type, value, ``sys.getsizeof``), the last byte of the
  run tested (a non-ASCII byte, a zero byte there) and the exact arguments of
  UnicodeDecodeError.
- ``crc-*``: runs of 16 bytes and more are folded block-wise, by carry-less
  multiplication (16-byte blocks, four 16-byte lanes per 64-byte step, then
  a table tail) or by sliced tables (16-byte blocks, then a table tail); the
  portable build takes the second on every CPU. The edges are the long-run
  threshold and each block and tail size. A name, a string and a binary value
  with a run of that length must be accepted with their bytes (the binary
  copied in the same pass), and refused when the run's first or last byte
  changes.
- ``section-cells``, ``section-buffer``, ``section-buffer-doubled``: a
  section holds its first 64 cells on the stack, moves them to the call's
  buffer of 128 cells at the 65th and doubles the buffer when it fills. Its
  list is made once, at the end, so ``sys.getsizeof`` shows an exact list on
  both sides of every edge; what the edges risk is a cell lost or misplaced
  as it moves, so every cell must be there in order, and a bad cell checksum
  at each position (near the edges, for the larger bounds) fails there, with
  the note that says where.
The memo's and the gate's bounds are test_memo.py's table.
"""

import random
import sys
from dataclasses import replace

import pytest

from capped_heap import REFUSED, capped_decodes
from checks import Bound, assert_error, bound_cases, same
from corvane_encoder import (
    TAG_ROW_CHECKSUM,
    TAG_ROW_DATA,
    TAG_ROW_PK,
    binary,
    data_cell,
    encode_rows,
    expected,
    pk_cell,
    row,
    string,
    with_header,
)
from decoder_facts import (
    ASCII_SHORT_RUN,
    CELL_CHECKSUM_MISMATCH,
    CRC8_LONG_RUN,
    SECTION_BUFFER_FIRST,
    SECTION_CELLS,
    UTF_IN_PLACE_LIMIT,
    note,
)
from platform_checks import CPYTHON


def _decode_cells(corvane, cells):
    return corvane.parse_single_row(encode_rows([row(data=cells)]))[1]


def _reference_error(raw):
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        return exc.args
    raise AssertionError(f"{raw!r} decodes")


def _exact(text, wanted):
    same(text, wanted)
    if CPYTHON:  # object sizes are CPython's
        assert sys.getsizeof(text) == sys.getsizeof(wanted), (len(text), sys.getsizeof(text), sys.getsizeof(wanted))


# ---- checks -----------------------------------------------------------------


def in_place_limit(corvane, n, edge):
    if not CPYTHON:
        pytest.skip("under the cap PyPy raises every MemoryError without its message, so the heap copy's cannot be told apart")
    outcomes = capped_decodes(n)
    refused = [line for line in outcomes if line.split(" ", 2)[2] == REFUSED]
    if n > edge:
        assert refused == outcomes, outcomes  # every run went to the heap copy
    else:
        assert not refused, refused  # no copy was made to be refused


def shared_texts(corvane, n, edge):
    raw = b"a" * n
    calls = [_decode_cells(corvane, [data_cell(raw, string(raw)), data_cell(b"z" + raw, string(raw))]) for _ in range(2)]
    texts = [text for cells in calls for text in (cells[0][0], cells[0][1], cells[1][1])]
    for text in texts:
        _exact(text, raw.decode())
    # A run of n bytes that ends in a non-ASCII byte is refused as the
    # decoding call refuses it, in a name and in a value.
    for high in (0x80, 0xC3, 0xFF) if n else ():
        bad = raw[:-1] + bytes([high])
        for cell in (data_cell(bad), data_cell("s", string(bad))):
            with pytest.raises(UnicodeDecodeError) as info:
                corvane.parse_single_row(encode_rows([row(data=[cell])]))
            assert info.value.args == _reference_error(bad), (n, bad)
    if n <= edge:
        shared = "".join([]) if n == 0 else chr(raw[0])
        assert all(text is shared for text in texts)
    else:
        # Texts of the call's own: equal values share one within the call
        # (the memo), and another call builds its own.
        for cells in calls:
            assert cells[0][1] is cells[1][1]
        first, second = ({id(text) for text in texts[k : k + 3]} for k in (0, 3))
        assert not first & second


def short_ascii(corvane, n, edge):
    raw = bytes(0x21 + i % 94 for i in range(n))
    other = raw[:-2] + "é".encode()  # a two-byte character ends the run
    cells = _decode_cells(corvane, [data_cell(raw, string(raw)), data_cell(other, string(other))])
    for text in cells[0]:
        _exact(text, raw.decode())
        assert text.isascii()
    for text in cells[1]:
        _exact(text, other.decode())
    # The last byte is tested too: after ASCII bytes in a name and a string,
    # and as the only high bit of a string's run (zero bytes before it).
    endings = [raw[:-1] + bytes([last]) for last in (0x80, 0xC3, 0xFF)]
    cases = [(bad, data_cell(bad)) for bad in endings]
    cases += [(bad, data_cell("s", string(bad))) for bad in endings + [bytes(n - 1) + b"\x80"]]
    for bad, cell in cases:
        with pytest.raises(UnicodeDecodeError) as info:
            corvane.parse_single_row(encode_rows([row(data=[cell])]))
        assert info.value.args == _reference_error(bad), (n, bad[-2:])


def short_name_scan(corvane, n, edge):
    raw = bytes(0x61 + i % 26 for i in range(n))
    names = [raw, raw[:-1] + b"\x00", b"\x00" + raw[1:], raw[: n // 2] + b"\x00" + b"\xff" * (n - n // 2 - 1)]
    got = corvane.parse_single_row(encode_rows([row([pk_cell(name, 1) for name in names], [data_cell(name) for name in names])]))
    for section in got:
        for name, cell in zip(names, section):
            _exact(cell[0], name.split(b"\x00", 1)[0].decode())


# A name, a string and a binary value, each made of a given run.
RUN_CELLS = [lambda run: data_cell(run, 1), lambda run: data_cell("s", string(run)), lambda run: data_cell("b", binary(run))]


def checksum_run(corvane, n, edge):
    payload = random.Random(n).randbytes(n)
    text = bytes(1 + b % 127 for b in payload)  # ASCII, zero bytes aside
    name = b"n\x00" + payload[2:]  # the bytes after a zero byte are folded, never decoded
    runs = [name, text, payload]
    cells = [make(run) for make, run in zip(RUN_CELLS, runs)]
    rows = [row(data=cells)]
    got = corvane.parse_single_row(encode_rows(rows))
    same(got, expected(rows)[0])
    # The copy is exactly the run, in a bytearray of its own allocation.
    assert got[1][2][1].__alloc__() == bytearray(payload).__alloc__()
    for make, run, cell in zip(RUN_CELLS, runs, cells):
        for at in (0, n - 1):
            changed = bytearray(run)
            changed[at] ^= 0x02 if at == 0 else 0x01  # the name's first byte stays a letter
            bad = replace(make(bytes(changed)), checksum=cell.crc)
            assert_error(corvane.parse_single_row, encode_rows([row(data=[bad])]), ValueError, CELL_CHECKSUM_MISMATCH)


# The cells a section holds before each move: the stack, the buffer's first size, its first doubling.
SECTION_EDGES = (SECTION_CELLS, SECTION_BUFFER_FIRST, 2 * SECTION_BUFFER_FIRST)


def _failing_positions(n):
    """Every position of a section of n cells up to just past the stack; beyond, those next to an edge and the last."""
    if n <= SECTION_CELLS + 2:
        return range(n)
    near = {at + d for at in SECTION_EDGES for d in (-2, -1, 0, 1)} | {0, n - 1}
    return sorted(k for k in near if 0 <= k < n)


def section_cells(corvane, n, edge):
    pk = [pk_cell("k", i) for i in range(n)]
    data = [data_cell("d", i) for i in range(n)]
    good = row(pk, data)
    got = corvane.parse_single_row(encode_rows([good]))
    same(got, expected([good])[0])
    for section in got:
        assert not CPYTHON or sys.getsizeof(section) == sys.getsizeof([None] * n), n
    # A bad cell checksum at each position of either section: the decode
    # fails at that cell and says where. The cells are encoded once.
    good_cells = [[cell.encode() for cell in pk], [cell.encode() for cell in data]]
    bad_cells = [[replace(cell, checksum=cell.crc ^ 0x40).encode() for cell in cells] for cells in (pk, data)]
    for section in (0, 1):
        for k in _failing_positions(n):
            cells = [list(good_cells[0]), list(good_cells[1])]
            cells[section][k] = bad_cells[section][k]
            pk_part = bytes([TAG_ROW_PK]) + b"".join(cells[0])
            data_part = bytes([TAG_ROW_DATA]) + b"".join(cells[1])
            buf = with_header(pk_part + data_part + bytes([TAG_ROW_CHECKSUM, good.crc]))
            before = pk_part[: 1 + sum(map(len, cells[0][:k]))] if section == 0 else pk_part + data_part[: 1 + sum(map(len, cells[1][:k]))]
            at = 4 + len(before) + len(cells[section][k]) - 1  # the stored checksum byte
            for func in (corvane.parse_single_row, corvane.parse_multiple_rows):
                exc = assert_error(func, buf, ValueError, CELL_CHECKSUM_MISMATCH)
                assert exc.__notes__ == [note(0, at, len(buf))], (section, k)


BOUNDS = [
    Bound("in-place-limit", UTF_IN_PLACE_LIMIT, in_place_limit),
    Bound("shared-texts", 1, shared_texts, (0, 1, 2)),
    Bound("short-ascii", ASCII_SHORT_RUN, short_ascii),
    Bound("short-name-scan", ASCII_SHORT_RUN, short_name_scan),
    Bound("crc-long-run", CRC8_LONG_RUN, checksum_run),
    Bound("crc-16-blocks", 32, checksum_run),
    Bound("crc-64-loop", 64, checksum_run),
    Bound("crc-64-then-16-blocks", 80, checksum_run),
    Bound("crc-64-loop-twice", 128, checksum_run),
    # 66: a failure at the second cell in the buffer.
    Bound("section-cells", SECTION_CELLS, section_cells, tuple(SECTION_CELLS + k for k in (-1, 0, 1, 2))),
    Bound("section-buffer", SECTION_BUFFER_FIRST, section_cells),
    Bound("section-buffer-doubled", 2 * SECTION_BUFFER_FIRST, section_cells),
]


@pytest.mark.parametrize("bound, n", bound_cases(BOUNDS))
def test_bound(corvane, bound, n):
    bound.check(corvane, n, bound.edge)
