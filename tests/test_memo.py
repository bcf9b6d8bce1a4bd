"""The call's memo of names and short string values, and the gate in front of its lookups.

Within one call, cells whose name bytes are equal get the same str object,
up to the memo's bound of distinct names, and so do short string values
whose bytes are equal; every name and value equals the plain decode of its
bytes, and another call builds its own. Every bytearray is a new object.
From a call's second row on, a cell whose name, value and int64 are the very
objects of an earlier cell of the call is that earlier tuple; cells of floats
and bytearrays never are, nor rows or lists. Cell tuples are created
untracked by the collector, as its first pass would leave them; rows and
lists stay tracked.

``MEMO_BOUNDS`` reaches each bound of the memo and the gate just below, at
and just above its edge (ids ``bound-side-value``): the memo keeps up to
MEMO_MAX_ENTRIES names and as many values, in a table inside the call's
record and then heap tables four times larger, probed at most MEMO_PROBES
deep; names up to the in-place limit, values up to VALUE_SHARE_MAX bytes. A
kept text is one object in every cell of the call, so identity shows each
edge; the heap tables show where refusing one allocation alone leaves names
unshared. The lookups of values pause after a window that finds too few,
doubling up to the longest pause, reset by a window that finds enough; the
lookups of names go through the same gate once the memo is full.
``memo_mirror`` mirrors the decoder's hash, to crowd one first slot and to
find names whose hashes collide.
"""

import gc
import sys
from collections import defaultdict

import pytest

from checks import Bound, assert_error, bound_cases, same
from corvane_encoder import TAG_CELL_CHECKSUM, TAG_ROW_CHECKSUM, TAG_ROW_DATA, binary, boolean, crc8, data_cell, encode_rows, expected, pk_cell, row, string, with_header
from decoder_facts import (
    CELL_RUN_MISSES,
    CELL_STORE_FIRST_MAX,
    CELL_STORE_MAX,
    GATE_FIRST_PAUSE,
    GATE_MAX_PAUSE,
    GATE_WINDOW,
    GATE_WINDOW_FOUND,
    MEMO_MAX_ENTRIES,
    MEMO_PROBES,
    MEMO_SLOTS_PER_ENTRY,
    MEMO_TABLES,
    EXPECT_CELL_VALUE,
    UNSUPPORTED_PK_TYPE,
    UTF_IN_PLACE_LIMIT,
    VALUE_SHARE_MAX,
    VALUE_TYPE_BOOLEAN,
)
from memo_mirror import crowd, first_slot, memo_hash
from hostile_cases import SUCCESSES, buffers
from platform_checks import CPYTHON, cpython_only
from shared_name_cases import FULL, GROWN, GROWN_TWICE, LONG as LONG_NAME, NAME_FAILURES, SAME_SLOT, SUCCESS_ROWS

