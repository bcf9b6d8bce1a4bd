/*
 * Runs the cell store's infrequent steps, while the lookups stay inline in the header. Init leaves
 * the slot and column arrays unset until the first lookup zeroes them. Kept cells start in the
 * record and move at most once to the heap; runs hold references of their own, so release drops
 * both sets.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "cell_store.h"

void cell_store_zero(CellStore *store)
{
    memset(store->first_slots, 0, sizeof store->first_slots);
    memset(store->run_misses, 0, sizeof store->run_misses);
    memset(store->run_rest, 0, sizeof store->run_rest);
    store->zeroed = 1;
}

void cell_store_grow(CellStore *store)
{
    // One block holds both arrays, pointers first so that the slots after them stay aligned, and
    // one free returns both.
    void *heap = PyMem_Malloc(CELL_STORE_SLOTS * sizeof(CellSlot) + CELL_STORE_MAX * sizeof(PyObject *));
    if (heap == NULL) {
        return;
    }
    PyObject **cells = (PyObject **)heap;
    CellSlot *slots = (CellSlot *)(cells + CELL_STORE_MAX);
    memset(slots, 0, CELL_STORE_SLOTS * sizeof(CellSlot));
    // The references move with the pointers, so no count changes.
    memcpy(cells, store->cells, (size_t)store->count * sizeof(PyObject *));
    store->heap = heap;
    store->cells = cells;
    store->slots = slots;
    store->limit = CELL_STORE_MAX;
    // cell_slot reads slots and shift, so both must be set before the loop: 64 - 12 = 52 leaves
    // indexes 0 to 4095.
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
            store->runs_refused = 1;
            return;
        }
    }
    uint64_t head = load_little_endian64(p);
    // Needs length >= 8; at 12, head covers bytes 0-7 and tail 4-11.
    uint64_t tail = load_little_endian64(p + length - 8);
    CellRun *run = cell_run_slot(store->runs, head, tail, length);
    PyObject *old = run->cell;
    // Taken before the old reference is dropped, as both may be the same cell.
    Py_INCREF(cell);
    run->bytes = p;
    run->head = head;
    run->tail = tail;
    run->length = length;
    run->cell = cell;
    // The cell given up holds only strs, ints, bools and None.
    Py_XDECREF(old);
}

void cell_store_init(CellStore *store)
{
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
}

void cell_store_release(CellStore *store)
{
    // Entries from count on were never set.
    for (int32_t k = 0; k < store->count; k++) {
        Py_DECREF(store->cells[k]);
    }
    PyMem_Free(store->heap);
    if (store->runs != NULL) {
        for (int32_t k = 0; k < CELL_RUN_SLOTS; k++) {
            Py_XDECREF(store->runs[k].cell);
        }
        PyMem_Free(store->runs);
    }
}
