// A cell's name as the one pass over a cell meets it: found in the call's
// memo of names before the cell's checksum is folded, so that a name the
// memo holds gives the checksum of its bytes, which its entry carries, and
// its text once the cell is accepted, while a new one is folded, built and
// kept as the memo keeps every name.
//
// The rows of a table hold their names in much the same order, so each cell
// first tries the name that followed the last cell's name when that name
// was last met (or that began the last row): that entry is confirmed by its
// key (its length and its words, and every byte of a name longer than
// MEMO_WORDS_MAX) exactly as a lookup by hash confirms one, or, where the
// cell has room, a name of up to NAME_CELL_NAME_MAX bytes by the cell's
// first bytes (its name tag, its length and its bytes), which the entry
// keeps once it is linked into the order, before the cell's tag and length
// are read one by one; so a name is taken, checksum and text, only for the
// very bytes it was kept for. A guess that misses tries the two names after
// it the same way, for a row that leaves out a cell or two; a name that
// follows another than last time costs those compares, then the lookup by
// hash. The memo's entries never move their number during the call, so the
// chain of names holds their places (NamePlace). Names of one ASCII
// character are never looked up: a call of rows holds each one's str once
// (NameOrder.chars).
//
// The lookup changes nothing, not even the memo's gate: a cell the pass
// gives up on is read again by the checked readers, which look its name up
// themselves. Once the cell is accepted, name_text counts the lookup in the
// gate, builds and keeps a new name as memo_name_text does, so that a name
// is shared, or not, exactly as there.
//
// Contract: name_find only reads; name_text returns a new reference or NULL
// with the exception that building the text set, and records the name in the
// order of the row.
#ifndef NATIVE_CORVANE_NAMES_H
#define NATIVE_CORVANE_NAMES_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "crc8.h"
#include "decoder.h"
#include "memo.h"

// A name's place in the order: how far the end of its entry stands from the
// start of the memo's table, in bytes, 0 for none. An entry keeps its
// number when the table moves, and so its place, which gives the entry with
// one addition (name_at).
typedef uint32_t NamePlace;
static_assert((uint64_t)MEMO_MAX_ENTRIES * sizeof(MemoEntry) <= (uint64_t)INT32_MAX, "every place in an int32_t");

__attribute__((always_inline)) static inline MemoEntry *name_at(const TextMemo *names, NamePlace at)
{
    return (MemoEntry *)((char *)names->entries + at) - 1;
}

__attribute__((always_inline)) static inline NamePlace name_place(const TextMemo *names, const MemoEntry *e)
{
    return (NamePlace)((const char *)(e + 1) - (const char *)names->entries);
}

// The names of the rows in their order: the place of the first name of the
// last row, of the name of the cell before this one in the row (`last`:
// NAME_ROW_START before the row's first name that is looked up, 0 after one
// that the memo neither holds nor keeps; a name that is not looked up
// leaves it) and of the name that followed that one when it was last met
// (`next`, the next cell's guess); the entries chain the names that
// followed one another (MemoEntry.next). Only a call that may read rows
// after rows (`follow`) keeps the order.
static const int32_t NAME_ROW_START = -1;

struct NameOrder {
    int32_t follow;
    int32_t last;
    uint32_t first;
    uint32_t next;
    // The str of each name of one ASCII character met so far (the
    // interpreter's own one-character str, which PyUnicode_FromOrdinal
    // gives), held with a reference, NULL for one not met: the memo keeps
    // no such name, and a cell of one takes it from here. Set up only where
    // the call follows the order (name_char); `chars_held` has the bit of
    // each one held, for the release.
    uint64_t chars_held[2];
    PyObject *chars[128];
};

static inline void name_order_init(NameOrder *order, bool rows)
{
    order->follow = rows ? 1 : 0;
    order->last = NAME_ROW_START;
    order->first = 0;
    order->next = 0;
    order->chars_held[0] = 0;
    order->chars_held[1] = 0;
    if (rows) {
        memset(order->chars, 0, sizeof order->chars);
    }
}