# The cases whose every name is short and within the memo's bound.
SHARING = ["names-shared", "names-rotating", "names-same-slot", "names-columns-changing", "names-zero-tails", "names-memo-grown"]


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
    A cell shared by several rows holds its name once.
    """
    counts = defaultdict(int)
    objects = {}
    for cell in {id(cell): cell for cell in _cells(decoded)}.values():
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
# names whose lookups start in one slot or whose hashes agree in all 32 bits,
# names that are prefixes of one another, names equal up to a zero byte, and
# arbitrary UTF-8.
# Pairs whose hashes agree in all 32 bits (found by running the decoder's
# hash over names of these shapes): the memo finds both in one slot chain,
# and only the length and bytes tell them apart. The third pair differs only
# in its first eight bytes; in the fourth the first is a prefix of the
# second, which only the lengths tell apart; the fifth, of 17 bytes, differs
# only in its ninth byte, which neither of the first and last eight holds;
# the sixth, of 7 bytes, differs only in its first three, so only the first
# of its two overlapping 4-byte words tells it apart (in one of the two
# orders the kept text's word is the smaller, in the other the larger). The
# seventh, of 24 bytes, swaps its first two words, which the hash mixes in
# one order-blind step: their hashes and all the words a key keeps agree, and
# only a comparison of every byte tells them apart; the eighth, of 40
# bytes, differs in its third and fourth words, chosen so that their mixing
# agrees, and only its bytes past the sixteenth tell it apart.
COLLIDING = [
    (b"nm005131", b"nm049352"),
    (b"cc99563", b"cc131645"),
    (b"00010912-column!", b"00041957-column!"),
    (b"status_", b"status_qtv00ga"),
    (b"col_aaaadx_d9mzfa", b"col_aaaaux_d9mzfa"),
    (b"%t!_col", b"(')_col"),
    (b"alpha___omega___suffix!!", b"omega___alpha___suffix!!"),
    (b"columns_of_rows_in_table_sections_of_all", b"columns_of_rows_in_t0073iUY=ozqAs_of_all"),
]


def _sharing_first_slots(pairs):
    """Pairs of names whose lookups start in one slot of the table the memo has grown to, with the colliding pairs."""
    count = 2 * pairs + 2 * len(COLLIDING)
    slots = min(size for size in MEMO_TABLES if size >= count) * MEMO_SLOTS_PER_ENTRY
    names = [name for pair in COLLIDING for name in pair]
    for k in range(pairs):
        names += crowd(2, slots.bit_length() - 1, pattern=b"s%d_%%05d" % k)
    return names


NAME_FAMILIES = {
    "same-length-full": ["c%04d" % i for i in range(MEMO_MAX_ENTRIES)],
    "sharing-first-slots": _sharing_first_slots(195),
    "prefixes": ["p" * n for n in range(2, 300)] + ["q" + "p" * n for n in range(1, 300)],
    "zero-tails": [b"z\x00" + bytes([i]) for i in range(256)] + [b"zz\x00" + bytes([i]) * 20 for i in range(256)],
    "utf8": ["ñ%dé" % i for i in range(300)] + ["日本%d" % i for i in range(300)],
}


@pytest.mark.parametrize("family", list(NAME_FAMILIES))
def test_every_distinct_name_of_a_call_is_shared(corvane, family):
    names = NAME_FAMILIES[family]
    assert len(set(names)) == len(names) <= MEMO_MAX_ENTRIES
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


# ---- the cells one call shares ---------------------------------------------------
# Once a call has read its first row, a cell whose name, value and int64 are
# the very objects of an earlier cell of the call is that earlier tuple; the
# cells of the first row, and so of a single-row call, are all new. Each case
# puts its cell twice in each of three rows, beside a float cell (never
# shared, so that no other cell can take the case's slot): every occurrence
# after the first row is one tuple, or each is its own.
# "cpython" marks cells shared only where the interpreter keeps one object
# for each small int (elsewhere no identity is assumed).
CELL_SHARING = [
    ("none", data_cell("gone"), True),
    ("true", data_cell("flag", True), True),
    ("false", data_cell("flag", False), True),
    ("one-char-name", data_cell("d", True), "cpython"),
    ("empty-name", data_cell(""), "cpython"),
    ("shared-str", data_cell("status", "open"), True),
    ("one-char-str", data_cell("status", "x"), "cpython"),
    ("empty-str", data_cell("status", ""), "cpython"),
    ("str-at-share-max", data_cell("status", "s" * VALUE_SHARE_MAX), True),
    ("int64-without-value", data_cell("n", int64=5), "cpython"),
    ("small-int-lowest", data_cell("n", -5), "cpython"),
    ("small-int-highest", data_cell("n", 256, int64=-5), "cpython"),
    ("pk-small-int", pk_cell("id", 3), "cpython"),
    ("pk-shared-str", pk_cell("kind", "ab"), True),
    ("float", data_cell("f", 0.5), False),
    ("float-integral", data_cell("f", 1.0), False),
    ("bytearray", data_cell("b", binary(b"ab")), False),
    ("pk-bytearray", pk_cell("b", b"ab"), False),
    ("int-above-small", data_cell("n", 257), False),
    ("int-below-small", data_cell("n", -6), False),
    ("int64-above-small", data_cell("n", 1, int64=257), False),
    ("str-past-share-max", data_cell("status", "s" * (VALUE_SHARE_MAX + 1)), False),
    ("heap-copied-name", data_cell(LONG_NAME, True), False),
]


def _cell_rows(cell):
    other = data_cell("other", 0.5)
    if cell.pk:
        return [row([cell, cell], [other]) for _ in range(3)]
    return [row([pk_cell("id", 1000)], [cell, other, cell]) for _ in range(3)]


@pytest.mark.parametrize("cell, shared", [pytest.param(c, s, id=i) for i, c, s in CELL_SHARING])
def test_cells_of_the_same_parts_are_one_tuple(corvane, cell, shared):
    rows = _cell_rows(cell)
    decoded = corvane.parse_multiple_rows(encode_rows(rows))
    same(decoded, expected(rows))
    section = 0 if cell.pk else 1
    got = [c for r in decoded for c in r[section] if c[0] != "other"]
    others = [c for r in decoded for c in _cells([r]) if c[0] == "other"]
    assert len(got) == 6 and len(others) == 3
    # A cell of other parts is never one of them, nor one of the first row.
    assert not {id(c) for c in got} & {id(c) for c in others}
    assert len({id(c) for c in got[:2] + others[:1]}) == 3
    assert not {id(c) for c in got[:2]} & {id(c) for c in got[2:]}
    single = corvane.parse_single_row(encode_rows(rows[:1]))[section]
    assert len({id(c) for c in single}) == len(single)
    if shared == "cpython" and not CPYTHON:
        return
    assert len({id(c) for c in others}) == 3
    if shared:
        assert all(c is got[2] for c in got[2:])
    else:
        assert len({id(c) for c in got}) == 6


def test_cells_of_differing_parts_stay_apart(corvane):
    # Pairs that agree in all but one part: the int64, its presence, the name
    # (one cell's value is the other's name), or the value's type (True and 1,
    # False and 0 are equal). A primary-key cell of the same parts as a data
    # cell is the same tuple.
    cells = [
        data_cell("n", 7, int64=3),
        data_cell("n", 7, int64=4),
        data_cell("n", 7),
        data_cell("n", int64=7),
        data_cell("n"),
        data_cell("m", 7, int64=3),
        data_cell("n", True),
        data_cell("n", 1),
        data_cell("n", False),
        data_cell("n", 0),
        data_cell("n", "m"),
        data_cell("m", "n"),
    ]
    rows = [row([pk_cell("n", 7)], cells) for _ in range(3)]
    decoded = corvane.parse_multiple_rows(encode_rows(rows))
    same(decoded, expected(rows))
    # Which cells the call keeps depends on the slots their parts' addresses
    # pick; whichever it keeps, none is given for a cell of other parts.
    owner = {}
    for r in decoded:
        for k, c in enumerate(r[1]):
            assert owner.setdefault(id(c), k) == k, (k, owner[id(c)])
        assert owner.get(id(r[0][0]), 2) == 2
    # Some are kept where the one-character names are one object each, as on
    # CPython; elsewhere none of these names is shared, nor are their cells.
    assert not CPYTHON or len(owner) < 3 * len(cells)


def _cell_references(decoded):
    """(cell, references beyond the sections that hold it) for every distinct cell."""
    counts = defaultdict(int)
    objects = {}
    for cell in _cells(decoded):
        counts[id(cell)] += 1
        objects[id(cell)] = cell
    del cell
    unheld = objects[None] = tuple(["un", "held"])
    unheld_refs = sys.getrefcount(unheld)
    del unheld
    extra = []
    for key, held in counts.items():
        cell = objects[key]
        refs = sys.getrefcount(cell)
        extra.append((cell, refs - unheld_refs - held))
    return extra


@pytest.mark.parametrize("case", ["cells-shared", "cells-replaced"])
def test_cells_are_shared_within_one_call_and_held_by_its_result_alone(corvane, case):
    rows = SUCCESS_ROWS[case]
    data = encode_rows(rows)
    gc.disable()
    try:
        decoded = corvane.parse_multiple_rows(data)
        # Untracked from the start, shared or not; rows and lists stay tracked.
        assert not CPYTHON or not any(gc.is_tracked(c) for c in _cells(decoded))
        assert not CPYTHON or all(gc.is_tracked(r) and all(map(gc.is_tracked, r)) for r in decoded)
    finally:
        gc.enable()
    same(decoded, expected(rows))
    ids = [id(c) for c in _cells(decoded)]
    # Most cells are shared, whichever slots their parts pick; elsewhere than on
    # CPython, the interpreter's one-character strs and small ints are not one
    # object each, and fewer cells are of the very same parts.
    assert len(set(ids)) < len(ids) - (24 if CPYTHON else 0)
    # No list or row is shared, even where two rows are equal.
    assert case != "cells-shared" or decoded[0] == decoded[3]
    containers = [id(x) for r in decoded for x in (r, r[0], r[1])]
    assert len(set(containers)) == len(containers)
    # The call keeps no cell once it returns (reference counts are CPython's).
    assert not CPYTHON or all(extra == 0 for _, extra in _cell_references(decoded)), _cell_references(decoded)
    again = corvane.parse_multiple_rows(data)
    assert not set(ids) & {id(c) for c in _cells(again)}


# ---- cells found by their bytes ---------------------------------------------------
# A cell of the very bytes of a cell the call keeps is that cell: the readers
# find it by its bytes, after checking them and before building anything.
# The bytes alone decide, every one of them, and the reader's own rules still
# hold first.


def _twin_values():
    """Two string values whose cells ("status", value) are of one length, with the same first
    and last eight bytes and the same checksum: only bytes in between tell them apart."""
    by_crc = {}
    for a in range(256):
        value = "%02x" % a + "-tail-"
        crc = data_cell("status", value).crc
        if crc in by_crc:
            return by_crc[crc], value
        by_crc[crc] = value
    raise AssertionError("no two values of one checksum")


def test_a_cell_of_other_bytes_between_the_same_ends_is_its_own(corvane):
    first, second = _twin_values()
    a, b = data_cell("status", first).encode(), data_cell("status", second).encode()
    assert len(a) == len(b) and a[:9] == b[:9] and a[-8:] == b[-8:] and a != b
    rows = [
        row(data=[data_cell("status", first), data_cell("status", second)]),
        row(data=[data_cell("status", first)] * 2),
        row(data=[data_cell("status", second)] * 2),
    ]
    decoded = corvane.parse_multiple_rows(encode_rows(rows))
    same(decoded, expected(rows))
    assert decoded[1][1][0] is decoded[1][1][1] and decoded[2][1][0] is decoded[2][1][1]


@pytest.mark.parametrize(
    "cell, message",
    [
        pytest.param(data_cell("flag", True), UNSUPPORTED_PK_TYPE % VALUE_TYPE_BOOLEAN, id="boolean"),
        pytest.param(data_cell("gone"), EXPECT_CELL_VALUE % TAG_CELL_CHECKSUM, id="no-value"),
    ],
)
def test_the_bytes_of_a_kept_data_cell_in_a_primary_key_fail_there(corvane, cell, message):
    # Kept for its bytes by the rows before; the primary-key reader refuses them all the same.
    rows = [row(data=[cell]), row(data=[cell, cell]), row(pk=[cell])]
    assert_error(corvane.parse_multiple_rows, encode_rows(rows), ValueError, message)


def test_cells_where_the_lookups_by_bytes_rest_are_still_shared_by_their_parts(corvane):
    # The note column misses by bytes often enough to rest; a value that then
    # repeats in it is still one tuple, found by its parts.
    notes = [row(data=[data_cell("note", "note %03d" % i), data_cell("rr")]) for i in range(CELL_RUN_MISSES + 4)]
    rows = notes + [row(data=[data_cell("note", "again"), data_cell("rr")]) for _ in range(3)]
    decoded = corvane.parse_multiple_rows(encode_rows(rows))
    same(decoded, expected(rows))
    assert decoded[-1][1][0] is decoded[-2][1][0]
    assert decoded[-1][1][1] is decoded[-2][1][1]


# The call keeps its first CELL_STORE_FIRST_MAX cells in a small table and
# then moves them to a larger one, up to CELL_STORE_MAX cells. A first row
# brings in `count` names (with floats, whose cells are never kept); each row
# after it holds a cell of no value for each name, each after a cell that
# repeats, so that the lookups are never paused. Cells whose parts or bytes
# pick one slot take each other's place, whichever the addresses pick: the
# first of those rows loses some to the small table, a cell found by its
# bytes leaves its parts' slot as it was, and past the most kept the later
# cells go on taking the places of earlier ones. After a few rows the last
# one gives back its row before's tuple for most cells (past the most kept,
# for more than the small table holds), and never for more than it can keep.
@pytest.mark.parametrize(
    "count, low, high",
    [
        pytest.param(3 * CELL_STORE_FIRST_MAX, 0.75 * 3 * CELL_STORE_FIRST_MAX, 3 * CELL_STORE_FIRST_MAX, id="past-first-table"),
        pytest.param(CELL_STORE_MAX + 300, CELL_STORE_FIRST_MAX, CELL_STORE_MAX, id="past-the-most-kept"),
    ],
)
def test_cells_past_the_first_table_are_shared_up_to_the_most_kept(corvane, count, low, high):
    names = ["n%04d" % i for i in range(count)]
    first = row(data=[data_cell("rr")] + [data_cell(name, 0.5) for name in names])
    rows = [first] + [row(data=[c for name in names for c in (data_cell("rr"), data_cell(name))])] * 5
    decoded = corvane.parse_multiple_rows(encode_rows(rows))
    same(decoded, expected(rows))
    found = sum(a is b for a, b in zip(decoded[-2][1][1::2], decoded[-1][1][1::2]))
    assert low < found <= high, (found, low, high)
    assert not CPYTHON or all(extra == 0 for _, extra in _cell_references(decoded))


# A string value marks its cell for the store only once it repeats: values
# seen once, such as notes, would otherwise fill the store beside the cells
# that do repeat, and the cells of a later column would find no room. After
# more notes than the store keeps, each new cell of a later row (in pairs,
# so that no two of them take each other's slot) is still shared. A value
# that repeats in every row keeps the lookups of values going.
def test_string_values_seen_once_leave_the_store_to_cells_that_repeat(corvane):
    notes = [
        row(data=[data_cell("rr"), data_cell("status", "open"), data_cell("note", "note %06d" % i)])
        for i in range(CELL_STORE_MAX + 100)
    ]
    late = row(data=[c for i in range(8) for c in (data_cell("late%d" % i, True),) * 2])
    rows = notes + [late]
    decoded = corvane.parse_multiple_rows(encode_rows(rows))
    same(decoded, expected(rows))
    cells = decoded[-1][1]
    assert all(cells[k] is cells[k + 1] for k in range(0, len(cells), 2))
    assert all(a is b for a, b in zip((r[1][0] for r in decoded[1:-1]), (r[1][0] for r in decoded[2:-1])))


# The cells' lookups go through a gate of their own, as string values do: a
# window of GATE_WINDOW lookups that finds fewer than GATE_WINDOW_FOUND pauses
# them for GATE_FIRST_PAUSE cells, which are then built anew. Each case is a
# first row, whose cells are never looked up, and a row of one window that
# finds `found`, then `tail` cells alike; the last two of them are one tuple
# unless the lookups are still paused.
@pytest.mark.parametrize(
    "found, tail, shared",
    [
        pytest.param(GATE_WINDOW_FOUND - 1, 2, False, id="window-too-poor"),
        pytest.param(GATE_WINDOW_FOUND, 2, True, id="window-enough"),
        pytest.param(GATE_WINDOW_FOUND - 1, GATE_FIRST_PAUSE + 1, False, id="pause-last-cell"),
        pytest.param(GATE_WINDOW_FOUND - 1, GATE_FIRST_PAUSE + 2, True, id="pause-over"),
    ],
)
def test_cell_lookups_pause_after_a_poor_window(corvane, found, tail, shared):
    window = [data_cell("rr")] * (1 + found) + [data_cell("c%02d" % i) for i in range(GATE_WINDOW - 1 - found)]
    rows = [row(data=[data_cell("rr")] * 3), row(data=window + [data_cell("rr")] * tail)]
    decoded = corvane.parse_multiple_rows(encode_rows(rows))
    same(decoded, expected(rows))
    got = decoded[1][1]
    assert all(c is got[0] for c in got[: 1 + found])
    assert (got[-2] is got[-1]) == shared
    if not shared:
        assert len({id(c) for c in got[GATE_WINDOW:]}) == tail


# ---- the memo's and the gate's bounds ------------------------------------------
# A text that the memo keeps is one object in every cell of the call that has
# its bytes; one that it does not keep is a new object in each. The checks
# read each bound of the memo and of the gate of string values through that.



def _kept(corvane, names):
    """For each name, whether a second row with the same names got the first row's object."""
    rows = [row(data=[data_cell(name) for name in names]), row(data=[data_cell(name) for name in reversed(names)])]
    got = corvane.parse_multiple_rows(encode_rows(rows))
    same(got, expected(rows))
    return [a[0] is b[0] for a, b in zip(got[0][1], reversed(got[1][1]))]


