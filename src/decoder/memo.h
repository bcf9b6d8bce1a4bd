// The texts one call shares: a memo of names and one of short string values.
//
// The rows of a table repeat the same names, and often the same short string
// values, so one call builds the text of each once and hands every later cell
// with the same bytes that same str. Each memo is a record in the call's
// state on the entry point's stack (call.h), set up by memo_init once the
// header is accepted and released by memo_release when the call returns: it
// holds a strong reference to every text it keeps, and nothing of it
// outlives the call.
//
// A text is keyed on all the bytes it was built from (a name's bytes after a
// zero byte too, so two names that differ only there stay apart), found by a
// hash of them and their length, and confirmed by its length and every byte:
// a run of up to sixteen bytes is held whole in the two words of its key,
// which the entry keeps, so that its hit reads no input but its own; a longer
// one is compared with the first occurrence's bytes in the input buffer,
// which the caller's bytes object keeps alive for the call. Runs decoded from
// a heap copy, which is freed at once, are never kept.
//
// Each memo starts with a table of MEMO_FIRST_ENTRIES inside the record and,
// when that fills, moves to one on the heap four times as large, up to
// MEMO_MAX_ENTRIES. Slots are at least four times the entries, so a probe
// rarely goes past the first slot, and never goes past MEMO_PROBES: a text
// that finds no free slot within them is simply not kept. A heap table that
// cannot be had ends the growing: the call goes on with the texts kept so
// far and builds the others each time, as for texts beyond the bound.
//
// Lookups that find too few pause (gate.h). String values always go through
// the gate, so a call whose values never repeat pays a lookup for a few
// values in every thousand; names only once the memo is full, so that every
// name is shared up to the bound, and beyond it a call of ever new names
// stops paying for lookups.
//
// Contract: memo_name_text and memo_value_text return a new reference, or
// NULL with the exception that building the text set; only texts that were
// built are kept, so a text found decoded once. A lookup's first probe and
// the keeping of a new text are asked to be inlined (always_inline), for the
// cell readers' hot path; the later probes (memo_find_past) and growing
// (memo_grow) are kept out of line (noinline).
#ifndef NATIVE_CORVANE_MEMO_H
#define NATIVE_CORVANE_MEMO_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <cstdint>
#include <limits>

#include "gate.h"
#include "texts.h"
#include "words.h"

// A slot holds the number of its entry plus one, 0 when free.
typedef uint16_t MemoSlot;

static const int MEMO_FIRST_SLOT_BITS = 7;
static const int32_t MEMO_SLOTS_PER_ENTRY = 4;
static const int32_t MEMO_FIRST_ENTRIES = (1 << MEMO_FIRST_SLOT_BITS) / MEMO_SLOTS_PER_ENTRY;
static const int32_t MEMO_MAX_ENTRIES = 1024;
static const int MEMO_PROBES = 8;
// Every table holds a power of two of slots, which its probes wrap around.
static_assert((MEMO_SLOTS_PER_ENTRY & (MEMO_SLOTS_PER_ENTRY - 1)) == 0, "a power of two of slots per entry");
static_assert((MEMO_FIRST_ENTRIES & (MEMO_FIRST_ENTRIES - 1)) == 0 && (MEMO_MAX_ENTRIES & (MEMO_MAX_ENTRIES - 1)) == 0,
              "a power of two of entries in every table");
static_assert(MEMO_FIRST_ENTRIES <= MEMO_MAX_ENTRIES, "the first table within the bound");
// The last entry's number plus one must fit a slot, or it would read as free.
static_assert(MEMO_MAX_ENTRIES <= std::numeric_limits<MemoSlot>::max(), "every entry numbered by a slot");
static_assert((int64_t)MEMO_MAX_ENTRIES * MEMO_SLOTS_PER_ENTRY <= ((int64_t)1 << 31), "slot numbers in an int32_t");

// The runs whose key words hold every byte: a hit on one of them compares
// its words and its length, and nothing else.
static const int32_t MEMO_WORDS_MAX = 16;

// A run as the memo hashes and compares it: `head` and `tail` are its first
// and last eight bytes, overlapping when it is shorter than sixteen, or of a
// run of four to seven bytes its first and last four; a shorter run has its
// first, middle and last byte in `head` and none in `tail`. So up to sixteen
// bytes, the words and the length tell every run apart. A longer run mixes
// every word before its last eight bytes into `head`, so that its words only
// narrow the runs down. The words are assembled little-endian.
struct MemoKey {
    uint64_t head;
    uint64_t tail;
    uint32_t hash;
    int32_t length;
};

