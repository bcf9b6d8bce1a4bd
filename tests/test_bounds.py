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
- ``section-cells``: a section holds its first 64 cells before making its
  list, then appends: ``sys.getsizeof`` of the list shows an exact list up to
  64 cells and one grown by appends above. Every cell is there in order, and
  a bad cell checksum at each position fails there (its note says where).
- ``memo-*``, ``value-*``: the call's memo keeps up to 1,024 names and 1,024
  string values of 2 to 64 bytes, in a table of 32 inside the call's record
  and then heap tables of 128, 512 and 1,024 entries, four slots an entry,
  probed at most eight deep; names up to the in-place limit. A kept text is
  one object in every cell of the call, so identity shows each edge; the
  heap tables show where refusing one allocation alone leaves names
  unshared. The lookups of values pause after a window of 64 that finds
  fewer than 8, for 512 values, doubling up to 65,536, reset by a window
  that finds enough; the lookups of names go through the same gate once the
  memo is full. ``memo_hash`` mirrors the decoder's hash, to crowd one slot
  and to find names whose hashes collide.
"""

import random
import sys
from dataclasses import dataclass, replace
from typing import Callable, Tuple

import pytest

from capped_heap import REFUSED, capped_decodes
from checks import assert_error, same
from corvane_encoder import (
    TAG_ROW_CHECKSUM,
    TAG_ROW_DATA,
    TAG_ROW_PK,
    binary,
    crc8,
    data_cell,
    encode_rows,
    expected,
    pk_cell,
    row,
    string,
    with_header,
)
from platform_checks import CPYTHON


@dataclass(frozen=True)
class Bound:
    name: str
    edge: int
    check: Callable  # check(corvane, n, edge)
    values: Tuple[int, ...] = ()  # default: edge - 1, edge, edge + 1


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
            assert_error(corvane.parse_single_row, encode_rows([row(data=[bad])]), ValueError, "Cell checksum mismatch")


def _list_as_decoded(n, edge):
    """A list of n cells with the allocation a section's list has: exact up to the edge, then grown by appends."""
    cells = [None] * min(n, edge)
    for _ in range(n - edge):
        cells.append(None)
    return cells


def section_cells(corvane, n, edge):
    pk = [pk_cell("k", i) for i in range(n)]
    data = [data_cell("d", i) for i in range(n)]
    good = row(pk, data)
    got = corvane.parse_single_row(encode_rows([good]))
    same(got, expected([good])[0])
    for section in got:
        assert not CPYTHON or sys.getsizeof(section) == sys.getsizeof(_list_as_decoded(n, edge)), n
    # A bad cell checksum at each position of either section: the decode
    # fails at that cell and says where. The cells are encoded once.
    good_cells = [[cell.encode() for cell in pk], [cell.encode() for cell in data]]
    bad_cells = [[replace(cell, checksum=cell.crc ^ 0x40).encode() for cell in cells] for cells in (pk, data)]
    for section in (0, 1):
        for k in range(n):
            cells = [list(good_cells[0]), list(good_cells[1])]
            cells[section][k] = bad_cells[section][k]
            pk_part = bytes([TAG_ROW_PK]) + b"".join(cells[0])
            data_part = bytes([TAG_ROW_DATA]) + b"".join(cells[1])
            buf = with_header(pk_part + data_part + bytes([TAG_ROW_CHECKSUM, good.crc]))
            before = pk_part[: 1 + sum(map(len, cells[0][:k]))] if section == 0 else pk_part + data_part[: 1 + sum(map(len, cells[1][:k]))]
            at = 4 + len(before) + len(cells[section][k]) - 1  # the stored checksum byte
            for func in (corvane.parse_single_row, corvane.parse_multiple_rows):
                exc = assert_error(func, buf, ValueError, "Cell checksum mismatch")
                assert exc.__notes__ == [f"row 0, at byte {at} of {len(buf)}"], (section, k)


# ---- the call's memo of shared texts -----------------------------------------
# A text that the memo keeps is one object in every cell of the call that has
# its bytes; one that it does not keep is a new object in each. The checks
# read each bound of the memo and of the gate of string values through that.

M64 = (1 << 64) - 1


def _memo_mix(h, word):
    h = (h ^ word) * 0xBF58476D1CE4E5B9 & M64
    return h ^ (h >> 31)


