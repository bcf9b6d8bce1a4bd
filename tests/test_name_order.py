"""Names found in the order of the rows, carrying the checksum of their bytes.

In parse_multiple_rows, a cell's name is first compared with the name that
followed the last cell's name when that name was last met (or that began
the last row), then looked up by hash; a name found
starts the cell checksum from the checksum kept with it instead of folding
its bytes. Neither may change a result: a column whose name changes from
row to row decodes exactly and shares equal names as before, a name is
taken only for its very bytes, even beside another of its length and CRC-8,
and a cached checksum never stands in for other bytes, so a cell that
stores the checksum of a name it does not hold fails. The cases run on
every cell path (cell_paths.py); names up to CELL_ROOMY_NAME bytes take the
roomy reads, longer ones the fully tested reads, and on the checked path no
name is kept at all.

On the roomy reads a guessed name of up to nineteen bytes is compared by
its cell's first bytes (the name tag, the length and the name), first the
name predicted, before the cell's tag and length are read, and then the two
that followed it. The later cases pit such a guess against names one byte
off at each end and in the middle, a byte shorter or longer, or of the same
CRC-8, and against its very bytes behind another tag or length; and they put
names the memo never looks up (of one byte, empty, or passed over once it is
full) between the ones it does.
"""

import functools
import itertools
from collections import defaultdict
from dataclasses import replace

import pytest

from cell_paths import CellPath
from checks import assert_error, same
from corvane_encoder import crc8, data_cell, encode_rows, expected, pk_cell, row
from decoder_facts import CELL_CHECKSUM_MISMATCH, CELL_ROOMY_NAME, GATE_WINDOW, MEMO_MAX_ENTRIES
from shared_name_cases import one_character_rows


def _name(length, seed=0):
    """An ASCII name of ``length`` bytes, no zero byte; each seed gives other bytes."""
    return bytes(0x41 + (seed * 7 + i * 3) % 26 for i in range(length))


def _one_byte_apart(length):
    """Names of ``length`` bytes that differ from _name(length) in one byte each, at every position."""
    base = _name(length)
    return [base[:i] + bytes([base[i] ^ 0x20]) + base[i + 1 :] for i in range(length)]


@functools.cache
def same_crc_pair(length):
    """Two names of ``length`` bytes whose CRC-8 agree: a cell of either and the same value has one checksum."""
    seen = {}
    for i in itertools.count():
        # i in base 26, one lower-case letter a digit.
        raw, n = bytearray(length), i
        for at in range(length):
            n, digit = divmod(n, 26)
            raw[at] = 0x61 + digit
        raw = bytes(raw)
        other = seen.setdefault(crc8(raw), raw)
        if other != raw:
            return other, raw


# Lengths on both sides of every edge of a name's key and of the roomy reads.
LENGTHS = (2, 4, 5, 6, 7, 8, 9, 12, 16, 17, 31, CELL_ROOMY_NAME, CELL_ROOMY_NAME + 1, 70)


def _changing_columns():
    a, b, c, d = (_name(3, s) for s in range(4))
    yield "alternating", [row(data=[data_cell([a, b][i % 2], i)]) for i in range(5)]
    yield "two-columns-swapped", [row(data=[data_cell(x, i), data_cell(y)]) for i, (x, y) in enumerate([(a, b), (b, a)] * 3)]
    yield "more-and-fewer-columns", [
        row([pk_cell(a, i)], [data_cell(n, i) for n in names])
        for i, names in enumerate([[b], [b, c, d], [], [c], [b, c, d, a, b], [b]])
    ]
    yield "a-name-followed-by-another-each-time", [
        row(data=[data_cell(n, i) for n in names]) for i, names in enumerate([[a, b, a, c], [a, c, a, b], [a, a, d]] * 2)
    ]
    yield "pk-and-data-columns-exchange", [
        row([pk_cell(x, i)], [data_cell(y, i)]) for i, (x, y) in enumerate([(a, b), (b, a), (b, b), (a, a)])
    ]
    for n in LENGTHS:
        # The name of column 0 and 1 change each row by one byte, at every
        # position in turn, back to the base name between.
        base, variants = _name(n), _one_byte_apart(n)
        names = [name for v in variants for name in (base, v)] + [base]
        yield f"one-byte-apart-{n}", [
            row([pk_cell(x, i)], [data_cell(x, i % 3), data_cell(base)]) for i, x in enumerate(names)
        ]
    for n in (2, 4, 8, 9, 16, 17, CELL_ROOMY_NAME + 1):
        x, y = same_crc_pair(n)
        yield f"same-crc-alternating-{n}", [row(data=[data_cell(name, 1), data_cell(y, 1)]) for name in [x, y, x, x, y, x]]


