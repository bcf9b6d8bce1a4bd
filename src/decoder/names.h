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
// cell has room, a name of up to sixteen bytes by its length and its first
// sixteen bytes under the mask of that length, which the entry keeps once
// it is linked into the order; so a name is taken, checksum and text, only
// for the very bytes it was kept for. A guess that misses tries the name
// after it the same way, for a row that leaves out a cell; a name that
// follows another than last time costs those compares, then the lookup by
// hash. The memo's entries never move their number during the call, so the
// chain of names holds entries' numbers. Names of one ASCII character are
// never looked up: a call of rows holds each one's str once (NameOrder.chars).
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
#include "memo.h"

// The names of the rows in their order: the number of the entry of the
// first name of the last row, of the name of the cell before this one in
// the row (`last`: NAME_ROW_START before the row's first name that is
// looked up, 0 after one that the memo neither holds nor keeps; a name that
// is not looked up leaves it) and of the name that followed that one when
// it was last met (`next`, the next cell's guess); the entries chain the
// names that followed one another (MemoEntry.next). Only a call that may
// read rows after rows (`follow`) keeps the order.
static const int32_t NAME_ROW_START = -1;

struct NameOrder {
    int32_t follow;
    int32_t last;
    uint32_t first;
    uint32_t next;
    // The str of each name of one ASCII character met so far (the
    // interpreter's own one-character str, which PyUnicode_FromOrdinal
    // gives), held with a reference while its bit in `chars_held` is set:
    // the memo keeps no such name, and a cell of one takes it from here.
    uint64_t chars_held[2];
    PyObject *chars[128];
};
static_assert(MEMO_MAX_ENTRIES <= UINT16_MAX, "every entry's number in a chain");

