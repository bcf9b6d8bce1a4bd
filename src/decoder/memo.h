// The texts one call shares: a memo of names and one of short string values.
//
// The rows of a table repeat the same names, and often the same short string
// values, so one call builds the text of each once and hands every later cell
// with the same bytes that same str. The memo is a record on the entry point's
// stack, set up by call_memo_init once the header is accepted and released by
// call_memo_release when the call returns: it holds a strong reference to
// every text it keeps, and nothing of it outlives the call.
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
// Contract: memo_name_text and memo_value_text return a new reference, or
// NULL with the exception that building the text set; only texts that were
// built are kept, so a text found decoded once. The lookups are inline, for
// the cell readers' hot path; growing and releasing are out of line.
//
// Beside the texts, the call keeps cells (CellStore): a cell whose name,
// value and int64 are the very objects of a cell kept earlier in the call is
// that earlier tuple, and so is a cell of the very bytes of one (CellRun).
#ifndef NATIVE_CORVANE_MEMO_H
#define NATIVE_CORVANE_MEMO_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <cstdint>
#include <limits>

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

// Lookups that find too few are paused: a window of GATE_WINDOW lookups that
// finds fewer than GATE_WINDOW_FOUND pauses them for the next `pause` texts,
// and doubles the pause up to GATE_MAX_PAUSE; a window that finds enough
// resets it. String values always go through the gate, so a call whose
// values never repeat pays a lookup for a few values in every thousand;
// names only once the memo is full, so that every name is shared up to the
// bound, and beyond it a call of ever new names stops paying for lookups.
static const int32_t GATE_WINDOW = 64;
static const int32_t GATE_WINDOW_FOUND = 8;
static const int32_t GATE_FIRST_PAUSE = 512;
static const int32_t GATE_MAX_PAUSE = 1 << 16;

// The longest string value that is shared. Beyond it a value that is not
// found costs its hash, a pass over its bytes several times slower than the
// copy into a new str, while long values seldom repeat.
static const int32_t VALUE_SHARE_MAX = 64;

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
// words and the hash of its key.
struct MemoEntry {
    uint64_t head;
    uint64_t tail;
    int32_t length;
    uint32_t hash;
    PyObject *text;
    const char *bytes;
};