CHANGING = dict(_changing_columns())


def _name_objects(rows, decoded):
    """The decoded name objects, by the name bytes their cells carry."""
    groups = defaultdict(list)
    wire = [cell for r in rows for cell in r.cells]
    got = [cell for pk, data in decoded for cell in pk + data]
    assert len(wire) == len(got)
    for cell, decoded_cell in zip(wire, got):
        groups[cell.name].append(decoded_cell[0])
    return groups


def check_names(corvane, rows, shared):
    """The rows decode exactly on both entries; equal name bytes give one object when ``shared``, else one each."""
    data = encode_rows(rows)
    decoded = corvane.parse_multiple_rows(data)
    same(decoded, expected(rows))
    same(corvane.parse_single_row(data), expected(rows)[0])
    groups = _name_objects(rows, decoded)
    assert any(len(names) > 1 for names in groups.values())
    for raw, names in groups.items():
        assert len({id(name) for name in names}) == (1 if shared else len(names)), raw
    # Names of other bytes are other objects.
    firsts = [names[0] for names in groups.values()]
    assert len({id(name) for name in firsts}) == len(firsts)


@pytest.mark.parametrize("case", list(CHANGING))
def test_changing_column_names_decode_exactly_and_stay_shared(corvane, cell_path, case):
    # Names past the in-place limit (the checked path's) are never kept.
    check_names(corvane, cell_path.rows(CHANGING[case]), cell_path.kind != "checked")


@pytest.mark.parametrize("kind", ["roomy", "scan"])
def test_long_rows_of_names_that_repeat(corvane, kind):
    # Rows of 2,053 cells, each name three times a row, their names turned by
    # one cell a row, once in place; 700 names, within the memo's bound.
    names = ["c%04d" % (i % 700) for i in range(2053)]
    rows = [row([pk_cell("id", i)], [data_cell(n, i) for n in names[i:] + names[:i]]) for i in (0, 0, 1, 1, 0)]
    check_names(corvane, CellPath(kind).rows(rows), True)


@pytest.mark.parametrize("n", [2, 8, 9, 17, CELL_ROOMY_NAME + 1])
def test_same_crc_pair_is_what_it_says(n):
    x, y = same_crc_pair(n)
    assert x != y and len(x) == len(y) == n and crc8(x) == crc8(y)
    assert data_cell(x, 1).crc == data_cell(y, 1).crc


def _stores_checksum_of(cell, other):
    """``cell`` storing the checksum that ``other`` (a name) would give it."""
    return replace(cell, checksum=replace(cell, name=other).crc)


def _mismatches():
    a, b = _name(6, 1), _name(6, 2)
    near = _one_byte_apart(6)[5]
    long = _name(CELL_ROOMY_NAME + 4, 1)
    # The bad cell is in the last row, in column 1; the rows before it give
    # that column a name.
    yield "column-changes-to-a-new-name", [[a, a], [a, near]], near, a
    yield "column-changes-to-a-kept-name", [[a, b], [b, a], [a, b]], b, a
    yield "column-changes-length", [[a, a], [a, a + b"x"]], a + b"x", a
    yield "column-keeps-its-name-stores-another", [[a, a], [a, a]], a, b
    yield "long-column-changes-by-a-byte", [[a, long], [a, long[:-1] + b"!"]], long[:-1] + b"!", long
    yield "same-crc-other-bytes-stored-wrong", [[a, same_crc_pair(8)[0]], [a, same_crc_pair(8)[1]]], same_crc_pair(8)[1], a


MISMATCHES = {case: (columns, bad, stored) for case, columns, bad, stored in _mismatches()}