static inline void name_order_init(NameOrder *order, bool rows)
{
    order->follow = rows ? 1 : 0;
    order->last = NAME_ROW_START;
    order->first = 0;
    order->next = 0;
    order->chars_held[0] = 0;
    order->chars_held[1] = 0;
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

// A new reference to the str of the one ASCII character c (1 to 127), or
// NULL with the exception set.
__attribute__((always_inline)) static inline PyObject *name_char(NameOrder *order, unsigned char c)
{
    uint64_t bit = (uint64_t)1 << (c & 63);
    if (order->chars_held[c >> 6] & bit) {
        Py_INCREF(order->chars[c]);
        return order->chars[c];
    }
    PyObject *text = PyUnicode_FromOrdinal(c);
    if (text != NULL) {
        Py_INCREF(text);
        order->chars[c] = text;
        order->chars_held[c >> 6] |= bit;
    }
    return text;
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
// looked up (NAME_NOT_LOOKED: a name the memo never keeps, of one byte or
// none, or one whose lookup the gate passes over).
static const int32_t NAME_NOT_LOOKED = -2;

struct NameMiss {
    MemoKey key;
    int32_t slot;
};

// The bytes of a name of n bytes (0 to 16) in the two words of its first
// sixteen: NAME_FIRST_MASKS[n].
static const uint64_t NAME_FIRST_MASKS[17][2] = {
    {0, 0}, {0xFF, 0}, {0xFFFF, 0}, {0xFFFFFF, 0}, {0xFFFFFFFF, 0}, {0xFFFFFFFFFF, 0}, {0xFFFFFFFFFFFF, 0},
    {0xFFFFFFFFFFFFFF, 0}, {~0ull, 0}, {~0ull, 0xFF}, {~0ull, 0xFFFF}, {~0ull, 0xFFFFFF}, {~0ull, 0xFFFFFFFF},
    {~0ull, 0xFFFFFFFFFF}, {~0ull, 0xFFFFFFFFFFFF}, {~0ull, 0xFFFFFFFFFFFFFF}, {~0ull, ~0ull},
};

// Whether the entry holds the name of the `length` (2 to 16) bytes at
// `bytes`, which sixteen bytes of the buffer follow: its length, and its
// first bytes under the mask of that length.
__attribute__((always_inline)) static inline bool name_is_first_words(const MemoEntry *e, const char *bytes,
                                                                     int32_t length)
{
    const unsigned char *p = (const unsigned char *)bytes;
    const uint64_t *mask = NAME_FIRST_MASKS[length];
    return e->length == length && (((load_little_endian64(p) ^ e->raw[0]) & mask[0]) |
                                   ((load_little_endian64(p + 8) ^ e->raw[1]) & mask[1])) == 0;
}

// The number of the entry of the name that followed `e` when it was last
// met, if it holds the name at `bytes` (as name_is_first_words), else 0.
// Out of line: the guess that missed is the rarer case.
static inline __attribute__((noinline)) uint32_t name_after_guess(const TextMemo *names, const MemoEntry *e,
                                                                  const char *bytes, int32_t length)
{
    uint32_t k = e->next;
    return k != 0 && name_is_first_words(&names->entries[k - 1], bytes, length) ? k : 0;
}

// The memo's entry of the name of the `length` bytes at `bytes` (at most
// UTF_IN_PLACE_LIMIT, in the input buffer), or NULL, and then *miss says
// why: first the name that followed the last cell's name (or began the row)
// in an earlier row, then by hash. Changes nothing of the memo or its gate;
// *predicted becomes the entry's number when it was the name that
// followed, else 0.
//
// `room`: sixteen bytes from `bytes` on are in the buffer, so that a name of
// up to sixteen is compared with the predicted entry's first bytes under a
// mask of its length, in two words and without its key.
template <bool room>
__attribute__((always_inline)) static inline const MemoEntry *name_find(const TextMemo *names, const NameOrder *order,
                                                                       const char *bytes, int32_t length,
                                                                       uint32_t *predicted, NameMiss *miss)
{
    *predicted = 0;
    // The names' gate counts, and so pauses, only once the memo is full.
    if (length <= 1 || names->gate.paused > 0) {
        miss->slot = NAME_NOT_LOOKED;
        return NULL;
    }
    uint32_t k = order->next;
    if constexpr (room) {
        if (k != 0 && length <= 16) {
            const MemoEntry *e = &names->entries[k - 1];
            if (name_is_first_words(e, bytes, length)) {
                *predicted = k;
                return e;
            }
            // Then the name after it, for a row that leaves out a cell.
            k = name_after_guess(names, e, bytes, length);
            if (k != 0) {
                *predicted = k;
                return &names->entries[k - 1];
            }
        }
    }
    MemoKey key = memo_key_words(bytes, length);
    if (k != 0 && memo_holds(&names->entries[k - 1], &key, bytes)) {
        *predicted = k;
        return &names->entries[k - 1];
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

// Sets the first sixteen bytes of the entry's name (MemoEntry.raw), from
// its key's words where they hold them. Out of line: a name is linked into
// the order once in most calls.
static inline __attribute__((noinline)) void name_first_words(MemoEntry *e)
{
    const unsigned char *p = (const unsigned char *)e->bytes;
    uint64_t *raw = e->raw;
    int32_t n = e->length;
    e->raw_set = 1;
    if (n > MEMO_WORDS_MAX) {
        raw[0] = load_little_endian64(p);
        raw[1] = load_little_endian64(p + 8);
    }
    else if (n == 16) {
        raw[0] = e->head;
        raw[1] = e->tail;
    }
    else if (n >= 8) {
        // The tail holds bytes n - 8 to n - 1.
        raw[0] = e->head;
        raw[1] = n == 8 ? 0 : e->tail >> (8 * (16 - n));
    }
    else if (n >= 4) {
        // The tail holds bytes n - 4 to n - 1.
        raw[0] = e->head | (n == 4 ? 0 : (e->tail >> (8 * (8 - n))) << 32);
        raw[1] = 0;
    }
    else {
        // The head holds the first, middle and last byte: of two or three
        // bytes, every one.
        uint64_t first = (e->head >> 16) & 0xFF, middle = (e->head >> 8) & 0xFF, last = e->head & 0xFF;
        raw[0] = n == 3 ? first | middle << 8 | last << 16 : n == 2 ? first | last << 8 : n == 1 ? first : 0;
        raw[1] = 0;
    }
}

// Records the name of the cell: `entry` (NULL for none) after the last
// cell's, or first in the row. A name that was predicted is already there.
__attribute__((always_inline)) static inline void name_follow(NameOrder *order, TextMemo *names,
                                                             const MemoEntry *entry, uint32_t predicted)
{
    if (predicted != 0) {
        order->last = (int32_t)predicted;
        order->next = entry->next;
        return;
    }
    if (!order->follow) {
        return;
    }
    uint32_t k = entry != NULL ? (uint32_t)(entry - names->entries + 1) : 0;
    if (k != 0 && !names->entries[k - 1].raw_set) {
        // The name may now be predicted: by the name before it, or first in
        // a row.
        name_first_words(&names->entries[k - 1]);
    }
    if (order->last == NAME_ROW_START) {
        order->first = k;
    }
    else if (order->last > 0) {
        names->entries[order->last - 1].next = (uint16_t)k;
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
                                                                const MemoEntry *entry, uint32_t predicted,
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
    if (miss->slot == NAME_NOT_LOOKED) {
        // A name not looked up leaves the order as it is: the next name
        // that is looked up is guessed from the last one that was.
        if (length == 1 && (unsigned char)bytes[0] - 1u < 0x7Fu) {
            *shared = true;
            // A call of one row meets each name once.
            return order->follow ? name_char(order, (unsigned char)bytes[0])
                                 : PyUnicode_FromOrdinal((unsigned char)bytes[0]);
        }
        if (length > 1) {
            // The gate pauses the lookups of names: this one is passed over.
            bool paused = gate_paused(&names->gate);
            assert(paused);
            (void)paused;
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
