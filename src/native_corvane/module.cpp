#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <assert.h>

#include "../decoder/decoder.h"

// Converts the argument, sets up the stream over the caller's bytes, checks
// the header, sets up the call's name memo and reads the first tag. Returns
// false with an exception set, before the memo holds anything; on success the
// caller releases the memo when the decode is over.
static bool open_stream(PyObject *args, InputStream *s, NameMemo *names)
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
    s->names = NULL;

    uint32_t header = read_raw_little_endian32(s);
    if (error_pending(s)) {
        return false;
    }
    if (header != CORVANE_HEADER) {
        PyErr_Format(PyExc_ValueError, "Invalid header: expected 0x%x, got 0x%x", (unsigned int)CORVANE_HEADER,
                     (unsigned int)header);
        return false;
    }
    name_memo_init(names);
    s->names = names;
    read_tag(s);
    return true;
}

// The list of every row from the stream's first tag on.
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
            Py_DECREF(rows);
            return NULL;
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

// One call of either entry point: the stream and the name memo live in this
// frame, and the memo is released here, whatever the decode ended in.
static PyObject *decode(PyObject *args, bool every_row)
{
    InputStream s;
    NameMemo names;
    if (!open_stream(args, &s, &names)) {
        return NULL;
    }
    // A single row leaves whatever follows it alone.
    PyObject *result = every_row ? read_rows(&s) : read_row_without_header(&s);
    name_memo_release(&names);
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

PyMODINIT_FUNC PyInit_native_corvane(void)
{
    // The table is complete before the module, and so either function, exists.
    crc8_init_table();
    crc8_init_long_runs();
    return PyModule_Create2(&native_corvane_module, PYTHON_API_VERSION);
}
