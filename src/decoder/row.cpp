#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "call.h"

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
    int32_t crc = -1;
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
    name_order_row(&s->call->order);
    crc = read_row_sections(s, row);
    if (crc < 0) {
        goto fail;
    }

    // The row flag only changes the last byte folded into the row checksum.
    if (s->last_tag == TAG_ROW_FLAG) {
        read_tag(s);
        final_crc = crc8_byte((uint8_t)crc, 1);
    }
    else {
        final_crc = crc8_byte((uint8_t)crc, 0);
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