// Gives back the one-character names held.
static inline void name_order_release(NameOrder *order)
{
    for (int half = 0; half < 2; half++) {
        for (uint64_t held = order->chars_held[half]; held != 0; held &= held - 1) {
            Py_DECREF(order->chars[half * 64 + __builtin_ctzll(held)]);
        }
    }
}

// The str of the one ASCII character c (1 to 127) met for the first time,
// which the order then holds. Out of line: a call meets each once.
static inline __attribute__((noinline)) PyObject *name_char_first(NameOrder *order, unsigned char c)
{
    PyObject *text = PyUnicode_FromOrdinal(c);
    if (text != NULL) {
        Py_INCREF(text);
        order->chars[c] = text;
        order->chars_held[c >> 6] |= (uint64_t)1 << (c & 63);
    }
    return text;
}

// A new reference to the str of the one ASCII character c (1 to 127), or
// NULL with the exception set, in a call that follows the order.
__attribute__((always_inline)) static inline PyObject *name_char(NameOrder *order, unsigned char c)
{
    PyObject *text = order->chars[c];
    if (text != NULL) {
        Py_INCREF(text);
        return text;
    }
    return name_char_first(order, c);
}

// The row reader's mark of a new row.
static inline void name_order_row(NameOrder *order)
{
    order->last = NAME_ROW_START;
    order->next = order->first;
}

// Whether the memo's lookups of names go through its gate: once it is full.
__attribute__((always_inline)) static inline bool names_gated(const TextMemo *names)
{
    return names->count >= names->limit;
}

// Where a name not found stands: looked up, with the key (and its hash) and
// the memo's free slot for it (-1 for none) that keeping it takes, or not
// looked up: NAME_PASSED_OVER, a name whose lookup the gate passes over, or
// NAME_SHORT, one of one byte or none, which the memo never keeps.
static const int32_t NAME_PASSED_OVER = -2;
static const int32_t NAME_SHORT = -3;

struct NameMiss {
    MemoKey key;
    int32_t slot;
};

// Whether the name was looked up, found or not.
__attribute__((always_inline)) static inline bool name_looked_up(const NameMiss *miss)
{
    return miss->slot > NAME_PASSED_OVER;
}

// A cell of a name of up to NAME_CELL_NAME_MAX bytes is known by its first
// NAME_CELL_BYTES bytes (TAG_CELL_NAME, the length and the name, which
// those bytes hold whole): NAME_CELL_MASKS[n] keeps the 5 + n of them in the
// three words.
static const int32_t NAME_CELL_BYTES = 24;
static const int32_t NAME_CELL_NAME_MAX = NAME_CELL_BYTES - 5;

struct NameCellMasks {
    uint64_t words[NAME_CELL_NAME_MAX + 1][3];
};

static constexpr NameCellMasks name_cell_masks()
{
    NameCellMasks m{};
    for (int n = 0; n <= NAME_CELL_NAME_MAX; n++) {
        for (int w = 0; w < 3; w++) {
            int bytes = 5 + n - 8 * w;
            m.words[n][w] = bytes >= 8 ? ~0ull : bytes <= 0 ? 0 : (1ull << (8 * bytes)) - 1;
        }
    }
    return m;
}

static constexpr NameCellMasks NAME_CELL_MASKS = name_cell_masks();

// Whether the cell at `start` (just past TAG_CELL), which NAME_CELL_BYTES
// bytes of the buffer follow, begins with the name tag, the length and the
// bytes of the name of entry e, a name that the order predicts.
__attribute__((always_inline)) static inline bool name_is_cell(const MemoEntry *e, const unsigned char *start)
{
    assert(e->raw_set);
    uint64_t differ = ((load_little_endian64(start) ^ e->raw[0]) & e->raw_mask[0]) |
                      ((load_little_endian64(start + 8) ^ e->raw[1]) & e->raw_mask[1]);
    int32_t n = e->length;
    if (n > 16 - 5) {
        if (n > NAME_CELL_NAME_MAX) {
            return false;
        }
        differ |= (load_little_endian64(start + 16) ^ e->raw[2]) & NAME_CELL_MASKS.words[n][2];
    }
    return differ == 0;
}