def memo_names(corvane, n, edge):
    assert _kept(corvane, ["m%04d" % i for i in range(n)]) == [i < edge for i in range(n)]


def memo_names_after_zero_name(corvane, n, edge):
    """A one-byte name is the interpreter's shared text, never an entry: a name of one zero byte leaves every entry to the others."""
    assert _kept(corvane, [b"\x00"] + [b"m%04d" % i for i in range(n)]) == [True] + [i < edge for i in range(n)]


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
    # A decode whose result is dropped fills the interpreter's free lists,
    # so that the points counted below are the same whatever ran before:
    # with the lists empty, as in a process that runs these rows alone,
    # no single refusal falls on the heap table.
    corvane.parse_multiple_rows(data)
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


def memo_probes(corvane, n, edge, top=None, pattern=b"p%05d"):
    """Names whose first slot is the same: MEMO_PROBES of them find a slot, the next one is not kept."""
    names = crowd(edge + 1, top=top, pattern=pattern)
    assert _kept(corvane, names[:n]) == [i < edge for i in range(n)]
    # Two crowds whose first slots are MEMO_PROBES apart in the record's
    # table, and half that in a table of half its slots: in the record's
    # table, none is pushed out.
    home = first_slot(names[0]) & ~MEMO_PROBES
    near = crowd(MEMO_PROBES, top=home, pattern=pattern) + crowd(MEMO_PROBES, top=home + MEMO_PROBES, pattern=pattern)
    assert all(_kept(corvane, near))