@pytest.mark.parametrize("case", list(MISMATCHES))
def test_cell_storing_another_names_checksum_fails(corvane, cell_path, case):
    columns, bad, stored = MISMATCHES[case]
    rows = [row(data=[data_cell(x, 5), data_cell(y, 5)]) for x, y in columns]
    rows = cell_path.rows(rows)
    last = len(columns) - 1
    cell = rows[last].data[1]
    assert cell.name == cell_path.name(bad)
    rows[last] = replace(rows[last], data=(rows[last].data[0], _stores_checksum_of(cell, cell_path.name(stored))))
    assert rows[last].data[1].checksum != cell.crc
    same(corvane.parse_multiple_rows(encode_rows(rows[:last])), expected(rows[:last]))
    assert_error(corvane.parse_multiple_rows, encode_rows(rows), ValueError, CELL_CHECKSUM_MISMATCH)


@pytest.mark.parametrize("n", [2, 8, 17, CELL_ROOMY_NAME + 1])
def test_a_followed_name_with_a_wrong_checksum_byte_fails(corvane, cell_path, n):
    # Column 0 holds the same name in every row, which the memo holds from the
    # first; the last row's cell stores each checksum but its own in turn.
    name = _name(n)
    rows = cell_path.rows([row([pk_cell(name, 1)], [data_cell(name, i), data_cell(name)]) for i in range(3)])
    same(corvane.parse_multiple_rows(encode_rows(rows)), expected(rows))
    last = rows[2]
    for at, cell in enumerate(last.cells):
        for stored in {cell.crc ^ (1 << k) for k in range(8)} | {0, 0xFF} - {cell.crc}:
            cells = list(last.cells)
            cells[at] = replace(cell, checksum=stored)
            bad = replace(last, pk=tuple(cells[:1]), data=tuple(cells[1:]))
            assert_error(corvane.parse_multiple_rows, encode_rows(rows[:2] + [bad]), ValueError, CELL_CHECKSUM_MISMATCH)


# ---- names of one byte, and names the memo does not look up --------------------
# A name of one ASCII character is held once per parse_multiple_rows call, as
# the interpreter's own str of it; one of one byte past ASCII is not UTF-8.
# Neither, nor an empty name, nor a name that the full memo's gate passes
# over, is looked up: the next name that is, is guessed from the last one that
# was. The rows pad the buffer, so that every cell takes the roomy reads.
ROOMY = CellPath("roomy")


def test_every_ascii_character_as_a_name(corvane):
    rows = ROOMY.rows(one_character_rows(6))
    data = encode_rows(rows)
    decoded = corvane.parse_multiple_rows(data)
    same(decoded, expected(rows))
    same(corvane.parse_single_row(data), expected(rows)[0])
    for raw, names in _name_objects(rows, decoded).items():
        assert all(name is names[0] for name in names), raw
        if len(raw) == 1 and raw != b"\x00":
            assert names[0] is chr(raw[0])
    # Another call hands out the same str of each character, not a copy.
    again = corvane.parse_multiple_rows(data)
    pairs = [(a[0], b[0]) for r, s in zip(decoded, again) for a, b in zip(r[0] + r[1], s[0] + s[1])]
    assert all(a is b for a, b in pairs if len(a) == 1)


@pytest.mark.parametrize("byte", [0x80, 0xC3, 0xFF], ids=lambda b: f"{b:02x}")
def test_one_byte_name_past_ascii_is_not_utf8(corvane, byte):
    # After rows of one-character names, which the call holds when it fails.
    rows = ROOMY.rows(one_character_rows(1) + [row(data=[data_cell("a", 1), data_cell(bytes([byte]), 2), data_cell("b", 3)])])
    message = f"'utf-8' codec can't decode byte 0x{byte:02x} in position 0: " + (
        "unexpected end of data" if byte == 0xC3 else "invalid start byte"
    )
    assert_error(corvane.parse_multiple_rows, encode_rows(rows), UnicodeDecodeError, message)
    assert_error(corvane.parse_single_row, encode_rows(rows[1:]), UnicodeDecodeError, message)


def _gated_names():
    """Past the memo's bound, so that its gate pauses the lookups of names."""
    return [b"full%04d" % i for i in range(MEMO_MAX_ENTRIES + GATE_WINDOW + 8)]