// The entry of the name that followed the last cell's name when it was
// last met (or began the row), when the cell at `start` is of that very
// name (name_is_cell), and then *predicted is its place; else NULL. Not
// while the gate pauses the lookups of names.
__attribute__((always_inline)) static inline const MemoEntry *name_guessed(const TextMemo *names,
                                                                          const NameOrder *order,
                                                                          const unsigned char *start,
                                                                          NamePlace *predicted)
{
    NamePlace k = order->next;
    if (k == 0 || names->gate.paused > 0) {
        return NULL;
    }
    const MemoEntry *e = name_at(names, k);
    if (!name_is_cell(e, start)) {
        return NULL;
    }
    *predicted = k;
    return e;
}

// How many names after a guess that missed are tried, for a row that
// leaves out a cell or two.
static const int NAME_GUESSES_AFTER = 2;

// The place of one of the NAME_GUESSES_AFTER names that followed `e` and one
// another when they were last met, if the cell at `start` is of that name
// (as name_is_cell), else 0. Out of line: the guess that missed is the rarer
// case.
static inline __attribute__((noinline)) NamePlace name_after_guess(const TextMemo *names, const MemoEntry *e,
                                                                   const unsigned char *start)
{
    for (int i = 0; i < NAME_GUESSES_AFTER && e->next != 0; i++) {
        NamePlace k = e->next;
        e = name_at(names, k);
        if (name_is_cell(e, start)) {
            return k;
        }
    }
    return 0;
}

// The memo's entry of the name of the `length` bytes at `bytes` (at most
// UTF_IN_PLACE_LIMIT, in the input buffer), or NULL, and then *miss says
// why: first the name that followed the last cell's name (or began the
// row) in an earlier row, then by hash. Changes nothing of the memo or its
// gate; *predicted becomes the entry's place when it was that name or one
// of those after it, else 0.
//
// `room`: the cell at `start` has NAME_CELL_BYTES bytes, and name_guessed
// has found it is not of the guessed name, if that one's length is at most
// NAME_CELL_NAME_MAX: the names after that one are compared the same way.
template <bool room>
__attribute__((always_inline)) static inline const MemoEntry *name_find(const TextMemo *names, const NameOrder *order,
                                                                       const unsigned char *start, const char *bytes,
                                                                       int32_t length, NamePlace *predicted,
                                                                       NameMiss *miss)
{
    *predicted = 0;
    // The names' gate counts, and so pauses, only once the memo is full.
    if (length <= 1 || names->gate.paused > 0) {
        miss->slot = length <= 1 ? NAME_SHORT : NAME_PASSED_OVER;
        return NULL;
    }
    NamePlace k = order->next;
    if constexpr (room) {
        if (k != 0 && name_at(names, k)->length <= NAME_CELL_NAME_MAX) {
            // Then the names after it, for a row that leaves out a cell.
            k = name_after_guess(names, name_at(names, k), start);
            if (k != 0) {
                *predicted = k;
                return name_at(names, k);
            }
        }
    }
    else {
        (void)start;
    }
    MemoKey key = memo_key_words(bytes, length);
    if (k != 0 && memo_holds(name_at(names, k), &key, bytes)) {
        *predicted = k;
        return name_at(names, k);
    }
    key.hash = memo_key_hash(&key);
    int32_t slot = -1;
    const MemoEntry *entry = memo_find(names, &key, bytes, &slot);
    if (entry == NULL) {
        miss->key = key;
        miss->slot = slot;
    }
    return entry;
}

// The checksum of the name's bytes: its entry's, or folded.
__attribute__((always_inline)) static inline uint8_t name_crc(const MemoEntry *entry, const char *bytes,
                                                             int32_t length)
{
    if (entry != NULL) {
        return entry->crc;
    }
    if (length == 1) {
        return crc8_byte(0, (unsigned char)bytes[0]);
    }
    // A name stands after its tag and length, and more before them.
    return crc8_bytes_behind(0, (const unsigned char *)bytes, (size_t)length);
}