def memo_probes_wrapping(corvane, n, edge):
    """A crowd of 24-byte names whose probes run from the record table's slot 124 past its end.

    The names differ only in their middle word, the one the hash mixes in
    before the last eight bytes, so a fault in that mixing moves them out of
    the crowd or piles both near crowds onto one slot. The name left out
    must not take a slot of its own either: one written over slot 1 pushes
    out the name kept there.
    """
    memo_probes(corvane, n, edge, 124, b"columns_%08d_of_rows")


def memo_full_pause(corvane, n, edge):
    """Once the memo is full, a window of names it does not find pauses its lookups for the next pause's names."""
    kept = ["m%04d" % i for i in range(MEMO_MAX_ENTRIES)]
    names = kept + ["n%04d" % i for i in range(GATE_WINDOW)] + [kept[0]] * n
    rows = [row(data=[data_cell(name) for name in names])]
    got = corvane.parse_single_row(encode_rows(rows))
    same(got, expected(rows)[0])
    first = got[1][0][0]
    assert [cell[0] is first for cell in got[1][MEMO_MAX_ENTRIES + GATE_WINDOW :]] == [i >= edge for i in range(n)]


def value_length(corvane, n, edge):
    value = "w" * n
    objects = _value_objects(corvane, [value, "x" * n, value])
    assert (objects[0] is objects[2]) == (n <= edge)