// One kept text: the str built from `length` bytes at `bytes`, with the
// words and the hash of its key. A name's entry carries the checksum of its
// bytes too, which a later cell of the same bytes, confirmed by its key,
// starts from instead of folding them again, and the name that followed it
// (names.h); a string value's holds 0 in both.
struct MemoEntry {
    uint64_t head;
    uint64_t tail;
    int32_t length;
    uint32_t hash;
    PyObject *text;
    const char *bytes;
    uint8_t crc;
    uint8_t raw_set; // whether `raw` and `raw_mask` are set
    uint32_t next; // a name's: the place of the name after it in the last row (names.h), 0 for none
    // A name's cell as it begins: its tag, its length and up to nineteen of
    // its bytes, little-endian, zero past them, and the masks of those
    // bytes in the first two words, once it is a name that the order
    // predicts (names.h).
    uint64_t raw[3];
    uint64_t raw_mask[2];
};


struct TextMemo {
    MemoEntry *entries; // in the order kept: `count` of room for `capacity`
    MemoSlot *slots;    // capacity * MEMO_SLOTS_PER_ENTRY
    int32_t count;
    int32_t capacity;
    int32_t limit;      // the most entries this memo takes
    int32_t shift;      // a hash's top bits, hash >> shift, pick its first slot
    void *heap;         // the heap table, NULL while the first one serves
    LookupGate gate;
    MemoEntry first_entries[MEMO_FIRST_ENTRIES];
    MemoSlot first_slots[MEMO_FIRST_ENTRIES * MEMO_SLOTS_PER_ENTRY];
};

void memo_init(TextMemo *memo);
// Gives back every kept text and the heap table: walks the entries in use
// only, so that a call of few texts pays for few.
void memo_release(TextMemo *memo);

// Moves the memo to a heap table four times as large (at most its limit).
// False when it is at its bound or the heap refuses the table: then the memo
// keeps no more texts for the rest of the call. Kept out of line: it runs
// a few times a call at most.
__attribute__((noinline)) bool memo_grow(TextMemo *memo);

static inline uint64_t memo_mix(uint64_t h, uint64_t word)
{
    h = (h ^ word) * 0xBF58476D1CE4E5B9u;
    return h ^ (h >> 31);
}


// The words of the key of the `length` bytes at `bytes`, without its hash;
// no byte outside them is read.
__attribute__((always_inline)) static inline MemoKey memo_key_words(const char *bytes, int32_t length)
{
    const unsigned char *p = (const unsigned char *)bytes;
    size_t n = (size_t)length;
    MemoKey key;
    key.length = length;
    if (n >= 8) {
        const unsigned char *last = p + n - 8;
        key.head = load_little_endian64(p);
        for (const unsigned char *q = p + 8; q < last; q += 8) {
            key.head = memo_mix(key.head, load_little_endian64(q));
        }
        key.tail = load_little_endian64(last);
    }
    else if (n >= 4) {
        key.head = load_little_endian32(p);
        key.tail = load_little_endian32(p + n - 4);
    }
    else {
        key.head = n > 0 ? (uint64_t)p[0] << 16 | (uint64_t)p[n / 2] << 8 | p[n - 1] : 0;
        key.tail = 0;
    }
    key.hash = 0;
    return key;
}

__attribute__((always_inline)) static inline uint32_t memo_key_hash(const MemoKey *key)
{
    return hash_words(key->head, key->tail, (uint64_t)key->length);
}

// The key of the `length` bytes at `bytes`, with its hash.
__attribute__((always_inline)) static inline MemoKey memo_key(const char *bytes, int32_t length)
{
    MemoKey key = memo_key_words(bytes, length);
    key.hash = memo_key_hash(&key);
    return key;
}

// True when entry `e` holds the run of `key`, at `bytes`: its length and
// words agree, and every byte when the words do not hold them all.
__attribute__((always_inline)) static inline bool memo_holds(const MemoEntry *e, const MemoKey *key, const char *bytes)
{
    return e->head == key->head && e->tail == key->tail && e->length == key->length &&
           (key->length <= MEMO_WORDS_MAX || memcmp(e->bytes, bytes, (size_t)key->length) == 0);
}

