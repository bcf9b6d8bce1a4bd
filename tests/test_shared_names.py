"""What one call's objects share, and what the cyclic collector sees of them.

Within one call, cells whose name bytes are equal get the same str object,
up to 1,024 distinct names, and so do string values of 2 to 64 bytes whose
bytes are equal; every name and value equals the plain decode of its bytes,
and another call builds its own. Every bytearray is a new object. Cell
tuples are created untracked by the collector, as its first pass would
leave them; rows and lists stay tracked.
"""

import gc
import sys
from collections import defaultdict

import pytest

from checks import assert_error, same
from corvane_encoder import binary, crc8, data_cell, encode_rows, expected, pk_cell, row
from hostile_cases import SUCCESSES, buffers
from platform_checks import CPYTHON, cpython_only
from shared_name_cases import NAME_FAILURES, SUCCESS_ROWS

# The cases whose every name is short and within the memo's bound.
SHARING = ["names-shared", "names-rotating", "names-same-key", "names-zero-tails", "names-memo-grown"]


def _cells(rows):
    for pk, data in rows:
        yield from pk
        yield from data


def _by_name_bytes(described, decoded):
    """Decoded names grouped by the bytes their cells carry on the wire."""
    wire = [cell for r in described for cell in r.cells]
    got = list(_cells(decoded))
    assert len(wire) == len(got)
    groups = defaultdict(list)
    for cell, cell_got in zip(wire, got):
        groups[cell.name].append(cell_got[0])
    return groups


@pytest.mark.parametrize("case", list(SUCCESS_ROWS))
def test_names_equal_the_plain_decode(corvane, case):
    rows = SUCCESS_ROWS[case]
    same(corvane.parse_multiple_rows(encode_rows(rows)), expected(rows))


def _extra_references(decoded, member=0):
    """(text, references beyond its cells) for every name (or value) object longer than one character.

    The interpreter's own empty and one-character strs are held elsewhere too.
    """
    counts = defaultdict(int)
    objects = {}
    for cell in _cells(decoded):
        if type(cell[member]) is str:
            counts[id(cell[member])] += 1
            objects[id(cell[member])] = cell[member]
    del cell
    # What the interpreter counts for a str that only `objects` and a local
    # hold, measured as the names are (how a local and getrefcount's own
    # argument count differs between interpreter versions).
    unheld = objects[None] = "".join(["un", "held"])
    unheld_refs = sys.getrefcount(unheld)
    del unheld
    extra = []
    for key, held in counts.items():
        name = objects[key]
        if len(name) > 1:
            extra.append((repr(name), sys.getrefcount(name) - unheld_refs - held))
    return extra


@pytest.mark.parametrize("case", SHARING)
def test_equal_name_bytes_give_one_object_per_call(corvane, case):
    rows = SUCCESS_ROWS[case]
    decoded = corvane.parse_multiple_rows(encode_rows(rows))
    # The call keeps no reference: each name is held by its cells alone
    # (reference counts are CPython's; the identities below hold everywhere).
    assert not CPYTHON or all(extra == 0 for _, extra in _extra_references(decoded)), _extra_references(decoded)

    groups = _by_name_bytes(rows, decoded)
    assert any(len(names) > 1 for names in groups.values())
    for raw, names in groups.items():
        assert all(name is names[0] for name in names), raw
    # Names of different bytes stay apart, even where only bytes after a zero differ.
    firsts = [names[0] for raw, names in groups.items() if len(raw.split(b"\0")[0]) > 1]
    assert len({id(name) for name in firsts}) == len(firsts)

    again = corvane.parse_multiple_rows(encode_rows(rows))
    assert not {id(c[0]) for c in _cells(again) if len(c[0]) > 1} & {id(name) for name in firsts}


def test_single_row_shares_within_the_row(corvane):
    pk, data = corvane.parse_single_row(encode_rows([row([pk_cell("key", 1)], [data_cell("key"), data_cell("key", 2)])]))
    assert pk[0][0] == "key" and pk[0][0] is data[0][0] is data[1][0]


# Families of names that a memo keyed on less than every byte would confuse:
# one length with many colliding CRC-8s, names that are prefixes of one
# another, names equal up to a zero byte, and arbitrary UTF-8.
def _crc_colliding(count):
    by_crc = defaultdict(list)
    for i in range(count * 64):
        name = "k%05d" % i
        by_crc[crc8(name.encode())].append(name)
    return [name for names in sorted(by_crc.values(), key=len, reverse=True)[:8] for name in names][:count]


NAME_FAMILIES = {
    "same-length-1024": ["c%04d" % i for i in range(1024)],
    "crc8-colliding": _crc_colliding(400),
    "prefixes": ["p" * n for n in range(2, 300)] + ["q" + "p" * n for n in range(1, 300)],
    "zero-tails": [b"z\x00" + bytes([i]) for i in range(256)] + [b"zz\x00" + bytes([i]) * 20 for i in range(256)],
    "utf8": ["ñ%dé" % i for i in range(300)] + ["日本%d" % i for i in range(300)],
}