def _orders():
    a, b, c, d, e = (_name(n, s) for n, s in ((4, 0), (9, 1), (16, 2), (3, 3), (12, 4)))
    x, z = b"x", b"\x7f"
    yield "one-byte-names-between", [[a, x, b, z, c, x, d]] * 3 + [[x, a, b, z, c, d, x]] * 2
    yield "empty-names-between", [[a, b"", b, b"", c, d], [a, b, b"", c, d, b""], [b"", a, b, c, d]]
    yield "a-cell-left-out", [[a, x, b, c, d], [a, x, c, d], [a, b, x, d], [a, x, b, c, d]]
    yield "two-cells-left-out", [[a, b, c, d, e], [a, x, d, e], [a, b, c, x, e], [c, d, e]]
    yield "a-cell-added", [[a, b, c], [a, b, e, c], [a, x, e, b, c], [a, b, c, e, e]]
    yield "cells-repeated-around-one-byte-names", [[a, a, x, a, b, b, x, b], [a, x, x, a, b, x, b, b]]


ORDERS = dict(_orders())


@pytest.mark.parametrize("case", list(ORDERS))
def test_names_not_looked_up_between_looked_up_ones(corvane, case):
    orders = ORDERS[case]
    rows = [row([pk_cell(names[0], i)], [data_cell(n, i) for n in names[1:]]) for i, names in enumerate(orders)]
    check_names(corvane, ROOMY.rows(rows), True)
    # The last name after one that is not looked up, one byte off and storing
    # the checksum of its cell as it was, fails: the guess carried past the
    # short name is compared as any guess is.
    i, at = max((i, at) for i, names in enumerate(orders) for at in range(2, len(names)) if len(names[at - 1]) <= 1 < len(names[at]))
    cell = rows[i].data[at - 1]
    bad = _stores_checksum_of(replace(cell, name=cell.name[:-1] + b"?"), cell.name)
    rows[i] = replace(rows[i], data=rows[i].data[: at - 1] + (bad,) + rows[i].data[at:])
    assert_error(corvane.parse_multiple_rows, encode_rows(ROOMY.rows(rows)), ValueError, CELL_CHECKSUM_MISMATCH)


def test_names_once_the_memo_is_full(corvane):
    # A row of more names than the memo keeps, which then pauses their
    # lookups, and rows repeating kept names and names past the bound, with
    # one-byte names between and a cell left out.
    full = _gated_names()
    kept, past = full[:4], full[-4:]
    rows = [row(data=[data_cell(n, 1) for n in full])]
    for i in range(4):
        names = [n for pair in zip(kept, past) for n in pair]
        del names[i]
        names.insert(2 * i, b"y")
        rows.append(row(data=[data_cell(n, i) for n in names * 40]))
    same(corvane.parse_multiple_rows(encode_rows(ROOMY.rows(rows))), expected(ROOMY.rows(rows)))
    # Then a kept name and past-bound one, each followed by a cell one byte
    # off the name after it that stores that name's checksum.
    for first, then in ((kept[0], past[0]), (past[1], kept[2])):
        near = then[:-1] + b"?"
        bad = row(data=[data_cell(first, 1), _stores_checksum_of(data_cell(near, 1), then)])
        assert_error(corvane.parse_multiple_rows, encode_rows(ROOMY.rows(rows + [bad])), ValueError, CELL_CHECKSUM_MISMATCH)


# ---- a predicted name, and the name after it, against its neighbours -----------
# A cell whose name the order predicts is compared with the predicted name's
# cell by its first bytes (the name tag, the length and a name of up to
# nineteen bytes, in two words or three); on a miss, with the two names that
# followed the predicted one. Each pair below
# is two names that such a compare must tell apart: of one length, one byte
# apart at the first, a middle and the last position (on names of one
# repeated byte, whose words look alike wherever a word is taken), or one a
# prefix of the other, or the other with a zero byte after it (which decodes
# to the same text). The first row sets the order: a key column, then the
# guess and the two names after it; the second has the key column and the
# cell.
NEAR_LENGTHS = list(range(2, 21)) + [CELL_ROOMY_NAME]
KEY = b"key-column"


