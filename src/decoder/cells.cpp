#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "decoder.h"
#include "memo.h"

// Frees the heap copy of a long name or string; short runs have none, and
// skip the call.
static inline void release_copy(char *block)
{
    if (block != NULL) {
        free(block);
    }
}

// ---- Value readers ---------------------------------------------------------
// Called with last_tag TAG_CELL_VALUE and pos just past it. They fold the type
// code and the payload into *crc and, on success, stand past the tag that
// follows the value. The value prefix and the type code are read without a
// test, so a shortage there is carried forward to the next tested read.
// *shared, false on entry, becomes true for a value that is likely an object
// the call or the interpreter shares (see read_cell_checksum).

// The ints the interpreter keeps one object each for, -5 to 256. Only a
// guess of which cells may repeat: a cell is shared by its parts' identity
// alone, never by this range.
static inline bool small_int(uint64_t v)
{
    return v + 5u <= 261u;
}

static inline PyObject *read_integer_value(InputStream *s, uint8_t *crc, int type, bool *shared)
{
    uint64_t v = read_raw_little_endian64(s);
    if (error_pending(s)) {
        return NULL;
    }
    *crc = crc8_int64(crc8_byte(*crc, (uint8_t)type), v);
    read_tag(s);
    *shared = small_int(v);
    return PyLong_FromLongLong(as_signed64(v));
}

static inline PyObject *read_double_value(InputStream *s, uint8_t *crc, int type)
{
    uint64_t bits = read_raw_little_endian64(s);
    if (error_pending(s)) {
        return NULL;
    }
    *crc = crc8_int64(crc8_byte(*crc, (uint8_t)type), bits);
    read_tag(s);
    double d;
    memcpy(&d, &bits, sizeof d);
    return PyFloat_FromDouble(d);
}

// Any byte but 0 is true and folds as 1. At the end of the buffer the byte
// reads as 0 and the EOF stays pending, for the cell's checksum to report.
static inline PyObject *read_boolean_value(InputStream *s, uint8_t *crc, int type, bool *shared)
{
    int8_t b = read_raw_byte(s);
    *crc = crc8_byte(crc8_byte(*crc, (uint8_t)type), b != 0 ? 1 : 0);
    read_tag(s);
    // PyBool_FromLong(b), without the call.
    PyObject *flag = b != 0 ? Py_True : Py_False;
    Py_INCREF(flag);
    *shared = true;
    return flag;
}

// The text is decoded from the run in the input buffer (or, for long runs,
// from the heap copy): PyUnicode_DecodeUTF8 on exactly `length` bytes, strict,
// which is what PyUnicode_FromStringAndSize does with a non-NULL pointer.
// Values of one byte or none decode to the interpreter's own shared strs;
// short ones are shared through the call's memo.
static inline PyObject *read_string_value(InputStream *s, uint8_t *crc, int type, bool *shared)
{
    uint32_t raw_length = read_raw_little_endian32(s);
    if (error_pending(s)) {
        return NULL;
    }
    int32_t length = as_signed32(raw_length);
    uint64_t at = s->pos;
    char *block = NULL;
    const char *run = read_utf_run(s, length, &block);
    if (run == NULL) {
        return NULL;
    }
    uint8_t c = crc8_int32(crc8_byte(*crc, (uint8_t)type), raw_length);
    *crc = crc8_bytes(c, (const unsigned char *)run, (size_t)length);
    read_tag(s);
    PyObject *text;
    if (length > 1 && length <= VALUE_SHARE_MAX) {
        text = memo_value_text(s->memo, run, length, shared);
    }
    else {
        text = decode_utf8_run(run, length);
        *shared = length <= 1;
    }
    release_copy(block);
    if (text == NULL) {
        stream_failed_at(s, at);
    }
    return text;
}

