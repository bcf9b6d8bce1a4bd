#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <assert.h>

#include "../decoder/call.h"

// Sets __notes__ of a ValueError (UnicodeDecodeError included) that has none
// to the one note `row R, at byte P of S` (`header, ...` for the header):
// the list that add_note makes, set in one step, so that memory running out
// anywhere on the way leaves the exception exactly as it was, with no empty
// list behind. Returns 0, or -1 with a secondary exception set.
static int set_note(PyObject *exc, const InputStream *s, Py_ssize_t row)
{
    PyObject *note = row < 0 ? PyUnicode_FromFormat("header, at byte %llu of %llu",
                                                    (unsigned long long)s->error_pos, (unsigned long long)s->size)
                             : PyUnicode_FromFormat("row %zd, at byte %llu of %llu", row,
                                                    (unsigned long long)s->error_pos, (unsigned long long)s->size);
    if (note == NULL) {
        return -1;
    }
    PyObject *notes = PyList_New(1);
    if (notes == NULL) {
        Py_DECREF(note);
        return -1;
    }
    PyList_SET_ITEM(notes, 0, note);
    int status = PyObject_SetAttrString(exc, "__notes__", notes);
    Py_DECREF(notes);
    return status;
}

// On the way out of a failed decode: says where the buffer went wrong, from
// the offset the stream recorded when the failure was set and the row the
// entry point was in (-1 for the header). Only ValueError and its subclass
// UnicodeDecodeError get a note; when the note cannot be made the pending
// exception stands as it was. Returns NULL for the entry point to return.
static PyObject *fail_with_note(const InputStream *s, Py_ssize_t row)
{
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exc = PyErr_GetRaisedException();
    if (PyErr_GivenExceptionMatches(exc, PyExc_ValueError) && set_note(exc, s, row) < 0) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
#else
    // Before 3.12 a pending exception may still be a type and a bare value;
    // the note goes on a normalised copy, and the original triple is restored
    // unchanged when normalising or the note fails.
    PyObject *type = NULL, *value = NULL, *tb = NULL;
    PyErr_Fetch(&type, &value, &tb);
    if (!PyErr_GivenExceptionMatches(type, PyExc_ValueError)) {
        PyErr_Restore(type, value, tb);
        return NULL;
    }
    PyObject *ntype = type, *nvalue = value, *ntb = tb;
    Py_INCREF(ntype);
    Py_XINCREF(nvalue);
    Py_XINCREF(ntb);
    PyErr_NormalizeException(&ntype, &nvalue, &ntb);
    if (nvalue != NULL && PyObject_TypeCheck(nvalue, (PyTypeObject *)type) && set_note(nvalue, s, row) == 0) {
        Py_DECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        PyErr_Restore(ntype, nvalue, ntb);
        return NULL;
    }
    PyErr_Clear();
    Py_XDECREF(ntype);
    Py_XDECREF(nvalue);
    Py_XDECREF(ntb);
    PyErr_Restore(type, value, tb);
#endif
    return NULL;
}

// Converts the argument, sets up the stream over the caller's bytes, checks
// the header, sets up the call's state (call.h) and reads the first
// tag; `every_row` tells that the call reads rows until the buffer ends.
// Returns false with an exception set, before the call's state holds
// anything; on success the caller releases it when the decode is over.
static bool open_stream(PyObject *args, InputStream *s, CallState *call, bool every_row)
{
    const char *buffer = NULL;
    Py_ssize_t length = 0;
    if (!PyArg_ParseTuple(args, "y#", &buffer, &length)) {
        return false;
    }
    s->data = (const unsigned char *)buffer;
    s->size = (uint64_t)length;
    s->pos = 0;
    s->last_tag = 0;
    s->error_set = 0;
    s->tag_missing = 0;
    s->error_pos = 0;
    s->call = NULL;

    uint32_t header = read_raw_little_endian32(s);
    if (error_pending(s)) {
        fail_with_note(s, -1);
        return false;
    }
    if (header != CORVANE_HEADER) {
        stream_fail(s, 0, PyExc_ValueError, "Invalid header: expected 0x%x, got 0x%x", (unsigned int)CORVANE_HEADER,
                    (unsigned int)header);
        fail_with_note(s, -1);
        return false;
    }
    call_state_init(call, every_row);
    s->call = call;
    read_tag(s);
    return true;
}

// The list of every row from the stream's first tag on.
#if NATIVE_CORVANE_LISTS_TAKE_ITEMS
// The list is created first, so that it stands before its rows in the
// collector's list (row.cpp), and takes them over at the end: until then
// they are held in a block of their own, which grows by doubling and, at
// the end, gives back room beyond an eighth of the rows, as a list's own
// growth would leave it.
static const Py_ssize_t ROWS_FIRST_ROOM = 16;

