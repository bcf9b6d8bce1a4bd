#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "decoder.h"

// Reads the cells of one section into `list` while last_tag is TAG_CELL,
// folding each cell checksum into *crc. Returns false with an exception set
// when a cell or an append fails.
static inline bool read_section(InputStream *s, PyObject *list, bool primary_key, uint8_t *crc)
{
    read_tag(s);
    while (s->last_tag == TAG_CELL) {
        uint8_t cell_checksum = 0;
        PyObject *cell = primary_key ? read_primary_key_column(s, &cell_checksum) : read_column(s, &cell_checksum);
        if (cell == NULL) {
            return false;
        }
        *crc = crc8_byte(*crc, cell_checksum);
        int appended = PyList_Append(list, cell);
        Py_DECREF(cell);
        if (appended < 0) {
            return false;
        }
    }
    return true;
}

// The row tuple is created first and each list goes into it as soon as it
// exists, so that, as in marshal, every container stands before its members
// in the collector's list: a collection that scans the new objects then finds
// each of them reachable when it first meets it, instead of moving lists and
// cells to the unreachable set and back. The result is the tuple that
// PyTuple_Pack(2, pk, data) gives once both lists are complete.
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
        PyErr_Format(PyExc_ValueError, "Expect TAG_ROW_PK or TAG_ROW_DATA but it was %d", (int)s->last_tag);
        s->error_pos = tag_offset(s);
        return NULL;
    }
    row = PyTuple_New(2);
    if (row == NULL) {
        return NULL;
    }
    pk = PyList_New(0);
    if (pk == NULL) {
        goto fail;
    }
    PyTuple_SET_ITEM(row, 0, pk);
    if (s->last_tag == TAG_ROW_PK && !read_section(s, pk, true, &crc)) {
        goto fail;
    }
    data = PyList_New(0);
    if (data == NULL) {
        goto fail;
    }
    PyTuple_SET_ITEM(row, 1, data);
    if (s->last_tag == TAG_ROW_DATA && !read_section(s, data, false, &crc)) {
        goto fail;
    }

    // The row flag only changes the last byte folded into the row checksum.
    if (s->last_tag == TAG_ROW_FLAG) {
        read_tag(s);
        final_crc = crc8_byte(crc, 1);
    }
    else {
        final_crc = crc8_byte(crc, 0);
    }
    if (s->last_tag != TAG_ROW_CHECKSUM) {
        PyErr_Format(PyExc_ValueError, "Expect TAG_ROW_CHECKSUM but it was %d", (int)s->last_tag);
        s->error_pos = tag_offset(s);
        goto fail;
    }
    // A missing checksum byte reads as 0 with the EOF pending: it fails as a
    // mismatch unless the final checksum is 0, and then with the EOF.
    at = s->pos;
    stored = (uint8_t)read_raw_byte(s);
    if (stored != final_crc) {
        PyErr_SetString(PyExc_ValueError, "Checksum is mismatch");
        s->error_pos = at;
        goto fail;
    }
    if (error_pending(s)) {
        goto fail;
    }
    read_tag(s);
    return row;

fail:
    // Releases the lists, and every cell in them, with the tuple.
    Py_DECREF(row);
    return NULL;
}
