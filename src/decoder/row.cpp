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

PyObject *read_row_without_header(InputStream *s)
{
    PyObject *pk = NULL;
    PyObject *data = NULL;
    PyObject *row = NULL;
    uint8_t crc = 0;
    uint8_t final_crc = 0;
    uint8_t stored = 0;

    if (s->last_tag != TAG_ROW_PK && s->last_tag != TAG_ROW_DATA) {
        PyErr_Format(PyExc_ValueError, "Expect TAG_ROW_PK or TAG_ROW_DATA but it was %d", (int)s->last_tag);
        return NULL;
    }
    pk = PyList_New(0);
    if (pk == NULL) {
        return NULL;
    }
    if (s->last_tag == TAG_ROW_PK && !read_section(s, pk, true, &crc)) {
        goto done;
    }
    data = PyList_New(0);
    if (data == NULL) {
        goto done;
    }
    if (s->last_tag == TAG_ROW_DATA && !read_section(s, data, false, &crc)) {
        goto done;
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
        goto done;
    }
    // A missing checksum byte reads as 0 with the EOF pending: it fails as a
    // mismatch unless the final checksum is 0, and then with the EOF.
    stored = (uint8_t)read_raw_byte(s);
    if (stored != final_crc) {
        PyErr_SetString(PyExc_ValueError, "Checksum is mismatch");
        goto done;
    }
    if (PyErr_Occurred()) {
        goto done;
    }
    read_tag(s);
    row = PyTuple_Pack(2, pk, data);

done:
    Py_XDECREF(pk);
    Py_XDECREF(data);
    return row;
}