def name_length(corvane, n, edge):
    assert _kept(corvane, ["N" * n]) == [n <= edge]


def gate_found(corvane, n, edge):
    """A first window of lookups that finds n values: the next value is looked up only when n is enough."""
    fresh = ["u%02d" % i for i in range(GATE_WINDOW)]
    order = fresh[: GATE_WINDOW - n] + [fresh[0]] * n + [fresh[1]]
    assert _shared_with_first(_value_objects(corvane, order), order)[-1] == (n >= edge)


def gate_window(corvane, n, edge):
    """The last value a window needs found at lookup n: within the window when n <= its size, or too late to keep it open."""
    fresh = ["u%02d" % i for i in range(n)]
    need = GATE_WINDOW_FOUND
    order = [fresh[0], fresh[1]] + [fresh[0]] * (need - 1) + fresh[need + 1 : n - 1] + [fresh[0], fresh[1]]
    assert len(order) == n + 1
    assert _shared_with_first(_value_objects(corvane, order), order)[-1] == (n <= edge)


def _poor_window(k):
    return ["p%d_%02d" % (k, i) for i in range(GATE_WINDOW)]


def gate_pause(corvane, n, edge):
    """After a window that finds nothing, the next pause's values are built without a lookup."""
    order = _poor_window(0) + [_poor_window(0)[0]] * n
    kept = _shared_with_first(_value_objects(corvane, order), order)[GATE_WINDOW:]
    assert kept == [i >= edge for i in range(n)]


