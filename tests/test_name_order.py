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
"""

import functools
import itertools
from collections import defaultdict
from dataclasses import replace

import pytest

from cell_paths import CellPath
from checks import assert_error, same
from corvane_encoder import crc8, data_cell, encode_rows, expected, pk_cell, row
from decoder_facts import CELL_CHECKSUM_MISMATCH, CELL_ROOMY_NAME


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