struct LookupGate {
    int32_t looked; // lookups in this window
    int32_t found;  // of them, found
    int32_t paused; // texts still to build without a lookup
    int32_t pause;  // the next pause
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

// The cells one call shares. A cell is found by the addresses of its parts,
// which pick its slot, and confirmed by comparing them with the kept tuple's
// items. Every object compared is alive (the caller holds the new cell's
// parts, the kept tuple its own), so equal addresses are the same object and
// a match is exact on every interpreter, whatever it shares. A slot holds the
// number of its cell plus one, 0 when free; `cells` holds a strong reference
// to each of the `count` cells kept, so that releasing them walks those
// alone. A cell that misses takes the slot's place in `cells`: each slot
// keeps the last of its cells.
//
// The store starts with a table of CELL_STORE_FIRST_SLOTS slots inside the
// call's record, for up to CELL_STORE_FIRST_MAX cells, half as many: the few
// distinct cells of most tables (flags, nulls, the values of a status
// column) fit it with few collisions. When it holds that many, it moves to
// one on the heap of CELL_STORE_SLOTS slots for up to CELL_STORE_MAX cells,
// a quarter as many, so that the cells of a column of small counts beside
// several such columns seldom take each other's slots. Once the table holds
// its most, a cell of a free slot is not kept; a heap table that cannot be
// had leaves the first one serving as full. Its own gate pauses the lookups
// of a call whose cells never repeat. The store opens when the call's first
// row has been read: the cells of one row seldom repeat, so that a call of
// one row (parse_single_row) pays for no lookup, and its first slots are
// zeroed at the first lookup.
typedef uint16_t CellSlot;

static const int CELL_STORE_FIRST_BITS = 8;
static const int32_t CELL_STORE_FIRST_SLOTS = 1 << CELL_STORE_FIRST_BITS;
static const int32_t CELL_STORE_FIRST_MAX = CELL_STORE_FIRST_SLOTS / 2;
static const int CELL_STORE_BITS = 12;
static const int32_t CELL_STORE_SLOTS = 1 << CELL_STORE_BITS;
static const int32_t CELL_STORE_MAX = CELL_STORE_SLOTS / 4;
// The last cell's number plus one must fit a slot, or it would read as free.
static_assert(CELL_STORE_MAX <= std::numeric_limits<CellSlot>::max(), "every kept cell numbered by a slot");
static_assert(CELL_STORE_FIRST_MAX <= CELL_STORE_MAX, "the first table within the bound");

// A cell the call shares is found by its bytes too: a later cell of the very
// same bytes, from its name tag to its checksum byte, is that cell, whose
// checksum those bytes matched when it was read. The cell readers look a
// cell up this way once they have read and checked it, before any of its
// objects is built, and only for cells that may be shared (no float, no
// bytearray, no int beyond the small ones, no string value longer than
// VALUE_SHARE_MAX bytes). The runs are kept in a table of CELL_RUN_SLOTS on
// the heap, made when the first cell is kept; each slot keeps the last cell
// whose bytes pick it, by a hash of their first and last eight bytes and
// their count, and holds a strong reference to it. A run is in the input
// buffer, which the caller's bytes object keeps alive for the call. A table
// that cannot be had leaves the call without it. One gate counts a cell's
// lookup once, whether its bytes or its parts found it.
static const int CELL_RUN_BITS = 9;
static const int32_t CELL_RUN_SLOTS = 1 << CELL_RUN_BITS;
// The shortest run looked up: its first and last eight bytes are its own.
static const int32_t CELL_RUN_MIN = 8;
// The lookups by bytes also rest where they keep missing: the cells of each
// column, as the checksum of their name and their value's type tell it
// (CELL_RUN_COLUMNS of them, so a few columns may count as one), count their
// lookups that miss in a row, and after CELL_RUN_MISSES the next
// CELL_RUN_REST cells of the column are looked up by their parts only. So a
// column of values that never repeat (a note, an id) pays for a few lookups
// in a thousand rows.
static const int32_t CELL_RUN_COLUMNS = 256;
static const int32_t CELL_RUN_MISSES = 4;
static const int32_t CELL_RUN_REST = 1024;

struct CellRun {
    const unsigned char *bytes;
    uint64_t head; // the first and last eight bytes
    uint64_t tail;
    PyObject *cell; // NULL while the slot is free
    int32_t length;
};

struct CellStore {
    CellSlot *slots;  // first_slots, or the heap table's
    PyObject **cells; // first_cells, or the heap table's
    int32_t open;     // a row has been read
    int32_t zeroed;   // the first slots are
    int32_t count;
    int32_t limit;    // the most cells this table takes
    int shift;        // a sum's top bits, sum >> shift, pick its slot
    void *heap;       // the heap table, NULL while the first one serves
    CellRun *runs;    // NULL until a cell is kept, or when refused
    int32_t runs_refused;
    uint8_t run_misses[CELL_RUN_COLUMNS]; // zeroed with the first slots
    uint16_t run_rest[CELL_RUN_COLUMNS];
    LookupGate gate;
    CellSlot first_slots[CELL_STORE_FIRST_SLOTS];
    PyObject *first_cells[CELL_STORE_FIRST_MAX];
};

// The cells of a section beyond those its reader holds on the stack: a heap
// buffer of `capacity` cells that the call keeps from section to section,
// grown by its reader and freed with the memo. It holds no references of its
// own: the cells in it belong to the reader until it moves them to the list.
struct SectionBuffer {
    PyObject **cells;
    Py_ssize_t capacity;
};

struct CallMemo {
    TextMemo names;
    TextMemo values;
    CellStore cells;
    SectionBuffer section;
};

void call_memo_init(CallMemo *memo);
// Gives back every kept text and cell, the heap tables and the section
// buffer: walks the entries in use only, so that a call of few texts pays for
// few.
void call_memo_release(CallMemo *memo);

// Moves the memo to a heap table four times as large (at most its limit).
// False when it is at its bound or the heap refuses the table: then the memo
// keeps no more texts for the rest of the call.
bool memo_grow(TextMemo *memo);

static inline uint64_t memo_mix(uint64_t h, uint64_t word)
{
    h = (h ^ word) * 0xBF58476D1CE4E5B9u;
    return h ^ (h >> 31);
}

// The hash of a key's words and its length, the same on every host. Every
// bit of both words reaches the top bits, which pick the slot: each
// multiplication carries a bit only upwards, so each is preceded by a shift
// that brings the high bits down.
static inline uint32_t memo_hash_words(uint64_t head, uint64_t tail, uint64_t n)
{
    uint64_t h = head + n * 0x9E3779B97F4A7C15u;
    h = (h ^ (h >> 32)) * 0xBF58476D1CE4E5B9u;
    h ^= tail;
    h = (h ^ (h >> 29)) * 0x94D049BB133111EBu;
    return (uint32_t)(h >> 32);
}

// The key of the `length` bytes at `bytes`; no byte outside them is read.
static inline MemoKey memo_key(const char *bytes, int32_t length)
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
    key.hash = memo_hash_words(key.head, key.tail, n);
    return key;
}