def _near_pairs(n):
    base = b"a" * n
    for at, where in sorted({0: "first", n // 2: "middle", n - 1: "last"}.items()):
        other = base[:at] + b"b" + base[at + 1 :]
        yield where, base, other
        yield where + "-swapped", other, base
    if n > 2:
        yield "prefix", base[:-1] + b"c", (base[:-1] + b"c")[:-1]
    yield "longer", base[:-1] + b"c", base[:-1] + b"c" + b"d"
    yield "zero-after", base[:-1] + b"c", base[:-1] + b"c\x00"


GUESS_ROLES = ["predicted", "after-it", "two-after"]


def _guess_rows(role, known, cell):
    """Rows whose second row's second cell, ``cell``, comes where ``known`` is the guess (role "predicted"), the
    name after it or the one after that."""
    others = [b"q" * len(known), b"r" * len(known)]
    at = GUESS_ROLES.index(role)
    first = [KEY, *others[:at], known, *others[at:]]
    return [row(data=[data_cell(n, 5) for n in first]), row(data=[data_cell(KEY, 5), cell])]


@pytest.mark.parametrize("role", GUESS_ROLES)
@pytest.mark.parametrize("n", NEAR_LENGTHS)
def test_a_near_name_is_not_taken_for_the_guess(corvane, n, role):
    for case, known, near in _near_pairs(n):
        # Decoded exactly, each name its own object; then the near name's
        # cell storing the known name's checksum, and the known name's cell
        # storing the near one's, each fail.
        rows = ROOMY.rows(_guess_rows(role, known, data_cell(near, 5)))
        decoded = corvane.parse_multiple_rows(encode_rows(rows))
        same(decoded, expected(rows))
        assert decoded[1][1][1][0] is not decoded[0][1][1 + GUESS_ROLES.index(role)][0], case
        for name, stored in ((near, known), (known, near)):
            bad = _stores_checksum_of(data_cell(name, 5), stored)
            assert bad.checksum != bad.crc, case
            rows = ROOMY.rows(_guess_rows(role, known, bad))
            try:
                assert_error(corvane.parse_multiple_rows, encode_rows(rows), ValueError, CELL_CHECKSUM_MISMATCH)
            except AssertionError as exc:
                raise AssertionError(f"{case}: {name!r} storing the checksum of {stored!r}: {exc}") from exc


def _decode_outcome(corvane, data):
    try:
        return corvane.parse_multiple_rows(data)
    except ValueError as exc:
        return type(exc), str(exc), getattr(exc, "__notes__", None)


@pytest.mark.parametrize("role", GUESS_ROLES)
@pytest.mark.parametrize("n", [2, 11, 12, 19, 20])
def test_a_guessed_names_bytes_behind_another_tag_or_length(corvane, n, role):
    # The guessed name's very bytes, in a cell whose name tag, or one byte of
    # its length, is another: the cell is not that name's, and fails exactly
    # as it does where nothing guesses its name (the first row's name
    # replaced by another of its length, so that every offset stays).
    known = _name(n, 3)
    buffers = [bytearray(encode_rows(ROOMY.rows(_guess_rows(role, name, data_cell(known, 5)))))
               for name in (known, b"z" * n)]
    at = buffers[0].rfind(data_cell(known, 5).encode())
    assert at > 0 and buffers[1].rfind(data_cell(known, 5).encode()) == at
    for offset, byte in [(1, 5)] + [(2 + i, v) for i in range(4) for v in (0x01, 0x80)]:
        changed = []
        for data in buffers:
            data = bytearray(data)
            if offset == 1:
                data[at + offset] = byte
            else:
                data[at + offset] ^= byte
            changed.append(bytes(data))
        got, wanted = (_decode_outcome(corvane, data) for data in changed)
        assert got == wanted, (offset, byte)
        assert isinstance(wanted, tuple), (offset, byte)


@pytest.mark.parametrize("n", [2, 8, 9, 16, 17])
def test_same_crc_name_in_place_of_the_name_after_the_guess(corvane, n):
    # Rows of [key, guess, after] and [key, twin] in turn, where the twin has
    # the length and the CRC-8 of the name after the guess: its cell's
    # checksum is that name's cell's, so only the compare of its bytes keeps
    # the second guess from taking it.
    after, twin = same_crc_pair(n)
    guess = b"g" * n
    rows = [row(data=[data_cell(x, 1) for x in names]) for names in [[KEY, guess, after], [KEY, twin]] * 3]
    assert rows[1].data[1].crc == data_cell(after, 1).crc
    check_names(corvane, ROOMY.rows(rows), True)