def memo_hash(raw):
    """The decoder's hash of a run of name or value bytes, bit for bit."""
    n = len(raw)
    head = tail = 0
    if n >= 8:
        head = int.from_bytes(raw[:8], "little")
        for q in range(8, n - 8, 8):
            head = _memo_mix(head, int.from_bytes(raw[q : q + 8], "little"))
        tail = int.from_bytes(raw[n - 8 :], "little")
    elif n >= 4:
        head = int.from_bytes(raw[:4], "little")
        tail = int.from_bytes(raw[n - 4 :], "little")
    elif n > 0:
        head = raw[0] << 16 | raw[n // 2] << 8 | raw[n - 1]
    h = (head + n * 0x9E3779B97F4A7C15) & M64
    h = (h ^ (h >> 32)) * 0xBF58476D1CE4E5B9 & M64
    h ^= tail
    h = (h ^ (h >> 29)) * 0x94D049BB133111EB & M64
    return h >> 32


# Entries of the table inside the call's record, then of each heap table.
MEMO_TABLES = (32, 128, 512, 1024)
FIRST_SLOT_BITS = 7


def _kept(corvane, names):
    """For each name, whether a second row with the same names got the first row's object."""
    rows = [row(data=[data_cell(name) for name in names]), row(data=[data_cell(name) for name in reversed(names)])]
    got = corvane.parse_multiple_rows(encode_rows(rows))
    same(got, expected(rows))
    return [a[0] is b[0] for a, b in zip(got[0][1], reversed(got[1][1]))]


def memo_names(corvane, n, edge):
    assert _kept(corvane, ["m%04d" % i for i in range(n)]) == [i < edge for i in range(n)]


def _value_row(values, name="s"):
    """A buffer of one data row of string cells holding these values in this order, encoded at the speed of bytes."""
    cells = {value: data_cell(name, value) for value in set(values)}
    encoded = {value: cell.encode() for value, cell in cells.items()}
    crcs = {value: cell.crc for value, cell in cells.items()}
    body = b"".join(encoded[value] for value in values)
    return with_header(bytes([TAG_ROW_DATA]) + body + bytes([TAG_ROW_CHECKSUM, crc8(bytes(crcs[v] for v in values) + b"\0")]))


def _value_objects(corvane, values):
    got = corvane.parse_single_row(_value_row(values))[1]
    assert [cell[1] for cell in got] == list(values)
    return [cell[1] for cell in got]


def _shared_with_first(objects, values):
    """For each cell, whether its value is the object of the first cell with the same bytes."""
    first = {}
    for value, obj in zip(values, objects):
        first.setdefault(value, obj)
    return [obj is first[value] for value, obj in zip(values, objects)]


def memo_values(corvane, n, edge):
    values = ["v%04d" % i for i in range(n)]
    # Each new value beside a repeat of the first, so that every window of
    # lookups finds enough to keep looking; then every value again.
    order = [values[0]] + [x for value in values[1:] for x in (value, values[0])] + values
    kept = _shared_with_first(_value_objects(corvane, order), order)[-n:]
    assert kept == [i < edge for i in range(n)]


def memo_growth(corvane, n, edge):
    """Refusing one allocation alone: the heap table it would have been leaves the names past the table before unshared.

    The fewest names a single refusal leaves unshared is n less the largest
    table below n: the heap table of the next size is what was refused.
    """
    if not CPYTHON:
        pytest.skip(f"refuses allocations with _testcapi.set_nomemory, which only CPython has (this is {sys.implementation.name})")
    _testcapi = pytest.importorskip("_testcapi")
    if not hasattr(_testcapi, "set_nomemory"):
        pytest.skip("this interpreter's _testcapi has no set_nomemory")
    names = ["g%04d" % i for i in range(n)]
    # Each new name beside the first: once a refused table has made the memo
    # full, its lookups still find enough for the gate to leave them on.
    first = [names[0]] + [x for name in names[1:] for x in (name, names[0])]
    rows = [row(data=[data_cell(name) for name in first]), row(data=[data_cell(name) for name in names])]
    data = encode_rows(rows)
    reference = corvane.parse_multiple_rows(data)
    unshared = set()
    k = 0
    while k < 50 * n:
        _testcapi.set_nomemory(k, k + 1)
        try:
            got = corvane.parse_multiple_rows(data)
        except MemoryError:
            got = None
        finally:
            _testcapi.remove_mem_hooks()
        if got is not None:
            same(got, reference)
            firsts = got[0][1][:1] + got[0][1][1::2]
            left = sum(a[0] is not b[0] for a, b in zip(firsts, got[1][1]))
            if left == 0:
                break  # past the decode's last allocation
            unshared.add(left)
        k += 1
    else:
        raise AssertionError(f"no decode past its last allocation in {k} points")
    below = [size for size in (0,) + MEMO_TABLES if size < n]
    assert min(unshared, default=0) == (n - below[-1] if n > MEMO_TABLES[0] else 0), sorted(unshared)


def _crowd(count, bits, top=None):
    """Names whose hashes agree in their top ``bits`` (those of ``top`` when given)."""
    groups = {}
    i = 0
    while True:
        raw = b"p%05d" % i
        key = memo_hash(raw) >> (32 - bits)
        if top is None or key == top:
            group = groups.setdefault(key, [])
            group.append(raw)
            if len(group) == count:
                return group
        i += 1


def memo_probes(corvane, n, edge):
    """Names whose first slot is the same: MEMO_PROBES of them find a slot, the next one is not kept."""
    crowd = _crowd(edge + 1, FIRST_SLOT_BITS)
    assert _kept(corvane, crowd[:n]) == [i < edge for i in range(n)]
    # Two crowds whose first slots are eight apart in the record's table of
    # 128 slots, and four apart in a table of 64: with 128, none is pushed out.
    home = memo_hash(crowd[0]) >> (32 - FIRST_SLOT_BITS) & ~8
    near = _crowd(8, FIRST_SLOT_BITS, home) + _crowd(8, FIRST_SLOT_BITS, home + 8)
    assert all(_kept(corvane, near))


def memo_full_pause(corvane, n, edge):
    """Once the memo is full, a window of 64 names it does not find pauses its lookups for the next 512 names."""
    kept = ["m%04d" % i for i in range(1024)]
    names = kept + ["n%04d" % i for i in range(64)] + [kept[0]] * n
    rows = [row(data=[data_cell(name) for name in names])]
    got = corvane.parse_single_row(encode_rows(rows))
    same(got, expected(rows)[0])
    first = got[1][0][0]
    assert [cell[0] is first for cell in got[1][1088:]] == [i >= edge for i in range(n)]


def value_length(corvane, n, edge):
    value = "w" * n
    objects = _value_objects(corvane, [value, "x" * n, value])
    assert (objects[0] is objects[2]) == (n <= edge)


def name_length(corvane, n, edge):
    assert _kept(corvane, ["N" * n]) == [n <= edge]


def gate_found(corvane, n, edge):
    """A first window of 64 lookups that finds n values: the next value is looked up only when n >= 8."""
    fresh = ["u%02d" % i for i in range(64)]
    order = fresh[: 64 - n] + [fresh[0]] * n + [fresh[1]]
    assert _shared_with_first(_value_objects(corvane, order), order)[-1] == (n >= edge)


def gate_window(corvane, n, edge):
    """The eighth value found at lookup n: within the window when n <= 64, or too late to keep it open."""
    fresh = ["u%02d" % i for i in range(n)]
    order = [fresh[0], fresh[1]] + [fresh[0]] * 7 + fresh[9 : n - 1] + [fresh[0], fresh[1]]
    assert len(order) == n + 1
    assert _shared_with_first(_value_objects(corvane, order), order)[-1] == (n <= edge)


def _poor_window(k):
    return ["p%d_%02d" % (k, i) for i in range(64)]


def gate_pause(corvane, n, edge):
    """After a window that finds nothing, the next 512 values are built without a lookup."""
    order = _poor_window(0) + [_poor_window(0)[0]] * n
    kept = _shared_with_first(_value_objects(corvane, order), order)[64:]
    assert kept == [i >= edge for i in range(n)]


def gate_reset(corvane, n, edge):
    """A window that finds enough resets the pause to 512: the next poor window pauses 512, not 1,024."""
    hot = _poor_window(0)[0]
    order = _poor_window(0) + [hot] * 512 + [hot] * 64 + _poor_window(1) + [hot] * n
    kept = _shared_with_first(_value_objects(corvane, order), order)[-n:]
    assert kept == [i >= edge for i in range(n)]


def gate_longest_pause(corvane, n, edge):
    """Pauses double from 512 after each poor window and stop at 65,536: the ninth is 65,536 again."""
    hot = _poor_window(0)[0]
    order = []
    pause = 512
    for k in range(9):
        order += _poor_window(k) + [hot] * (pause if k < 8 else 0)
        pause = min(pause * 2, 65536)
    order += [hot] * n
    kept = _shared_with_first(_value_objects(corvane, order), order)[-n:]
    assert not any(kept[:edge]) and all(kept[edge:])


BOUNDS = [
    Bound("in-place-limit", 65536, in_place_limit),
    Bound("shared-texts", 1, shared_texts, (0, 1, 2)),
    Bound("short-ascii", 64, short_ascii),
    Bound("short-name-scan", 64, short_name_scan),
    Bound("crc-long-run", 16, checksum_run),
    Bound("crc-16-blocks", 32, checksum_run),
    Bound("crc-64-loop", 64, checksum_run),
    Bound("crc-64-then-16-blocks", 80, checksum_run),
    Bound("crc-64-loop-twice", 128, checksum_run),
    # 66: a failure after the list was made, at the 66th cell.
    Bound("section-cells", 64, section_cells, (63, 64, 65, 66)),
    Bound("memo-names", 1024, memo_names),
    Bound("memo-values", 1024, memo_values),
    Bound("memo-first-table", 32, memo_growth),
    Bound("memo-second-table", 128, memo_growth),
    Bound("memo-third-table", 512, memo_growth),
    Bound("memo-probes", 8, memo_probes),
    Bound("memo-full-pause", 512, memo_full_pause),
    Bound("memo-name-length", 65536, name_length),
    Bound("value-length", 64, value_length),
    Bound("value-window-found", 8, gate_found),
    Bound("value-window", 64, gate_window),
    Bound("value-pause", 512, gate_pause),
    Bound("value-pause-reset", 512, gate_reset),
    Bound("value-longest-pause", 65536, gate_longest_pause),
]


def _side(n, edge):
    return "below" if n < edge else "at" if n == edge else "above"


CASES = [
    pytest.param(bound, n, id=f"{bound.name}-{_side(n, bound.edge)}-{n}")
    for bound in BOUNDS
    for n in bound.values or (bound.edge - 1, bound.edge, bound.edge + 1)
]


@pytest.mark.parametrize("bound, n", CASES)
def test_bound(corvane, bound, n):
    bound.check(corvane, n, bound.edge)


# Pairs whose hashes agree in all 32 bits (found by running the decoder's
# hash over names of these shapes): the memo finds both in one slot chain,
# and only the length and bytes tell them apart. The third pair differs only
# in its first eight bytes; in the fourth the first is a prefix of the
# second, which only the lengths tell apart; the fifth, of 17 bytes, differs
# only in its ninth byte, which neither of the first and last eight holds.
COLLIDING = [
    (b"nm005131", b"nm049352"),
    (b"cc99563", b"cc131645"),
    (b"00010912-column!", b"00041957-column!"),
    (b"status_", b"status_qtv00ga"),
    (b"col_aaaadx_d9mzfa", b"col_aaaaux_d9mzfa"),
]


@pytest.mark.parametrize("kind", ["names", "values"])
@pytest.mark.parametrize(
    "pair", COLLIDING, ids=["same-length", "lengths-7-and-8", "first-word-only", "prefix", "ninth-byte-of-17"]
)
def test_colliding_hashes_stay_apart(corvane, pair, kind):
    a, b = pair
    assert memo_hash(a) == memo_hash(b)
    for order in ([a, b, a, b], [b, a, b, a]):
        if kind == "names":
            rows = [row(data=[data_cell(text, i) for i, text in enumerate(order)])]
        else:
            rows = [row(data=[data_cell("s", string(text)) for text in order])]
        got = corvane.parse_single_row(encode_rows(rows))
        same(got, expected(rows)[0])
        objects = [cell[0 if kind == "names" else 1] for cell in got[1]]
        assert objects[0] is objects[2] and objects[1] is objects[3] and objects[0] is not objects[1]