// Looks in slot `i`: true when it settles the lookup, with *entry the kept
// text's entry, or NULL and *slot = i when the slot is free.
__attribute__((always_inline)) static inline bool memo_probe(const TextMemo *memo, const MemoKey *key,
                                                             const char *bytes, uint32_t i, int32_t *slot,
                                                             const MemoEntry **entry)
{
    MemoSlot k = memo->slots[i];
    if (k == 0) {
        *slot = (int32_t)i;
        *entry = NULL;
        return true;
    }
    const MemoEntry *e = &memo->entries[k - 1];
    if (!memo_holds(e, key, bytes)) {
        return false;
    }
    *entry = e;
    return true;
}

// memo_find past the first slot `i`, which holds another text: kept out of
// line, since the first slot settles nearly every lookup.
__attribute__((noinline)) const MemoEntry *memo_find_past(const TextMemo *memo, const MemoKey *key,
                                                          const char *bytes, uint32_t i, int32_t *slot);

// The entry of the kept text for the key (with its hash) of the bytes at
// `bytes`, borrowed until the memo next keeps a text; NULL when none is
// kept, and then *slot is the free slot where one for these bytes goes, or
// -1 when there is none within MEMO_PROBES. Nothing of the memo changes.
__attribute__((always_inline)) static inline const MemoEntry *memo_find(const TextMemo *memo, const MemoKey *key,
                                                                        const char *bytes, int32_t *slot)
{
    uint32_t i = key->hash >> memo->shift;
    const MemoEntry *entry;
    if (memo_probe(memo, key, bytes, i, slot, &entry)) {
        return entry;
    }
    return memo_find_past(memo, key, bytes, i, slot);
}

// Keeps `text`, with `crc` the checksum of its bytes for a name, for later
// runs of the same bytes, in the slot that memo_find gave, while the memo has
// room; the caller's reference stays its own. True when it was kept, as the
// memo's last entry.
__attribute__((always_inline)) static inline bool memo_keep(TextMemo *memo, int32_t slot, const MemoKey *key,
                                                            const char *bytes, PyObject *text, uint8_t crc)
{
    if (slot < 0 || memo->count >= memo->limit) {
        return false;
    }
    if (memo->count == memo->capacity) {
        if (!memo_grow(memo)) {
            return false;
        }
        const MemoEntry *none = memo_find(memo, key, bytes, &slot);
        assert(none == NULL);
        (void)none;
        if (slot < 0) {
            return false;
        }
    }
    MemoEntry *e = &memo->entries[memo->count++];
    e->head = key->head;
    e->tail = key->tail;
    e->length = key->length;
    e->hash = key->hash;
    e->text = text;
    e->bytes = bytes;
    e->crc = crc;
    e->next = 0;
    e->raw_set = 0;
    Py_INCREF(text);
    memo->slots[slot] = (MemoSlot)memo->count;
    return true;
}

// becomes true when the text returned is one the memo holds for later cells,
// as a hint that its cells may repeat: a name as soon as it is kept, since
// names nearly always repeat; a string value only once it is found again,
// since a value seen once (a note, an id) seldom does. Always inlined, so
// that the kind of text is a constant and its builder a direct call.
__attribute__((always_inline)) static inline PyObject *memo_text(TextMemo *memo, bool gated, const char *bytes,
                                                                 int32_t length, TextKind kind, uint8_t crc,
                                                                 bool *shared)
{
    if (gated && gate_paused(&memo->gate)) {
        return build_text(bytes, length, kind);
    }
    MemoKey key = memo_key(bytes, length);
    int32_t slot = -1;
    const MemoEntry *entry = memo_find(memo, &key, bytes, &slot);
    if (gated) {
        gate_count(&memo->gate, entry != NULL);
    }
    if (entry == NULL) {
        PyObject *text = build_text(bytes, length, kind);
        if (text != NULL && memo_keep(memo, slot, &key, bytes, text, crc)) {
            *shared = kind == NAME_TEXT;
        }
        return text;
    }
    *shared = true;
    Py_INCREF(entry->text);
    return entry->text;
}

// A name goes through the gate only once the memo is full; `crc` is the
// checksum of its bytes, which its entry keeps.
__attribute__((always_inline)) static inline PyObject *memo_name_text(TextMemo *names, const char *bytes,
                                                                      int32_t length, uint8_t crc, bool *shared)
{
    return memo_text(names, names->count >= names->limit, bytes, length, NAME_TEXT, crc, shared);
}

// A string value always goes through the gate.
__attribute__((always_inline)) static inline PyObject *memo_value_text(TextMemo *values, const char *bytes,
                                                                       int32_t length, bool *shared)
{
    return memo_text(values, true, bytes, length, VALUE_TEXT, 0, shared);
}

#endif