// True when entry `e` holds the run of `key`, at `bytes`: its length and
// words agree, and every byte when the words do not hold them all.
static inline bool memo_holds(const MemoEntry *e, const MemoKey *key, const char *bytes)
{
    return e->head == key->head && e->tail == key->tail && e->length == key->length &&
           (key->length <= MEMO_WORDS_MAX || memcmp(e->bytes, bytes, (size_t)key->length) == 0);
}

// Looks in slot `i`: true when it settles the lookup, with *text the kept
// text as a new reference, or NULL and *slot = i when the slot is free.
static inline bool memo_probe(const TextMemo *memo, const MemoKey *key, const char *bytes, uint32_t i, int32_t *slot,
                              PyObject **text)
{
    MemoSlot k = memo->slots[i];
    if (k == 0) {
        *slot = (int32_t)i;
        *text = NULL;
        return true;
    }
    const MemoEntry *e = &memo->entries[k - 1];
    if (!memo_holds(e, key, bytes)) {
        return false;
    }
    Py_INCREF(e->text);
    *text = e->text;
    return true;
}

// memo_find past the first slot `i`, which holds another text: out of line,
// since the first slot settles nearly every lookup.
PyObject *memo_find_past(const TextMemo *memo, const MemoKey *key, const char *bytes, uint32_t i, int32_t *slot);

// The kept text for the key of the bytes at `bytes`, as a new reference;
// NULL when none is kept, and then *slot is the free slot where one for
// these bytes goes, or -1 when there is none within MEMO_PROBES.
static inline PyObject *memo_find(const TextMemo *memo, const MemoKey *key, const char *bytes, int32_t *slot)
{
    uint32_t i = key->hash >> memo->shift;
    PyObject *text;
    if (memo_probe(memo, key, bytes, i, slot, &text)) {
        return text;
    }
    return memo_find_past(memo, key, bytes, i, slot);
}