def gate_pause_past_one_byte_values(corvane, n, edge):
    """One-byte values are never looked up: one between each two of a poor window's values leaves it poor, and it pauses."""
    order = [x for value in _poor_window(0) for x in (value, "a")] + [_poor_window(0)[0]] * n
    kept = _shared_with_first(_value_objects(corvane, order), order)[2 * GATE_WINDOW :]
    assert kept == [i >= edge for i in range(n)]


def gate_reset(corvane, n, edge):
    """A window that finds enough resets the pause to the first: the next poor window pauses that long, not twice."""
    hot = _poor_window(0)[0]
    order = _poor_window(0) + [hot] * GATE_FIRST_PAUSE + [hot] * GATE_WINDOW + _poor_window(1) + [hot] * n
    kept = _shared_with_first(_value_objects(corvane, order), order)[-n:]
    assert kept == [i >= edge for i in range(n)]


def gate_longest_pause(corvane, n, edge):
    """Pauses double from the first after each poor window and stop at the longest, which the next is again."""
    hot = _poor_window(0)[0]
    order = []
    pause = GATE_FIRST_PAUSE
    doublings = (GATE_MAX_PAUSE // GATE_FIRST_PAUSE).bit_length() - 1
    for k in range(doublings + 2):
        order += _poor_window(k) + [hot] * (pause if k <= doublings else 0)
        pause = min(pause * 2, GATE_MAX_PAUSE)
    order += [hot] * n
    kept = _shared_with_first(_value_objects(corvane, order), order)[-n:]
    assert not any(kept[:edge]) and all(kept[edge:])


MEMO_BOUNDS = [
    Bound("memo-names", MEMO_MAX_ENTRIES, memo_names),
    Bound("memo-names-after-zero-name", MEMO_MAX_ENTRIES, memo_names_after_zero_name),
    Bound("memo-values", MEMO_MAX_ENTRIES, memo_values),
    Bound("memo-first-table", MEMO_TABLES[0], memo_growth),
    Bound("memo-second-table", MEMO_TABLES[1], memo_growth),
    Bound("memo-third-table", MEMO_TABLES[2], memo_growth),
    Bound("memo-probes", MEMO_PROBES, memo_probes),
    Bound("memo-probes-wrapping-long-names", MEMO_PROBES, memo_probes_wrapping),
    Bound("memo-full-pause", GATE_FIRST_PAUSE, memo_full_pause),
    Bound("memo-name-length", UTF_IN_PLACE_LIMIT, name_length),
    Bound("value-length", VALUE_SHARE_MAX, value_length),
    Bound("value-window-found", GATE_WINDOW_FOUND, gate_found),
    Bound("value-window", GATE_WINDOW, gate_window),
    Bound("value-pause", GATE_FIRST_PAUSE, gate_pause),
    Bound("value-pause-past-one-byte-values", GATE_FIRST_PAUSE, gate_pause_past_one_byte_values),
    Bound("value-pause-reset", GATE_FIRST_PAUSE, gate_reset),
    Bound("value-longest-pause", GATE_MAX_PAUSE, gate_longest_pause),
]


@pytest.mark.parametrize("bound, n", bound_cases(MEMO_BOUNDS))
def test_memo_bound(corvane, bound, n):
    bound.check(corvane, n, bound.edge)




def _kept_apart(corvane, a, b, kind):
    """Names (or string values) a and b, in turn and in both orders: each is one object, and not the other's."""
    for order in ([a, b, a, b], [b, a, b, a]):
        if kind == "names":
            rows = [row(data=[data_cell(text, i) for i, text in enumerate(order)])]
        else:
            rows = [row(data=[data_cell("s", string(text)) for text in order])]
        got = corvane.parse_single_row(encode_rows(rows))
        same(got, expected(rows)[0])
        objects = [cell[0 if kind == "names" else 1] for cell in got[1]]
        assert objects[0] is objects[2] and objects[1] is objects[3] and objects[0] is not objects[1]


@pytest.mark.parametrize("kind", ["names", "values"])
@pytest.mark.parametrize(
    "pair", COLLIDING, ids=["same-length", "lengths-7-and-8", "first-word-only", "prefix", "ninth-byte-of-17", "first-word-of-7", "swapped-words-of-24", "middle-words-of-40"]
)
def test_colliding_hashes_stay_apart(corvane, pair, kind):
    a, b = pair
    assert memo_hash(a) == memo_hash(b)
    _kept_apart(corvane, a, b, kind)


def _same_words_same_slot(lengths):
    """Two runs of a byte and then another repeated, of two of these lengths, whose lookups start in one slot of the call's record.

    Such runs have the same first and last words (or first, middle and last
    bytes) at every length of the class, so only the length tells them apart
    (a run of four or eight bytes is left out: its words are equal).
    """
    letters = b"abcdefghijklmnopqrstuvwxyz"
    for first in letters:
        for then in letters:
            seen = {}
            for n in lengths:
                raw = bytes([first]) + bytes([then]) * (n - 1)
                other = seen.setdefault(first_slot(raw), raw)
                if other != raw:
                    return other, raw
    raise AssertionError(f"no pair of lengths {lengths} shares a first slot")


@pytest.mark.parametrize("kind", ["names", "values"])
@pytest.mark.parametrize("lengths", [range(2, 4), range(5, 8), range(9, 17)], ids=["2-3", "5-7", "9-16"])
def test_runs_of_equal_words_stay_apart_by_length(corvane, lengths, kind):
    a, b = _same_words_same_slot(lengths)
    _kept_apart(corvane, a, b, kind)


def test_memo_cases_reach_what_they_name():
    a, b = SAME_SLOT
    assert len(a) == len(b) and first_slot(a) == first_slot(b) and memo_hash(a) != memo_hash(b)
    assert MEMO_TABLES[0] < len(GROWN) <= MEMO_TABLES[1] < len(GROWN_TWICE) <= MEMO_TABLES[2]
    assert len(FULL) > MEMO_MAX_ENTRIES


# ---- what each lookup counts -----------------------------------------------------
# A cell found by its bytes is that cell before its name or value is looked
# up, so neither memo's gate counts a lookup for it; a cell looked up by its
# parts looks its name up first. Once the memo holds MEMO_MAX_ENTRIES names,
# its gate counts every name lookup, and a window of names it does not find
# pauses them: a name known since the first row then comes back as a new
# str. Each case is a first row of that many names, then one-cell rows: a
# cell that repeats (`hot`), first alone, then after four new names (each of
# a column of its own) and beside each further new name, and at the end a
# known name. The new names fill a window of lookups with misses unless the
# cells between them count as found, which they do only when they are looked
# up by their parts: when the lookups by bytes rest in the hot cell's column,
# as they do once its cells have missed CELL_RUN_MISSES times in a row.
FULL_MEMO = ["m%04d" % i for i in range(MEMO_MAX_ENTRIES)]


def _one_cell_rows(cells):
    return [row(pk=[cell]) if cell.pk else row(data=[cell]) for cell in cells]


@pytest.mark.parametrize(
    "hot, misses, found_by_bytes",
    [
        pytest.param(data_cell(FULL_MEMO[0], 1), [], True, id="data-int"),
        pytest.param(pk_cell(FULL_MEMO[0], 1), [], True, id="pk-int"),
        pytest.param(data_cell(FULL_MEMO[0]), [], True, id="data-none"),
        pytest.param(data_cell(FULL_MEMO[0], True), [], True, id="data-true"),
        pytest.param(data_cell(FULL_MEMO[0], False, flag=0x0A), [], True, id="data-false-flag"),
        pytest.param(data_cell(FULL_MEMO[0], int64=3), [], True, id="data-int64"),
        pytest.param(data_cell(FULL_MEMO[0], "open"), [], True, id="data-str"),
        pytest.param(pk_cell(FULL_MEMO[0], "open"), [], True, id="pk-str"),
        pytest.param(
            data_cell(FULL_MEMO[0], "open"),
            [data_cell(FULL_MEMO[0], "miss%d" % i) for i in range(CELL_RUN_MISSES)],
            False,
            id="data-str-in-a-resting-column",
        ),
    ],
)
def test_a_cell_found_by_its_bytes_looks_nothing_up(corvane, hot, misses, found_by_bytes):
    first = row(data=[data_cell(name) for name in FULL_MEMO[:-1]] + [data_cell(FULL_MEMO[-1], "open")])
    new = [data_cell("n%04d" % i) for i in range(GATE_WINDOW + 8)]
    cells = misses + [hot] + new[:4] + [c for n in new[4:] for c in (hot, n)] + [data_cell(FULL_MEMO[1])]
    rows = [first] + _one_cell_rows(cells)
    decoded = corvane.parse_multiple_rows(encode_rows(rows))
    same(decoded, expected(rows))
    section = 0 if hot.pk else 1
    hots = [r[section][0] for r in decoded[1 + len(misses):-1] if r[section] and r[section][0][0] == hot.name.decode()]
    assert len(hots) == 1 + len(new) - 4 and all(c is hots[0] for c in hots)
    # The known name comes back as the first row's str only when the window held enough found lookups.
    assert (decoded[-1][1][0][0] is decoded[0][1][1][0]) == (not found_by_bytes)


# The cells' gate counts each cell whose lookup went through it once: a cell
# that missed by its bytes and is then not one to keep (a string value seen
# for the first time) counts as not found, and a cell that is never looked up
# (from the checked readers, of a string value too long to share, or one that
# can never be shared: of a float, or of an int beyond the small ones) not
# at all.
# A window of GATE_WINDOW such cells, then a cell twice: its second is the
# first's tuple unless the window paused the lookups.
LONG_VALUE = "w" * (UTF_IN_PLACE_LIMIT + 1)


@pytest.mark.parametrize(
    "make, paused",
    [
        pytest.param(lambda i: data_cell("c%02d" % i, "once %02d" % i), True, id="missed-then-not-kept"),
        pytest.param(lambda i: data_cell("big", LONG_VALUE, int64=1), False, id="never-looked-up"),
        pytest.param(lambda i: data_cell("f%02d" % i, 0.5), False, id="float-never-looked-up"),
        pytest.param(lambda i: data_cell("n%02d" % i, 10**12), False, id="large-int-never-looked-up"),
    ],
)
def test_cell_gate_counts_each_lookup_once(corvane, make, paused):
    rows = [row(data=[data_cell("rr")]), row(data=[make(i) for i in range(GATE_WINDOW + 4)] + [data_cell("rr")] * 2)]
    decoded = corvane.parse_multiple_rows(encode_rows(rows))
    same(decoded, expected(rows))
    assert (decoded[1][1][-1] is decoded[1][1][-2]) == (not paused)


# A cell whose bytes differ from a kept cell's but whose parts are the very
# same objects (its flag byte, its value prefix or its boolean's byte are
# other bytes, none of them in the tuple) is found by its parts: the kept
# tuple. Small ints are one object each on CPython only.
@cpython_only("the interpreter's one object for each small int")
@pytest.mark.parametrize(
    "cells",
    [
        pytest.param([data_cell("n", int64=5, flag=1), data_cell("n", int64=5, flag=2)], id="flag-int64"),
        pytest.param([data_cell("n", 7, int64=5), data_cell("n", 7, int64=5, prefix=9)], id="prefix-int64"),
        pytest.param([data_cell("n", True, int64=5), data_cell("n", boolean(True, raw=2), int64=5)], id="bool-byte-int64"),
        pytest.param([data_cell("n", 7, flag=1), data_cell("n", 7, flag=2)], id="flag"),
        pytest.param([pk_cell("k", "ab"), pk_cell("k", "ab", prefix=3)], id="pk-prefix"),
    ],
)
def test_cells_of_the_same_parts_in_other_bytes_are_one_tuple(corvane, cells):
    # The first row is never looked up; it gives the string value its first occurrence.
    rows = [row([pk_cell("k", "ab")], [data_cell("n", 7)]), row([c for c in cells if c.pk], [c for c in cells if not c.pk])]
    decoded = corvane.parse_multiple_rows(encode_rows(rows))
    same(decoded, expected(rows))
    got = list(_cells(decoded[1:]))
    assert got[0] is got[1]


# Cells of one name and value that differ only in their int64 meet in the
# store's slots: each small int is one object, so hundreds of such cells are
# kept, and each later one is found as the cell of its own int64 alone. Every
# cell comes twice in a row, so that half the lookups find and none pause.
@cpython_only("the interpreter's one object for each small int")
def test_cells_that_differ_only_in_their_int64_stay_apart(corvane):
    cells = [data_cell(name, 7, int64=k) for name in ("n", "m", "o") for k in range(-5, 257) for _ in range(2)]
    rows = [row(data=cells), row(data=cells[::-1]), row(data=cells)]
    decoded = corvane.parse_multiple_rows(encode_rows(rows))
    same(decoded, expected(rows))
    assert decoded[2][1][0] is decoded[2][1][1]


def _grown_slot_zero(entries, grown):
    """The names that fill a table of `entries`, then one whose first slot is 0 in the table of `grown` it moves to."""
    bits = (grown * MEMO_SLOTS_PER_ENTRY).bit_length() - 1
    names, last, i = [], None, 0
    while len(names) < entries or last is None:
        raw = b"g%06d" % i
        slot = first_slot(raw, bits)
        if slot == 0 and last is None:
            last = raw
        elif MEMO_PROBES <= slot < (1 << bits) - MEMO_PROBES and len(names) < entries:
            names.append(raw)
        i += 1
    return names + [last]


# The name that moves the memo to a larger table is kept there, in whichever
# slot its lookup finds free: the first one too.
@pytest.mark.parametrize("entries, grown", list(zip(MEMO_TABLES, MEMO_TABLES[1:])), ids=lambda n: str(n))
def test_the_name_that_grows_the_memo_is_kept_in_any_slot(corvane, entries, grown):
    names = _grown_slot_zero(entries, grown)
    assert _kept(corvane, names) == [True] * len(names)