// Sets the first bytes of a cell of the entry's name (MemoEntry.raw), from
// its first bytes in the buffer. Out of line: a name is linked into the
// order once in most calls.
static inline __attribute__((noinline)) void name_first_words(MemoEntry *e)
{
    unsigned char cell[NAME_CELL_BYTES] = {0};
    uint32_t n = (uint32_t)e->length;
    cell[0] = TAG_CELL_NAME;
    for (int i = 0; i < 4; i++) {
        cell[1 + i] = (unsigned char)(n >> (8 * i));
    }
    memcpy(cell + 5, e->bytes, n < (uint32_t)NAME_CELL_NAME_MAX ? n : (uint32_t)NAME_CELL_NAME_MAX);
    for (int w = 0; w < 3; w++) {
        e->raw[w] = load_little_endian64(cell + 8 * w);
    }
    const uint64_t *mask = NAME_CELL_MASKS.words[n < (uint32_t)NAME_CELL_NAME_MAX ? n : NAME_CELL_NAME_MAX];
    e->raw_mask[0] = mask[0];
    e->raw_mask[1] = mask[1];
    e->raw_set = 1;
}

// Records the name of the cell: `entry` (NULL for none) after the last
// cell's, or first in the row. A name that was predicted is already there.
__attribute__((always_inline)) static inline void name_follow(NameOrder *order, TextMemo *names,
                                                             const MemoEntry *entry, NamePlace predicted)
{
    if (predicted != 0) {
        order->last = (int32_t)predicted;
        order->next = entry->next;
        return;
    }
    if (!order->follow) {
        return;
    }
    NamePlace k = entry != NULL ? name_place(names, entry) : 0;
    if (k != 0 && !entry->raw_set) {
        // The name may now be predicted: by the name before it, or first in
        // a row.
        name_first_words(name_at(names, k));
    }
    if (order->last == NAME_ROW_START) {
        order->first = k;
    }
    else if (order->last > 0) {
        name_at(names, (NamePlace)order->last)->next = k;
    }
    order->last = (int32_t)k;
    order->next = entry != NULL ? entry->next : 0;
}

// The name's text, once its cell is accepted, exactly as memo_name_text
// gives it (and *shared as it sets it): the text of `entry`, which name_find
// gave, or else a new one, which the memo then keeps with `crc`, the
// checksum of its bytes, in the slot that `miss` holds. Records the name in
// the order of the row.
__attribute__((always_inline)) static inline PyObject *name_text(TextMemo *names, NameOrder *order,
                                                                const MemoEntry *entry, NamePlace predicted,
                                                                const NameMiss *miss, const char *bytes,
                                                                int32_t length, uint8_t crc, bool *shared)
{
    if (entry != NULL) {
        if (names_gated(names)) {
            gate_count(&names->gate, true);
        }
        name_follow(order, names, entry, predicted);
        *shared = true;
        Py_INCREF(entry->text);
        return entry->text;
    }
    *shared = false;
    // A name not looked up leaves the order as it is: the next name that is
    // looked up is guessed from the last one that was.
    if (miss->slot == NAME_PASSED_OVER) {
        // The gate pauses the lookups of names, as name_find found it, and
        // nothing has counted in it since: this one is passed over.
        gate_pass_over(&names->gate);
        return build_name_text(bytes, length);
    }
    if (miss->slot == NAME_SHORT) {
        if (length == 1 && (unsigned char)bytes[0] - 1u < 0x7Fu) {
            *shared = true;
            // A call of one row meets each name once.
            return order->follow ? name_char(order, (unsigned char)bytes[0])
                                 : PyUnicode_FromOrdinal((unsigned char)bytes[0]);
        }
        *shared = length == 0;
        return build_name_text(bytes, length);
    }
    if (names_gated(names)) {
        gate_count(&names->gate, false);
    }
    PyObject *text = build_name_text(bytes, length);
    const MemoEntry *kept = NULL;
    if (text != NULL && memo_keep(names, miss->slot, &miss->key, bytes, text, crc)) {
        *shared = true;
        kept = &names->entries[names->count - 1];
    }
    name_follow(order, names, kept, 0);
    return text;
}

#endif