// Keeps `text` for later runs of the same bytes, in the slot that memo_find
// gave, while the memo has room; the caller's reference stays its own.
// True when it was kept.
static inline bool memo_keep(TextMemo *memo, int32_t slot, const MemoKey *key, const char *bytes, PyObject *text)
{
    if (slot < 0 || memo->count >= memo->limit) {
        return false;
    }
    if (memo->count == memo->capacity) {
        if (!memo_grow(memo)) {
            return false;
        }
        PyObject *none = memo_find(memo, key, bytes, &slot);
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
    Py_INCREF(text);
    memo->slots[slot] = (MemoSlot)memo->count;
    return true;
}

// True while the gate's lookups are paused, counting the text passed over.
static inline bool gate_paused(LookupGate *gate)
{
    if (gate->paused > 0) {
        gate->paused--;
        return true;
    }
    return false;
}

// Counts a lookup, found or not, and closes the window when it is full.
static inline void gate_count(LookupGate *gate, bool found)
{
    gate->found += found ? 1 : 0;
    if (++gate->looked == GATE_WINDOW) {
        if (gate->found < GATE_WINDOW_FOUND) {
            gate->paused = gate->pause;
            gate->pause = gate->pause < GATE_MAX_PAUSE ? gate->pause * 2 : GATE_MAX_PAUSE;
        }
        else {
            gate->pause = GATE_FIRST_PAUSE;
        }
        gate->looked = 0;
        gate->found = 0;
    }
}

// The one lookup of both memos: the text kept for these bytes, or the one
// build_text makes, which the memo then keeps as well. The gate counts every
// lookup while `gated`, which the caller decides before the lookup. *shared
// becomes true when the text returned is one the memo holds for later cells,
// as a hint that its cells may repeat: a name as soon as it is kept, since
// names nearly always repeat; a string value only once it is found again,
// since a value seen once (a note, an id) seldom does. Always inlined, so
// that the kind of text is a constant and its builder a direct call.
__attribute__((always_inline)) static inline PyObject *memo_text(TextMemo *memo, bool gated, const char *bytes,
                                                                 int32_t length, TextKind kind, bool *shared)
{
    if (gated && gate_paused(&memo->gate)) {
        return build_text(bytes, length, kind);
    }
    MemoKey key = memo_key(bytes, length);
    int32_t slot = -1;
    PyObject *text = memo_find(memo, &key, bytes, &slot);
    if (gated) {
        gate_count(&memo->gate, text != NULL);
    }
    if (text == NULL) {
        text = build_text(bytes, length, kind);
        if (text != NULL && memo_keep(memo, slot, &key, bytes, text)) {
            *shared = kind == NAME_TEXT;
        }
        return text;
    }
    *shared = true;
    return text;
}

// A name goes through the gate only once the memo is full.
__attribute__((always_inline)) static inline PyObject *memo_name_text(CallMemo *memo, const char *bytes,
                                                                      int32_t length, bool *shared)
{
    return memo_text(&memo->names, memo->names.count >= memo->names.limit, bytes, length, NAME_TEXT, shared);
}

// A string value always goes through the gate.
static inline PyObject *memo_value_text(CallMemo *memo, const char *bytes, int32_t length, bool *shared)
{
    return memo_text(&memo->values, true, bytes, length, VALUE_TEXT, shared);
}

// ---- the cells ---------------------------------------------------------------

void cell_store_zero(CellStore *store);

// Moves the store to its heap table, once the first one holds its most: each
// kept cell to the slot its parts pick there. Out of line, as it runs once a
// call at most; a heap that refuses the table leaves the first one full.
void cell_store_grow(CellStore *store);

// The slot of the cell of these parts (int64 NULL for a cell of two).
static inline CellSlot *cell_slot(CellStore *store, PyObject *name, PyObject *value, PyObject *int64)
{
    if (!store->zeroed) {
        cell_store_zero(store);
    }
    // The shifts keep equal parts of different roles apart. A multiplication
    // carries each bit of the sum only upwards, and addresses at a regular
    // stride would still pick slots at a stride that a second fold, of the
    // high bits brought down, breaks up before the top bits pick the slot.
    uint64_t sum = (uint64_t)(uintptr_t)name + ((uint64_t)(uintptr_t)value << 7) + ((uint64_t)(uintptr_t)int64 << 3);
    uint64_t h = sum * 0x9E3779B97F4A7C15u;
    h = (h ^ (h >> 32)) * 0xBF58476D1CE4E5B9u;
    return &store->slots[h >> store->shift];
}

// The cell kept in `slot`, if it holds exactly these parts; else NULL.
static inline PyObject *cell_found(const CellStore *store, const CellSlot *slot, PyObject *name, PyObject *value,
                                   PyObject *int64)
{
    if (*slot == 0) {
        return NULL;
    }
    PyObject *cell = store->cells[*slot - 1];
    if (PyTuple_GET_SIZE(cell) != (int64 != NULL ? 3 : 2) || PyTuple_GET_ITEM(cell, 0) != name ||
        PyTuple_GET_ITEM(cell, 1) != value || (int64 != NULL && PyTuple_GET_ITEM(cell, 2) != int64)) {
        return NULL;
    }
    return cell;
}

// Keeps `cell` for `slot`, in place of the cell kept there; the caller's
// reference stays its own. The cell given up holds only strs, ints, bools
// and None, so releasing it runs no code of the caller's. A cell that fills
// the first table moves the store to its heap one.
static inline void cell_keep(CellStore *store, CellSlot *slot, PyObject *cell)
{
    if (*slot != 0) {
        PyObject **kept = &store->cells[*slot - 1];
        PyObject *old = *kept;
        Py_INCREF(cell);
        *kept = cell;
        Py_DECREF(old);
    }
    else if (store->count < store->limit) {
        Py_INCREF(cell);
        store->cells[store->count++] = cell;
        *slot = (CellSlot)store->count;
        if (store->count == CELL_STORE_FIRST_MAX) {
            cell_store_grow(store);
        }
    }
}

// ---- the cells' bytes -------------------------------------------------------

// The slot of the `length` bytes at p (at least CELL_RUN_MIN), whose first and
// last eight bytes are head and tail.
static inline CellRun *cell_run_slot(CellRun *runs, uint64_t head, uint64_t tail, int32_t length)
{
    return &runs[memo_hash_words(head, tail, (uint64_t)length) >> (32 - CELL_RUN_BITS)];
}

// The cell kept for exactly the `length` bytes at p, borrowed; else NULL.
__attribute__((always_inline)) static inline PyObject *cell_run_find(const CellStore *store,
                                                                    const unsigned char *p, int32_t length)
{
    if (store->runs == NULL) {
        return NULL;
    }
    uint64_t head = load_little_endian64(p);
    uint64_t tail = load_little_endian64(p + length - 8);
    const CellRun *run = cell_run_slot(store->runs, head, tail, length);
    if (run->cell == NULL || run->length != length || run->head != head || run->tail != tail) {
        return NULL;
    }
    for (int32_t i = 8; i + 8 < length; i += 8) {
        if (load_little_endian64(run->bytes + i) != load_little_endian64(p + i)) {
            return NULL;
        }
    }
    return run->cell;
}

// Keeps `cell` for the `length` bytes at p, in place of the cell kept in their
// slot; the caller's reference stays its own. Out of line, as it runs for
// the cells whose bytes are not found only.
void cell_run_keep(CellStore *store, const unsigned char *p, int32_t length, PyObject *cell);

#endif
