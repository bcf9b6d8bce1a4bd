/*
 * Sets up, enlarges and gives back the tables that let one decode call reuse texts and cell
 * tuples. call_memo_init points both text memos and the cell store at arrays inside the record, so
 * a small call needs no heap table for them. The inline lookups in the header come here when a
 * first slot is taken, a table fills or a cell's bytes are to be kept. Growth copies the entries,
 * whose references move with them, and rebuilds the slots. call_memo_release must come last, and
 * once.
 */
#include "memo.h"

static void gate_init(LookupGate *gate)
{
    gate->looked = 0;
    gate->found = 0;
    gate->paused = 0;
    gate->pause = GATE_FIRST_PAUSE;
}

static void text_memo_init(TextMemo *memo)
{
    memo->entries = memo->first_entries;
    memo->slots = memo->first_slots;
    memo->count = 0;
    memo->capacity = MEMO_FIRST_ENTRIES;
    memo->limit = MEMO_MAX_ENTRIES;
    // The shift leaves 7 bits of a 32-bit hash, so the first slot is 0 to 127.
    memo->shift = 32 - MEMO_FIRST_SLOT_BITS;
    memo->heap = NULL;
    gate_init(&memo->gate);
    // Only the slots need clearing: an entry is read through a nonzero slot or below count, never
    // before it is written.
    memset(memo->first_slots, 0, sizeof memo->first_slots);
}

static void text_memo_release(TextMemo *memo)
{
    for (int32_t k = 0; k < memo->count; k++) {
        Py_DECREF(memo->entries[k].text);
    }
    PyMem_Free(memo->heap);
}

void cell_store_zero(CellStore *store)
{
    memset(store->first_slots, 0, sizeof store->first_slots);
    memset(store->run_misses, 0, sizeof store->run_misses);
    memset(store->run_rest, 0, sizeof store->run_rest);
    store->zeroed = 1;
}

void cell_store_grow(CellStore *store)
{
    void *heap = PyMem_Malloc(CELL_STORE_SLOTS * sizeof(CellSlot) + CELL_STORE_MAX * sizeof(PyObject *));
    if (heap == NULL) {
        return;
    }
    PyObject **cells = (PyObject **)heap;
    // The pointers come first in the shared block, so both arrays are aligned and one free
    // releases them.
    CellSlot *slots = (CellSlot *)(cells + CELL_STORE_MAX);
    memset(slots, 0, CELL_STORE_SLOTS * sizeof(CellSlot));
    memcpy(cells, store->cells, (size_t)store->count * sizeof(PyObject *));
    // Slots and shift must be switched before the loop below, since cell_slot reads both from the
    // store.
    store->heap = heap;
    store->cells = cells;
    store->slots = slots;
    store->limit = CELL_STORE_MAX;
    store->shift = 64 - CELL_STORE_BITS;
    // Of two kept cells of one slot there, the later one keeps it, as a
    // lookup would leave it; the earlier stays held until the call ends.
    for (int32_t k = 0; k < store->count; k++) {
        PyObject *cell = cells[k];
        PyObject *int64 = PyTuple_GET_SIZE(cell) == 3 ? PyTuple_GET_ITEM(cell, 2) : NULL;
        *cell_slot(store, PyTuple_GET_ITEM(cell, 0), PyTuple_GET_ITEM(cell, 1), int64) = (CellSlot)(k + 1);
    }
}

void cell_run_keep(CellStore *store, const unsigned char *p, int32_t length, PyObject *cell)
{
    if (store->runs == NULL) {
        if (store->runs_refused) {
            return;
        }
        store->runs = (CellRun *)PyMem_Calloc(CELL_RUN_SLOTS, sizeof(CellRun));
        if (store->runs == NULL) {
            // A refusal is remembered, so later cells do not retry the allocation.
            store->runs_refused = 1;
            return;
        }
    }
    uint64_t head = load_little_endian64(p);
    // The length must be at least 8; for 12 bytes the head covers bytes 0 to 7 and the tail 4 to
    // 11.
    uint64_t tail = load_little_endian64(p + length - 8);
    CellRun *run = cell_run_slot(store->runs, head, tail, length);
    PyObject *old = run->cell;
    Py_INCREF(cell);
    run->bytes = p;
    run->head = head;
    run->tail = tail;
    run->length = length;
    run->cell = cell;
    // The cell given up holds only strs, ints, bools and None.
    Py_XDECREF(old);
}