@pytest.mark.parametrize("family", list(NAME_FAMILIES))
def test_every_distinct_name_of_a_call_is_shared(corvane, family):
    names = NAME_FAMILIES[family]
    assert len(set(names)) == len(names) <= 1024
    rows = [row(data=[data_cell(name, i) for name in names[i:] + names[:i]]) for i in range(3)]
    decoded = corvane.parse_multiple_rows(encode_rows(rows))
    same(decoded, expected(rows))
    groups = _by_name_bytes(rows, decoded)
    assert len(groups) == len(names)
    for raw, objects in groups.items():
        assert len(objects) == 3 and all(name is objects[0] for name in objects), raw
    # Distinct bytes, distinct objects, equal texts included (names equal up to a zero byte).
    firsts = [objects[0] for objects in groups.values() if len(objects[0]) > 1]
    assert len({id(name) for name in firsts}) == len(firsts)


def _short_values(decoded):
    """The str values of every cell, grouped by their text."""
    groups = defaultdict(list)
    for cell in _cells(decoded):
        if type(cell[1]) is str:
            groups[cell[1]].append(cell[1])
    return groups


def test_equal_short_values_give_one_object_per_call(corvane):
    rows = SUCCESS_ROWS["values-shared"]
    data = encode_rows(rows)
    decoded = corvane.parse_multiple_rows(data)
    same(decoded, expected(rows))
    assert not CPYTHON or all(extra == 0 for _, extra in _extra_references(decoded, 1)), _extra_references(decoded, 1)
    groups = _short_values(decoded)
    assert len([text for text, objects in groups.items() if len(objects) > 1]) > 32
    for text, objects in groups.items():
        if len(text.encode()) <= 64:
            assert all(value is objects[0] for value in objects), text
        else:  # longer values are never kept
            assert len({id(value) for value in objects}) == len(objects), text
    again = _short_values(corvane.parse_multiple_rows(data))
    assert not {id(objects[0]) for objects in groups.values()} & {id(objects[0]) for objects in again.values() if len(objects[0]) > 1}


@pytest.mark.parametrize("name, body, outcome", [pytest.param(*case, id=case[0]) for case in NAME_FAILURES])
def test_failures_after_shared_names_keep_their_outcome(entry, name, body, outcome):
    data = buffers(name, body, outcome)[entry.__name__ == "parse_multiple_rows"]
    assert_error(entry, data, *outcome)


def test_every_bytearray_is_new(corvane):
    cells = [data_cell("b", binary(b"same")), data_cell("e", binary(b"")), data_cell("b", binary(b"same"))]
    buf = encode_rows([row([pk_cell("k", b"same")], cells) for _ in range(3)])
    first = [c[1] for c in _cells(corvane.parse_multiple_rows(buf))]
    second = [c[1] for c in _cells(corvane.parse_multiple_rows(buf))]
    assert all(type(v) is bytearray for v in first + second)
    assert len({id(v) for v in first + second}) == len(first + second)
    first[0].extend(b"!")
    assert first[3] == b"same" and second[0] == b"same"


def _python_copy(obj):
    """The same structure built by the interpreter, sharing the leaves."""
    if isinstance(obj, list):
        return [_python_copy(x) for x in obj]
    if isinstance(obj, tuple):
        return tuple(_python_copy(x) for x in obj)
    return obj


def _walk(obj):
    yield obj
    if isinstance(obj, (list, tuple)):
        for x in obj:
            yield from _walk(x)


@cpython_only("gc.is_tracked")
@pytest.mark.parametrize("name, body, outcome", [pytest.param(*case, id=case[0]) for case in SUCCESSES])
def test_tracked_state_is_what_the_collector_reaches(corvane, name, body, outcome):
    data = buffers(name, body, outcome)[1]
    gc.disable()
    try:
        decoded = corvane.parse_multiple_rows(data)
        # Before any collection: cell tuples untracked, rows and lists tracked.
        for r in decoded:
            assert gc.is_tracked(r) and all(gc.is_tracked(section) for section in r)
        assert all(not gc.is_tracked(cell) for cell in _cells(decoded))
        # Whether the interpreter's own tuples start tracked depends on its
        # version (3.14 untracks one of untracked items at once); what the
        # collector leaves them at is compared below.
        built = _python_copy(decoded)
    finally:
        gc.enable()
    gc.collect()
    pairs = list(zip(_walk(decoded), _walk(built)))
    assert len(pairs) == len(list(_walk(built)))
    for got, wanted in pairs:
        assert gc.is_tracked(got) == gc.is_tracked(wanted), (got, wanted)