static PyObject *read_rows(InputStream *s)
{
    PyObject *rows = PyList_New(0);
    if (rows == NULL) {
        return NULL;
    }
    PyObject **held = NULL;
    Py_ssize_t n = 0;
    Py_ssize_t room = 0;
    // Each row ends by reading the tag that follows it, so a further row is
    // tried only while a byte remains behind that tag.
    while (s->pos < s->size) {
        PyObject *row = read_row_without_header(s);
        if (row == NULL) {
            for (Py_ssize_t i = 0; i < n; i++) {
                Py_DECREF(held[i]);
            }
            PyMem_Free(held);
            Py_DECREF(rows);
            // Rows are counted from 0: the failing one is the next index.
            return fail_with_note(s, n);
        }
        if (n == room) {
            Py_ssize_t grown = room == 0 ? ROWS_FIRST_ROOM : 2 * room;
            PyObject **block = (size_t)grown <= (size_t)PY_SSIZE_T_MAX / sizeof(PyObject *)
                                   ? (PyObject **)PyMem_Realloc(held, (size_t)grown * sizeof(PyObject *))
                                   : NULL;
            if (block == NULL) {
                Py_DECREF(row);
                for (Py_ssize_t i = 0; i < n; i++) {
                    Py_DECREF(held[i]);
                }
                PyMem_Free(held);
                Py_DECREF(rows);
                return PyErr_NoMemory();
            }
            held = block;
            room = grown;
        }
        held[n++] = row;
    }
    if (n == 0) {
        PyMem_Free(held);
        return rows;
    }
    if (room - n > n / 8) {
        // A shrink that fails leaves the block as it was.
        PyObject **block = (PyObject **)PyMem_Realloc(held, (size_t)(n + n / 8) * sizeof(PyObject *));
        if (block != NULL) {
            held = block;
            room = n + n / 8;
        }
    }
    list_take_items(rows, held, n, room);
    return rows;
}
#else
static PyObject *read_rows(InputStream *s)
{
    PyObject *rows = PyList_New(0);
    if (rows == NULL) {
        return NULL;
    }
    // Each row ends by reading the tag that follows it, so a further row is
    // tried only while a byte remains behind that tag.
    while (s->pos < s->size) {
        PyObject *row = read_row_without_header(s);
        if (row == NULL) {
            // Rows are counted from 0: the failing one is the next index.
            Py_ssize_t failed = PyList_GET_SIZE(rows);
            Py_DECREF(rows);
            return fail_with_note(s, failed);
        }
        int appended = PyList_Append(rows, row);
        Py_DECREF(row);
        if (appended < 0) {
            Py_DECREF(rows);
            return NULL;
        }
    }
    return rows;
}
#endif

// One call of either entry point: the stream and the call's state live in
// this frame, and the state is released here, whatever the decode ended in.
static PyObject *decode(PyObject *args, bool every_row)
{
    InputStream s;
    CallState call;
    if (!open_stream(args, &s, &call, every_row)) {
        return NULL;
    }
    PyObject *result = NULL;
    if (every_row) {
        result = read_rows(&s);
    }
    else {
        // A single row leaves whatever follows it alone.
        result = read_row_without_header(&s);
        if (result == NULL) {
            fail_with_note(&s, 0);
        }
    }
    call_state_release(&call);
    assert((PyErr_Occurred() == NULL) ^ (result == NULL));
    return result;
}

static PyObject *parse_single_row(PyObject *, PyObject *args)
{
    return decode(args, false);
}

static PyObject *parse_multiple_rows(PyObject *, PyObject *args)
{
    return decode(args, true);
}

// Each docstring opens with a text signature, which the interpreter strips
// from __doc__ and keeps as __text_signature__ for inspect.signature.
static PyMethodDef NativeCorvaneMethods[] = {
    {"parse_single_row", parse_single_row, METH_VARARGS,
     "parse_single_row($module, data, /)\n--\n\n"
     "Parse single row from Corvane data (equivalent to C++ ReadRow)"},
    {"parse_multiple_rows", parse_multiple_rows, METH_VARARGS,
     "parse_multiple_rows($module, data, /)\n--\n\n"
     "Parse multiple rows from Corvane data (equivalent to C++ ReadRows)"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef native_corvane_module = {
    PyModuleDef_HEAD_INIT,                    // m_base
    "native_corvane",                         // m_name
    "Native Corvane parser based on C++ SDK", // m_doc
    -1,                                       // m_size: global state, no sub-interpreters
    NativeCorvaneMethods,                     // m_methods
    NULL,                                     // m_slots: single-phase initialisation
    NULL,                                     // m_traverse
    NULL,                                     // m_clear
    NULL,                                     // m_free
};

#ifdef Py_GIL_DISABLED
// Without a GIL two threads can run the initialisation at once: importlib
// locks one module name, and the library imported under two names (two
// packages, or importlib.util.spec_from_file_location) calls this function
// under each.
static PyMutex tables_lock;
#endif

PyMODINIT_FUNC PyInit_native_corvane(void)
{
    // The tables are complete before the module, and so either function, exists.
#ifdef Py_GIL_DISABLED
    PyMutex_Lock(&tables_lock);
#endif
    crc8_init_table();
    crc8_init_long_runs();
#ifdef Py_GIL_DISABLED
    PyMutex_Unlock(&tables_lock);
#endif
    PyObject *module = PyModule_Create2(&native_corvane_module, PYTHON_API_VERSION);
#ifdef Py_GIL_DISABLED
    // The decoder needs no GIL. The only state outside a call is what the
    // lines above write, once, before the module exists: the checksum tables
    // (crc8_table, crc8_slice, crc8_barrett_tail), the long-run fold's
    // constants and crc8_use_clmul, the CPU's carry-less multiply as probed
    // then, with the two flags that say the tables are filled, which only
    // this function reads, under tables_lock. From then on every thread only
    // reads them, and the import that hands a thread the module orders those
    // reads after the writes. Everything else belongs to one call: the stream
    // and the call's state (its text memos, cell store and section buffer)
    // live in the entry point's frame, and no object the call builds is seen
    // by another thread before the call returns it. What the results of
    // different calls share (None, True, False, small ints, the empty str and
    // those of one character up to U+00FF) is immortal, and the input, only
    // read, is an immutable bytes object that the argument tuple keeps alive
    // for the call.
    if (module != NULL && PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return NULL;
    }
#endif
    return module;
}