void call_memo_init(CallMemo *memo)
{
    text_memo_init(&memo->names);
    text_memo_init(&memo->values);
    CellStore *store = &memo->cells;
    store->slots = store->first_slots;
    store->cells = store->first_cells;
    store->open = 0;
    store->zeroed = 0;
    store->count = 0;
    store->limit = CELL_STORE_FIRST_MAX;
    store->shift = 64 - CELL_STORE_FIRST_BITS;
    store->heap = NULL;
    store->runs = NULL;
    store->runs_refused = 0;
    gate_init(&store->gate);
    memo->section.cells = NULL;
    memo->section.capacity = 0;
}

void call_memo_release(CallMemo *memo)
{
    // A cell may also be held by a run slot, which has its own reference, so both tables are
    // walked.
    for (int32_t k = 0; k < memo->cells.count; k++) {
        Py_DECREF(memo->cells.cells[k]);
    }
    PyMem_Free(memo->cells.heap);
    if (memo->cells.runs != NULL) {
        for (int32_t k = 0; k < CELL_RUN_SLOTS; k++) {
            Py_XDECREF(memo->cells.runs[k].cell);
        }
        PyMem_Free(memo->cells.runs);
    }
    text_memo_release(&memo->names);
    text_memo_release(&memo->values);
    PyMem_Free(memo->section.cells);
}

PyObject *memo_find_past(const TextMemo *memo, const MemoKey *key, const char *bytes, uint32_t i, int32_t *slot)
{
    uint32_t mask = UINT32_MAX >> memo->shift;
    // Counting starts at 1 because memo_find has already tried the first slot.
    for (int probe = 1; probe < MEMO_PROBES; probe++) {
        i = (i + 1) & mask;
        PyObject *text;
        if (memo_probe(memo, key, bytes, i, slot, &text)) {
            return text;
        }
    }
    *slot = -1;
    return NULL;
}

bool memo_grow(TextMemo *memo)
{
    // Capacities go 32, 128, 512, then 1024, where the limit cuts the fourfold step short.
    int32_t capacity = memo->capacity * 4 < memo->limit ? memo->capacity * 4 : memo->limit;
    if (capacity <= memo->capacity) {
        memo->limit = memo->count;
        return false;
    }
    uint32_t slots = (uint32_t)(capacity * MEMO_SLOTS_PER_ENTRY);
    void *heap = PyMem_Malloc((size_t)capacity * sizeof(MemoEntry) + slots * sizeof(MemoSlot));
    if (heap == NULL) {
        // Lowering the limit to the count makes memo_keep refuse at once and sends names through
        // the gate.
        memo->limit = memo->count;
        return false;
    }
    MemoEntry *entries = (MemoEntry *)heap;
    MemoSlot *index = (MemoSlot *)(entries + capacity);
    memcpy(entries, memo->entries, (size_t)memo->count * sizeof(MemoEntry));
    memset(index, 0, slots * sizeof(MemoSlot));
    int shift = 32;
    // For 512 slots the loop runs nine times and leaves a shift of 23.
    for (uint32_t n = slots; n > 1; n >>= 1) {
        shift--;
    }
    for (int32_t k = 0; k < memo->count; k++) {
        uint32_t i = entries[k].hash >> shift;
        // Kept texts are distinct, so no bytes are compared, and the spare slots guarantee that
        // the search ends.
        while (index[i] != 0) {
            i = (i + 1) & (slots - 1);
        }
        index[i] = (MemoSlot)(k + 1);
    }
    PyMem_Free(memo->heap);
    memo->heap = heap;
    memo->entries = entries;
    memo->slots = index;
    memo->capacity = capacity;
    memo->shift = shift;
    return true;
}
