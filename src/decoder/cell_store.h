// The cells one call shares, and every rule on when a cell is looked up,
// kept or passed over.
//
// The cell readers ask the store four things, and never touch its fields:
// find by bytes (cell_store_find_bytes, for a cell read and checked, before
// any of its objects is built), should look (cell_store_should_look, once
// its objects are built), find by parts (cell_store_find_parts) and keep
// (cell_store_keep). The row reader opens the store (cell_store_open) once
// the call's first row is read; the call's set-up and release (call.h) set
// it up and give it back.
//
// By its parts: a cell is found by the addresses of its parts,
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
#ifndef NATIVE_CORVANE_CELL_STORE_H
#define NATIVE_CORVANE_CELL_STORE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <limits>

#include "gate.h"
#include "words.h"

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

// ---- the cells found by their parts ------------------------------------------

// Zeroes the first slots and the columns' counts, at the first lookup. Kept
// out of line: it runs once a call at most.
__attribute__((noinline)) void cell_store_zero(CellStore *store);

// Moves the store to its heap table, once the first one holds its most: each
// kept cell to the slot its parts pick there. Kept out of line: it runs once
// a call at most. A heap that refuses the table leaves the first one full.
__attribute__((noinline)) void cell_store_grow(CellStore *store);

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
__attribute__((always_inline)) static inline CellRun *cell_run_slot(CellRun *runs, uint64_t head, uint64_t tail,
                                                                    int32_t length)
{
    // Each multiplication carries every bit of its word upwards, to the top
    // bits that pick the slot; a run a hostile buffer makes collide only
    // takes another's slot.
    uint64_t h = ((head * 0x9E3779B97F4A7C15u) ^ tail ^ (uint64_t)length) * 0xBF58476D1CE4E5B9u;
    return &runs[h >> (64 - CELL_RUN_BITS)];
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
// slot; the caller's reference stays its own. Kept out of line, as it runs
// for the cells whose bytes are not found only.
__attribute__((noinline)) void cell_run_keep(CellStore *store, const unsigned char *p, int32_t length, PyObject *cell);

// ---- what the cell readers ask ----------------------------------------------

void cell_store_init(CellStore *store);
// Gives back every kept cell and both heap tables.
void cell_store_release(CellStore *store);

// The cells of the rows after the first one may be shared.
static inline void cell_store_open(CellStore *store)
{
    store->open = 1;
}

// Where a cell's lookup stands when its parts are built: not yet tried (the
// cells not looked up by their bytes), or tried by its bytes, which were not
// found, or passed over while the gate pauses the lookups. A cell whose
// bytes were looked up carries them, so that a cell then kept is found by
// them next time.
enum CellLookupState { CELL_LOOKUP_UNTRIED, CELL_LOOKUP_MISSED, CELL_LOOKUP_PAUSED };

struct CellLookup {
    CellLookupState state;
    const unsigned char *run;
    int32_t run_length;
};

// One gate counts a cell's lookup once, whether its bytes or its parts found
// it: cell_store_find_bytes counts a cell its bytes found, and leaves a cell
// they missed to be counted when its parts are built, by cell_store_find_parts
// when it is looked up by them, else by cell_store_should_look.

// Find by bytes: the call's cell of the very `length` bytes at p (from the
// cell's name tag to its checksum byte), borrowed, or NULL, for a cell that
// may be shared, read and checked; *lookup (untried on entry) then says
// whether its bytes were looked up. The cells of each column, as the checksum
// of their name and their value's type (-1 for none) tell it, rest from the
// lookups by bytes after CELL_RUN_MISSES misses in a row.
__attribute__((always_inline)) static inline PyObject *cell_store_find_bytes(CellStore *store, const unsigned char *p,
                                                                            int32_t length, uint8_t name_crc, int type,
                                                                            CellLookup *lookup)
{
    // Only an open store is zeroed, at its first lookup.
    if (length < CELL_RUN_MIN) {
        return NULL;
    }
    if (!store->zeroed) {
        if (!store->open) {
            return NULL;
        }
        cell_store_zero(store);
    }
    // The column: the name's checksum, and the value's type apart from it.
    int32_t column = (name_crc ^ (uint8_t)(type * 0x4D)) & (CELL_RUN_COLUMNS - 1);
    if (store->run_rest[column] > 0) {
        // The lookups by bytes rest in this column: by parts only.
        store->run_rest[column]--;
        return NULL;
    }
    if (gate_paused(&store->gate)) {
        lookup->state = CELL_LOOKUP_PAUSED;
        return NULL;
    }
    PyObject *found = cell_run_find(store, p, length);
    if (found != NULL) {
        store->run_misses[column] = 0;
        gate_count(&store->gate, true);
        return found;
    }
    if (++store->run_misses[column] == CELL_RUN_MISSES) {
        store->run_misses[column] = 0;
        store->run_rest[column] = CELL_RUN_REST;
    }
    lookup->state = CELL_LOOKUP_MISSED;
    lookup->run = p;
    lookup->run_length = length;
    return NULL;
}

// Should look: whether a cell whose objects are built is looked up by its
// parts. Only a cell that may be shared is (`may_share`: its name, value and
// int64 are likely objects the call or the interpreter shares), once the
// store is open and while the gate lets it; one whose bytes were looked up
// and missed always is, and is counted as missed here when it may not be.
__attribute__((always_inline)) static inline bool cell_store_should_look(CellStore *store, bool may_share,
                                                                        const CellLookup *lookup)
{
    if (may_share) {
        return lookup->state == CELL_LOOKUP_MISSED
            || (lookup->state == CELL_LOOKUP_UNTRIED && store->open && !gate_paused(&store->gate));
    }
    if (lookup->state == CELL_LOOKUP_MISSED) {
        gate_count(&store->gate, false);
    }
    return false;
}

// Find by parts: the call's cell of these very parts (int64 NULL for a cell
// of two), borrowed, or NULL, and then *slot is where cell_store_keep puts a
// new one. The gate counts the lookup.
static inline PyObject *cell_store_find_parts(CellStore *store, PyObject *name, PyObject *value, PyObject *int64,
                                              CellSlot **slot)
{
    *slot = cell_slot(store, name, value, int64);
    PyObject *cell = cell_found(store, *slot, name, value, int64);
    gate_count(&store->gate, cell != NULL);
    return cell;
}

// Keep: `cell`, that cell_store_find_parts found (slot NULL) or a new one of
// those parts (slot the one it gave), is kept for the `run_length` bytes at
// `run` that its lookup by bytes missed (run NULL when there was none), and a
// new one for its parts too. The caller's reference stays its own.
static inline void cell_store_keep(CellStore *store, CellSlot *slot, const unsigned char *run, int32_t run_length,
                                   PyObject *cell)
{
    if (slot != NULL) {
        cell_keep(store, slot, cell);
    }
    if (run != NULL) {
        cell_run_keep(store, run, run_length, cell);
    }
}

#endif