// A bytearray of `length` bytes, not yet filled.
//
// PyByteArray_FromStringAndSize releases the new object when its buffer
// cannot be had before it has set the object's export count, so the
// deallocation may read garbage there, print a SystemError and leave it in
// sys.last_value. An empty bytearray is complete at once; resized from empty
// it gets the same exact allocation, and a refused buffer leaves a sound
// object to release.
static inline PyObject *new_bytearray(Py_ssize_t length)
{
    PyObject *array = PyByteArray_FromStringAndSize(NULL, 0);
    if (array != NULL && length > 0 && PyByteArray_Resize(array, length) < 0) {
        Py_DECREF(array);
        return NULL;
    }
    return array;
}

// Binary values are checksummed in the input buffer and copied once, in the
// same pass, into the bytearray. A bytearray built from a bytes object of
// the same run would hold the same bytes, size and allocation.
static inline PyObject *read_binary_value(InputStream *s, uint8_t *crc, int type, const char *operation)
{
    uint32_t raw_length = read_raw_little_endian32(s);
    if (error_pending(s)) {
        return NULL;
    }
    int32_t length = as_signed32(raw_length);
    if (!require_bytes(s, length, operation)) {
        return NULL;
    }
    const unsigned char *payload = s->data + s->pos;
    PyObject *array = new_bytearray(length);
    if (array == NULL) {
        return NULL;
    }
    uint8_t c = crc8_int32(crc8_byte(*crc, (uint8_t)type), raw_length);
    *crc = crc8_bytes_copy(c, payload, (size_t)length, (unsigned char *)PyByteArray_AS_STRING(array));
    s->pos += (uint64_t)length;
    read_tag(s);
    return array;
}

// Passes over the 4-byte value prefix and returns the type code, both untested.
static inline int read_value_prefix_and_type(InputStream *s)
{
    (void)read_raw_little_endian32(s);
    return (int)read_raw_byte(s);
}

static PyObject *read_primary_key_value(InputStream *s, uint8_t *crc, bool *shared)
{
    int type = read_value_prefix_and_type(s);
    switch (type) {
    case VALUE_TYPE_INTEGER:
        return read_integer_value(s, crc, type, shared);
    case VALUE_TYPE_STRING:
        return read_string_value(s, crc, type, shared);
    case VALUE_TYPE_BINARY:
        return read_binary_value(s, crc, type, "read_primary_key_value");
    default:
        stream_fail(s, s->pos - 1, PyExc_ValueError, "Unsupported primary key type: %d", type);
        return NULL;
    }
}

static PyObject *read_column_value(InputStream *s, uint8_t *crc, bool *shared)
{
    int type = read_value_prefix_and_type(s);
    switch (type) {
    case VALUE_TYPE_INTEGER:
        return read_integer_value(s, crc, type, shared);
    case VALUE_TYPE_DOUBLE:
        return read_double_value(s, crc, type);
    case VALUE_TYPE_BOOLEAN:
        return read_boolean_value(s, crc, type, shared);
    case VALUE_TYPE_STRING:
        return read_string_value(s, crc, type, shared);
    case VALUE_TYPE_BINARY:
        return read_binary_value(s, crc, type, "read_column_value");
    default:
        stream_fail(s, s->pos - 1, PyExc_ValueError, "Unsupported column type: %d", type);
        return NULL;
    }
}

// ---- Cell readers ----------------------------------------------------------

// A cell's name as read: its bytes (in the input buffer, or in `block`, the
// heap copy of a long name), their count and the offset of the first of them
// in the buffer. The text is built from it only once the cell checksum has
// matched.
struct CellName {
    const char *bytes;
    int32_t length;
    char *block;
    uint64_t offset;
};

// Reads TAG_CELL_NAME, the name length and the name, starts the cell checksum
// with the name bytes and reads the next tag. Returns false with an exception
// set; on success the caller frees name->block.
static inline bool read_cell_name(InputStream *s, uint8_t *crc, CellName *name)
{
    read_tag(s);
    if (s->last_tag != TAG_CELL_NAME) {
        stream_fail(s, tag_offset(s), PyExc_ValueError, "Expect TAG_CELL_NAME but it was %d", (int)s->last_tag);
        return false;
    }
    int32_t length = as_signed32(read_raw_little_endian32(s));
    if (error_pending(s)) {
        return false;
    }
    name->offset = s->pos;
    name->bytes = read_utf_run(s, length, &name->block);
    if (name->bytes == NULL) {
        return false;
    }
    name->length = length;
    *crc = crc8_bytes(0, (const unsigned char *)name->bytes, (size_t)length);
    read_tag(s);
    return true;
}

