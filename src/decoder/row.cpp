#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "call.h"

// A section holds its first cells here, on the stack, and any further ones in
// the call's section buffer (SectionBuffer), until the section ends: its list
// is then created once with exactly their number of slots and takes them
// over, instead of growing by appends.
static const Py_ssize_t SECTION_CELLS = 64;

// A new list of the n cells, taking over their references (they are still
// the caller's if the list cannot be created).
static inline PyObject *list_of(PyObject **cells, Py_ssize_t n)
{
    PyObject *list = PyList_New(n);
    if (list != NULL) {
        for (Py_ssize_t i = 0; i < n; i++) {
            PyList_SET_ITEM(list, i, cells[i]);
        }
    }
    return list;
}

// Makes room for one more cell when the `held` cells at `cells` fill it: the
// call's section buffer takes them, from the stack or from its own previous
// block, after growing to twice `held` when it has no room past them. Returns
// the buffer, whose capacity is then the room, or NULL with MemoryError set
// when it cannot grow: the buffer is then as it was, and the held cells at
// `cells` still the caller's to release. Out of line: a call grows the buffer
// a few times at most.
__attribute__((noinline)) static PyObject **section_room(SectionBuffer *buffer, PyObject **cells, Py_ssize_t held)
{
    size_t bytes = (size_t)held * sizeof(PyObject *);
    if (held < buffer->capacity) {
        // Only the stack fills before the buffer does.
        memcpy(buffer->cells, cells, bytes);
        return buffer->cells;
    }
    if ((size_t)held > (size_t)PY_SSIZE_T_MAX / (2 * sizeof(PyObject *))) {
        PyErr_NoMemory();
        return NULL;
    }
    PyObject **grown = (PyObject **)PyMem_Malloc(2 * bytes);
    if (grown == NULL) {
        PyErr_NoMemory();
        return NULL;
    }
    memcpy(grown, cells, bytes);
    PyMem_Free(buffer->cells);
    buffer->cells = grown;
    buffer->capacity = 2 * held;
    return grown;
}

void section_buffer_release(SectionBuffer *buffer)
{
    PyMem_Free(buffer->cells);
}

// Reads the cells of one section while last_tag is TAG_CELL, folding each
// cell checksum into *crc, and returns the new list of their tuples. NULL
// with an exception set when a cell, the room for it or the list fails.
static inline PyObject *read_section_cells(InputStream *s, bool primary_key, uint8_t *crc)
{
    PyObject *stack[SECTION_CELLS];
    PyObject **cells = stack;
    Py_ssize_t room = SECTION_CELLS;
    Py_ssize_t held = 0;
    PyObject *list = NULL;

    read_tag(s);
    while (s->last_tag == TAG_CELL) {
        uint8_t cell_checksum = 0;
        PyObject *cell = primary_key ? read_primary_key_column(s, &cell_checksum) : read_column(s, &cell_checksum);
        if (cell == NULL) {
            goto fail;
        }
        *crc = crc8_byte(*crc, cell_checksum);
        if (held == room) {
            PyObject **moved = section_room(&s->call->section, cells, held);
            if (moved == NULL) {
                Py_DECREF(cell);
                goto fail;
            }
            cells = moved;
            room = s->call->section.capacity;
        }
        cells[held++] = cell;
    }
    list = list_of(cells, held);
    if (list == NULL) {
        goto fail;
    }
    return list;

fail:
    for (Py_ssize_t i = 0; i < held; i++) {
        Py_DECREF(cells[i]);
    }
    return NULL;
}

// The row tuple is created first and each list goes into it as soon as it
// exists, so that, as in marshal, every tracked container stands before its
// tracked members in the collector's list (the cell tuples are untracked): a
// collection that scans the new objects then finds each of them reachable
// when it first meets it, instead of moving them to the unreachable set and
// back. The result is the tuple that PyTuple_Pack(2, pk, data) gives once
// both lists are complete.
PyObject *read_row_without_header(InputStream *s)
{
    PyObject *row = NULL;
    PyObject *pk = NULL;
    PyObject *data = NULL;
    uint8_t crc = 0;
    uint8_t final_crc = 0;
    uint8_t stored = 0;
    uint64_t at = 0;

    if (s->last_tag != TAG_ROW_PK && s->last_tag != TAG_ROW_DATA) {
        stream_fail(s, tag_offset(s), PyExc_ValueError, "Expect TAG_ROW_PK or TAG_ROW_DATA but it was %d",
                    (int)s->last_tag);
        return NULL;
    }
    row = PyTuple_New(2);
    if (row == NULL) {
        return NULL;
    }
    pk = s->last_tag == TAG_ROW_PK ? read_section_cells(s, true, &crc) : PyList_New(0);
    if (pk == NULL) {
        goto fail;
    }
    PyTuple_SET_ITEM(row, 0, pk);
    data = s->last_tag == TAG_ROW_DATA ? read_section_cells(s, false, &crc) : PyList_New(0);
    if (data == NULL) {
        goto fail;
    }
    PyTuple_SET_ITEM(row, 1, data);

    // The row flag only changes the last byte folded into the row checksum.
    if (s->last_tag == TAG_ROW_FLAG) {
        read_tag(s);
        final_crc = crc8_byte(crc, 1);
    }
    else {
        final_crc = crc8_byte(crc, 0);
    }
    if (s->last_tag != TAG_ROW_CHECKSUM) {
        stream_fail(s, tag_offset(s), PyExc_ValueError, "Expect TAG_ROW_CHECKSUM but it was %d", (int)s->last_tag);
        goto fail;
    }
    // A missing checksum byte reads as 0 with the EOF pending: it fails as a
    // mismatch unless the final checksum is 0, and then with the EOF.
    at = s->pos;
    stored = (uint8_t)read_raw_byte(s);
    if (stored != final_crc) {
        stream_fail(s, at, PyExc_ValueError, "Checksum is mismatch");
        goto fail;
    }
    if (error_pending(s)) {
        goto fail;
    }
    read_tag(s);
    // The cells of the rows after this one may be shared.
    cell_store_open(&s->call->cells);
    return row;

fail:
    // Releases the lists, and every cell in them, with the tuple.
    Py_DECREF(row);
    return NULL;
}