// The name's text: the str that the call's memo holds for the same name
// bytes, or a new one, which the memo then keeps as well while it has room.
// Names of one byte or none decode to the interpreter's own shared strs, and
// long names from a heap copy are never kept: both skip the memo. *shared
// becomes true for a text that is one of the shared ones.
static inline PyObject *shared_name_text(CallMemo *memo, const CellName *name, bool *shared)
{
    assert(memo != NULL);
    if (name->length == 1 && (unsigned char)name->bytes[0] - 1u < 0x7Fu) {
        *shared = true;
        return PyUnicode_FromOrdinal((unsigned char)name->bytes[0]);
    }
    if (name->block != NULL || name->length <= 1) {
        *shared = name->length == 0;
        return build_name_text(name->bytes, name->length);
    }
    return memo_name_text(memo, name->bytes, name->length, shared);
}

// The new cell tuple of these parts, which it takes over (int64 may be
// NULL); NULL with them released when the tuple cannot be had.
static inline PyObject *new_cell(PyObject *name_text, PyObject *value, PyObject *int64)
{
    // The tuple takes over the three references, as PyTuple_Pack followed by
    // releasing them would leave it.
    PyObject *cell = PyTuple_New(int64 != NULL ? 3 : 2);
    if (cell == NULL) {
        Py_DECREF(name_text);
        Py_DECREF(value);
        Py_XDECREF(int64);
        return NULL;
    }
    // A cell holds only objects that the cyclic collector does not track
    // (str, int, float, bool, None, bytearray), so the collector would untrack
    // it at its first pass; it starts where that pass would leave it. A cell
    // the call shares is untracked too, as it was made here.
    PyObject_GC_UnTrack(cell);
    PyTuple_SET_ITEM(cell, 0, name_text);
    PyTuple_SET_ITEM(cell, 1, value);
    if (int64 != NULL) {
        PyTuple_SET_ITEM(cell, 2, int64);
    }
    return cell;
}

// The call's kept cell of these very parts, or a new one, which the call then
// keeps; takes over the parts as new_cell does. Out of line, so that the
// cells that are never shared carry none of it.
static __attribute__((noinline)) PyObject *shared_cell(CellStore *store, PyObject *name_text, PyObject *value,
                                                       PyObject *int64)
{
    CellSlot *slot = cell_slot(store, name_text, value, int64);
    PyObject *cell = cell_found(store, slot, name_text, value, int64);
    gate_count(&store->gate, cell != NULL);
    if (cell != NULL) {
        // The kept cell holds these very objects: the new references go.
        Py_INCREF(cell);
        Py_DECREF(name_text);
        Py_DECREF(value);
        Py_XDECREF(int64);
        return cell;
    }
    cell = new_cell(name_text, value, int64);
    if (cell != NULL) {
        cell_keep(store, slot, cell);
    }
    return cell;
}

// Reads TAG_CELL_CHECKSUM and the stored checksum byte, checks it against
// crc, reads the next tag and then builds the cell tuple, or takes the
// call's earlier cell of the very same parts.
// Takes over the name's heap copy, if any, and the references to value and
// int64 (either may be NULL) and gives them up on every path. The name text
// is built only once the checksum has matched. `shared` tells that the value
// and int64 are likely objects the call or the interpreter shares (None,
// True, False, small ints, shared strs); only such cells, of a shared name
// too, are looked up and kept, never one of a float or a bytearray.
// Always inlined: a call here costs every cell more than the lookup saves.
__attribute__((always_inline)) static inline PyObject *read_cell_checksum(InputStream *s, CellName *name,
                                                                          PyObject *value, PyObject *int64,
                                                                          bool shared, uint8_t crc,
                                                                          uint8_t *checksum)
{
    PyObject *name_text = NULL;
    PyObject *cell = NULL;
    bool name_shared = false;
    uint8_t stored = 0;
    uint64_t at = s->pos;

    if (s->last_tag != TAG_CELL_CHECKSUM) {
        stream_fail(s, tag_offset(s), PyExc_ValueError, "Expect TAG_CELL_CHECKSUM but it was %d", (int)s->last_tag);
        goto done;
    }
    // A missing checksum byte reads as 0 with the EOF pending: it fails as a
    // mismatch unless the computed checksum is 0, and then with the EOF.
    stored = (uint8_t)read_raw_byte(s);
    if (stored != crc) {
        stream_fail(s, at, PyExc_ValueError, "Cell checksum mismatch");
        goto done;
    }
    if (error_pending(s)) {
        goto done;
    }
    read_tag(s);

    name_text = shared_name_text(s->memo, name, &name_shared);
    release_copy(name->block);
    name->block = NULL;
    if (name_text == NULL) {
        stream_failed_at(s, name->offset);
        goto done;
    }
    if (value == NULL) {
        Py_INCREF(Py_None);
        value = Py_None;
    }
    if (shared && name_shared && s->memo->cells.open && !gate_paused(&s->memo->cells.gate)) {
        cell = shared_cell(&s->memo->cells, name_text, value, int64);
    }
    else {
        cell = new_cell(name_text, value, int64);
    }
    if (cell != NULL) {
        *checksum = crc;
    }
    return cell;

done:
    release_copy(name->block);
    Py_XDECREF(name_text);
    Py_XDECREF(value);
    Py_XDECREF(int64);
    return NULL;
}

PyObject *read_primary_key_column(InputStream *s, uint8_t *checksum)
{
    uint8_t crc = 0;
    CellName name;
    if (!read_cell_name(s, &crc, &name)) {
        return NULL;
    }
    if (s->last_tag != TAG_CELL_VALUE) {
        release_copy(name.block);
        stream_fail(s, tag_offset(s), PyExc_ValueError, "Expect TAG_CELL_VALUE but it was %d", (int)s->last_tag);
        return NULL;
    }
    bool shared = false;
    PyObject *value = read_primary_key_value(s, &crc, &shared);
    if (value == NULL) {
        release_copy(name.block);
        return NULL;
    }
    return read_cell_checksum(s, &name, value, NULL, shared, crc, checksum);
}

PyObject *read_column(InputStream *s, uint8_t *checksum)
{
    uint8_t crc = 0;
    PyObject *value = NULL;
    PyObject *int64 = NULL;
    // A cell of no value holds None.
    bool shared = true;
    CellName name;
    if (!read_cell_name(s, &crc, &name)) {
        return NULL;
    }
    if (s->last_tag == TAG_CELL_VALUE) {
        shared = false;
        value = read_column_value(s, &crc, &shared);
        if (value == NULL) {
            release_copy(name.block);
            return NULL;
        }
    }
    if (s->last_tag == TAG_CELL_FLAG) {
        // Untested: a missing flag byte reads as 0 and the cell then fails on
        // its checksum tag.
        crc = crc8_byte(crc, (uint8_t)read_raw_byte(s));
        read_tag(s);
    }
    if (s->last_tag == TAG_CELL_INT64) {
        uint64_t v = read_raw_little_endian64(s);
        if (error_pending(s)) {
            release_copy(name.block);
            Py_XDECREF(value);
            return NULL;
        }
        crc = crc8_int64(crc, v);
        shared = shared && small_int(v);
        int64 = PyLong_FromLongLong(as_signed64(v));
        if (int64 == NULL) {
            release_copy(name.block);
            Py_XDECREF(value);
            return NULL;
        }
        read_tag(s);
    }
    return read_cell_checksum(s, &name, value, int64, shared, crc, checksum);
}
