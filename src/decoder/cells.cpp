#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "call.h"
#include "values.h"

// ---- Values ------------------------------------------------------------------
// Each type's object is built by one builder, for the cells of the one pass and the
// checked readers alike; value_object picks it by the type code. *shared
// becomes true for a value that is likely an object the call or the
// interpreter shares (see build_cell), as its type's row tells.

__attribute__((always_inline)) static inline PyObject *integer_object(uint64_t v, bool *shared)
{
    *shared = value_may_share(value_type_of<VALUE_TYPE_INTEGER>, v, 0);
    return PyLong_FromLongLong(as_signed64(v));
}

__attribute__((always_inline)) static inline PyObject *double_object(uint64_t bits, bool *shared)
{
    *shared = value_may_share(value_type_of<VALUE_TYPE_DOUBLE>, bits, 0);
    double d;
    memcpy(&d, &bits, sizeof d);
    return PyFloat_FromDouble(d);
}

// PyBool_FromLong(b), without the call.
__attribute__((always_inline)) static inline PyObject *boolean_object(bool b, bool *shared)
{
    PyObject *flag = b ? Py_True : Py_False;
    Py_INCREF(flag);
    *shared = value_may_share(value_type_of<VALUE_TYPE_BOOLEAN>, b, 0);
    return flag;
}

// The text is decoded from the run in the input buffer (or, for long runs,
// from the heap copy): PyUnicode_DecodeUTF8 on exactly `length` bytes, strict,
// which is what PyUnicode_FromStringAndSize does with a non-NULL pointer.
// Values of one byte or none decode to the interpreter's own shared strs;
// short ones are shared through the call's memo, and *shared becomes true
// for those and for a text the memo held already (see memo_text). A text
// that does not decode is recorded at `at`, where its bytes begin. Always
// inlined, as the strings of the one pass are many.
__attribute__((always_inline)) static inline PyObject *string_object(InputStream *s, const char *run, int32_t length,
                                                                     uint64_t at, bool *shared)
{
    PyObject *text;
    *shared = false;
    if (length > 1 && value_may_share(value_type_of<VALUE_TYPE_STRING>, 0, length)) {
        text = memo_value_text(&s->call->values, run, length, shared);
    }
    else {
        text = decode_utf8_run(run, length);
        *shared = length <= 1;
    }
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

// The bytearray of the `length` bytes at `payload`, which are folded into
// *crc in the same pass as they are copied: a bytearray built from a bytes
// object of the same run would hold the same bytes, size and allocation.
// *crc is left as it was when the bytearray cannot be had.
static inline PyObject *binary_object(const unsigned char *payload, int32_t length, uint8_t *crc, bool *shared)
{
    *shared = value_may_share(value_type_of<VALUE_TYPE_BINARY>, 0, length);
    PyObject *array = new_bytearray(length);
    if (array != NULL) {
        *crc = crc8_bytes_copy(*crc, payload, (size_t)length, (unsigned char *)PyByteArray_AS_STRING(array));
    }
    return array;
}

// A value's payload as its reader took it: a fixed-width one in `number`,
// or a run of `length` bytes at `run`. Only the fields of the payload's kind
// are set.
struct ValuePayload {
    uint64_t number;          // an integer's or a double's bits; a flag's 0 or 1
    const unsigned char *run; // in the buffer, or the heap copy of a long string
    int32_t length;
};

// Whether a cell's int64 lets it be shared: as an integer value does.
__attribute__((always_inline)) static inline bool int64_may_share(uint64_t v)
{
    return value_may_share(value_type_of<VALUE_TYPE_INTEGER>, v, 0);
}

// The new object of a value of type `type`, accepted by its reader, from its
// payload `v`. A run begins at `origin` in the buffer, or at v->run when
// `origin` is NULL. A binary value's bytes are folded into *crc as they are
// copied. NULL with the exception that building it set, or for a cell of no
// value (type -1).
__attribute__((always_inline)) static inline PyObject *value_object(InputStream *s, int type, const ValuePayload *v,
                                                                    const unsigned char *origin, uint8_t *crc,
                                                                    bool *shared)
{
    switch (type) {
    case VALUE_TYPE_INTEGER:
        return integer_object(v->number, shared);
    case VALUE_TYPE_DOUBLE:
        return double_object(v->number, shared);
    case VALUE_TYPE_BOOLEAN:
        return boolean_object(v->number != 0, shared);
    case VALUE_TYPE_STRING:
        return string_object(s, (const char *)v->run, v->length,
                             (uint64_t)((origin != NULL ? origin : v->run) - s->data), shared);
    case VALUE_TYPE_BINARY:
        return binary_object(v->run, v->length, crc, shared);
    default:
        // A cell of no value (type -1): the readers accept no other
        // code.
        return NULL;
    }
}

// Frees the heap copy of a long name or string; short runs have none, and
// skip the call.
static inline void release_copy(char *block)
{
    if (block != NULL) {
        free(block);
    }
}

// The checked read of a value, called with last_tag TAG_CELL_VALUE and pos
// just past it: folds the type code and the payload into *crc and, on
// success, stands past the tag that follows the value. The value prefix and
// the type code are read without a test, so a shortage there is carried
// forward to the next tested read; so is a missing one-byte payload, which
// reads as 0 with its EOF pending, for the cell's checksum to report. A
// string's run is decoded once the tag after it is read, a binary value's
// bytes are copied before pos moves past them.
static inline PyObject *read_value(InputStream *s, bool primary_key, uint8_t *crc, bool *shared)
{
    (void)read_raw_little_endian32(s);
    int type = (int)read_raw_byte(s);
    if (!value_type_accepted(type, primary_key)) {
        stream_fail(s, s->pos - 1, PyExc_ValueError,
                    primary_key ? "Unsupported primary key type: %d" : "Unsupported column type: %d", type);
        return NULL;
    }
    const ValueType t = value_type(type);
    *crc = crc8_byte(*crc, (uint8_t)type);
    ValuePayload v = {0, NULL, 0};
    char *block = NULL;
    uint64_t at = s->pos;
    if (t.width == 8) {
        v.number = read_raw_little_endian64(s);
        if (error_pending(s)) {
            return NULL;
        }
        *crc = crc8_int64(*crc, v.number);
        read_tag(s);
    }
    else if (t.width == 1) {
        v.number = read_raw_byte(s) != 0 ? 1 : 0;
        *crc = crc8_byte(*crc, (uint8_t)v.number);
        read_tag(s);
    }
    else {
        uint32_t raw_length = read_raw_little_endian32(s);
        if (error_pending(s)) {
            return NULL;
        }
        v.length = as_signed32(raw_length);
        at = s->pos;
        if (t.text) {
            v.run = (const unsigned char *)read_utf_run(s, v.length, &block);
            if (v.run == NULL) {
                return NULL;
            }
            *crc = crc8_bytes(crc8_int32(*crc, raw_length), v.run, (size_t)v.length);
            read_tag(s);
        }
        else {
            if (!require_bytes(s, v.length, primary_key ? "read_primary_key_value" : "read_column_value")) {
                return NULL;
            }
            *crc = crc8_int32(*crc, raw_length);
            v.run = s->data + s->pos;
        }
    }
    PyObject *value = value_object(s, type, &v, s->data + at, crc, shared);
    release_copy(block);
    if (value != NULL && t.width == 0 && !t.text) {
        s->pos += (uint64_t)v.length;
        read_tag(s);
    }
    return value;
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
    uint8_t crc; // the checksum of the bytes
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
    name->crc = crc8_bytes(0, (const unsigned char *)name->bytes, (size_t)length);
    *crc = name->crc;
    read_tag(s);
    return true;
}

// The name's text: the str that the call's memo holds for the same name
// bytes, or a new one, which the memo then keeps as well while it has room.
// Names of one byte or none decode to the interpreter's own shared strs, and
// long names from a heap copy are never kept: both skip the memo. *shared
// becomes true for a text that is one of the interpreter's shared ones, or
// one the memo keeps.
__attribute__((always_inline)) static inline PyObject *shared_name_text(TextMemo *names, const CellName *name,
                                                                        bool *shared)
{
    if (name->length == 1 && (unsigned char)name->bytes[0] - 1u < 0x7Fu) {
        *shared = true;
        return PyUnicode_FromOrdinal((unsigned char)name->bytes[0]);
    }
    if (name->block != NULL || name->length <= 1) {
        *shared = name->length == 0;
        return build_name_text(name->bytes, name->length);
    }
    return memo_name_text(names, name->bytes, name->length, name->crc, shared);
}

// The new cell tuple of these parts, which it takes over (int64 may be
// NULL); NULL with them released when the tuple cannot be had.
__attribute__((always_inline)) static inline PyObject *new_cell(PyObject *name_text, PyObject *value, PyObject *int64)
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
// keeps; takes over the parts as new_cell does. A cell whose bytes were
// looked up (`run`, NULL for none) is kept for them too. Out of line, so that
// the cells that are never shared carry none of it.
static __attribute__((noinline)) PyObject *shared_cell(CellStore *store, PyObject *name_text, PyObject *value,
                                                       PyObject *int64, const unsigned char *run, int32_t run_length)
{
    CellSlot *slot = NULL;
    PyObject *cell = cell_store_find_parts(store, name_text, value, int64, &slot);
    if (cell != NULL) {
        // The kept cell holds these very objects: the new references go.
        Py_INCREF(cell);
        Py_DECREF(name_text);
        Py_DECREF(value);
        Py_XDECREF(int64);
        slot = NULL;
    }
    else {
        cell = new_cell(name_text, value, int64);
        if (cell == NULL) {
            return NULL;
        }
    }
    cell_store_keep(store, slot, run, run_length, cell);
    return cell;
}

// The cell tuple of these parts once the cell's checksum has matched, or the
// call's earlier cell of the very same parts. Takes over the references to
// name_text, value and int64 (value and int64 may be NULL: a cell of no
// value holds None) and gives them up on every path. `shared` tells that the
// value and int64 are likely objects the call or the interpreter shares
// (None, True, False, small ints, strs the memo held already), and
// `name_shared` the same of the name; only such cells are looked up and
// kept, never one of a float or a bytearray, nor one of a string value seen
// for the first time, which may never repeat (cell_store_should_look).
// Always inlined: a call here costs every cell more than the lookup saves.
__attribute__((always_inline)) static inline PyObject *cell_of_parts(InputStream *s, PyObject *name_text,
                                                                     bool name_shared, PyObject *value,
                                                                     PyObject *int64, bool shared, CellLookup lookup,
                                                                     uint8_t crc, uint8_t *checksum)
{
    if (value == NULL) {
        Py_INCREF(Py_None);
        value = Py_None;
    }
    PyObject *cell = NULL;
    CellStore *store = &s->call->cells;
    if (cell_store_should_look(store, shared && name_shared, &lookup)) {
        cell = shared_cell(store, name_text, value, int64, lookup.run, lookup.run_length);
    }
    else {
        cell = new_cell(name_text, value, int64);
    }
    if (cell != NULL) {
        *checksum = crc;
    }
    return cell;
}

// Builds the cell tuple of a checked cell: the name text first, then the
// tuple (cell_of_parts). Takes over the references to value and int64 and
// gives them up on every path; the name's heap copy, if any, stays the
// caller's.
static inline PyObject *build_cell(InputStream *s, const CellName *name, PyObject *value, PyObject *int64,
                                   bool shared, uint8_t crc, uint8_t *checksum)
{
    bool name_shared = false;
    PyObject *name_text = shared_name_text(&s->call->names, name, &name_shared);
    if (name_text == NULL) {
        stream_failed_at(s, name->offset);
        Py_XDECREF(value);
        Py_XDECREF(int64);
        return NULL;
    }
    CellLookup untried = {CELL_LOOKUP_UNTRIED, NULL, 0};
    return cell_of_parts(s, name_text, name_shared, value, int64, shared, untried, crc, checksum);
}

// Reads TAG_CELL_CHECKSUM and the stored checksum byte, checks it against
// crc, reads the next tag and then builds the cell (build_cell).
// Takes over the name's heap copy, if any, and the references to value and
// int64 (either may be NULL) and gives them up on every path.
static inline PyObject *read_cell_checksum(InputStream *s, CellName *name, PyObject *value, PyObject *int64,
                                           bool shared, uint8_t crc, uint8_t *checksum)
{
    uint8_t stored = 0;
    uint64_t at = s->pos;
    PyObject *cell = NULL;

    if (s->last_tag != TAG_CELL_CHECKSUM) {
        stream_fail(s, tag_offset(s), PyExc_ValueError, "Expect TAG_CELL_CHECKSUM but it was %d", (int)s->last_tag);
        goto fail;
    }
    // A missing checksum byte reads as 0 with the EOF pending: it fails as a
    // mismatch unless the computed checksum is 0, and then with the EOF.
    stored = (uint8_t)read_raw_byte(s);
    if (stored != crc) {
        stream_fail(s, at, PyExc_ValueError, "Cell checksum mismatch");
        goto fail;
    }
    if (error_pending(s)) {
        goto fail;
    }
    read_tag(s);
    cell = build_cell(s, name, value, int64, shared, crc, checksum);
    release_copy(name->block);
    name->block = NULL;
    return cell;

fail:
    release_copy(name->block);
    Py_XDECREF(value);
    Py_XDECREF(int64);
    return NULL;
}

// ---- The checked readers ----------------------------------------------------
// Every cell the one pass does not accept is read by these, field by field, each
// read tested as it comes: they find and report a cell's first fault. Out of
// line, as the cells that need them are few.

static __attribute__((noinline)) PyObject *read_primary_key_column_checked(InputStream *s, uint8_t *checksum)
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
    PyObject *value = read_value(s, true, &crc, &shared);
    if (value == NULL) {
        release_copy(name.block);
        return NULL;
    }
    return read_cell_checksum(s, &name, value, NULL, shared, crc, checksum);
}

static __attribute__((noinline)) PyObject *read_column_checked(InputStream *s, uint8_t *checksum)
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
        value = read_value(s, false, &crc, &shared);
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
        shared = shared && int64_may_share(v);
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


// A cell's checked read: the checked readers of its section.
template <bool primary_key> static inline PyObject *read_cell_checked(InputStream *s, uint8_t *checksum)
{
    return primary_key ? read_primary_key_column_checked(s, checksum) : read_column_checked(s, checksum);
}

// ---- The one pass -------------------------------------------------------------
// Most cells are well formed, their name and string value short enough to be
// read in place. Each is read in one pass, with its cursor in a local: each
// fixed-width run of fields has one bounds test, each tag is compared, each
// length bounded and the checksum folded and compared, all before any object
// is built; the pass then builds the cell from what it holds. A cell the pass
// gives up on, for any reason, is read again from its start by the checked
// readers, which report its first fault as they always did: until it
// accepts a cell, the pass changes nothing of the stream or the call. It
// builds a cell it accepts in the order the checked readers build one (the
// value, the int64, the name text, the tuple), so that a refused allocation
// or a text that does not decode fails as it would there, at the same
// offset. A cell it accepts whose bytes are those of a cell the call keeps
// is that cell, built from nothing (see CellRun). Its name is found before
// its checksum is folded, so that a name the call holds brings the checksum
// of its bytes (names.h).
//
// A binary value's bytes are folded as they are copied, so its cell's
// checksum is completed and compared when it is built, as the checked
// readers compare it: once its value and int64 are built.

// A cell with at least CELL_ROOM bytes from its name tag to the end of the
// buffer, and a name of at most CELL_ROOMY_NAME bytes, has room for every
// fixed-width field and tag of a cell after its name: only its runs' lengths
// are tested. A run leaves that room when at least CELL_TAIL_AFTER_RUN bytes
// follow it: its tag, a flag, an int64 and the checksum byte, each with the
// tag after it.
static const int32_t CELL_TAIL_AFTER_RUN = 1 + 2 + 9 + 2;
static const int32_t CELL_ROOMY_NAME = 48;
static const int32_t CELL_ROOM = 5 + CELL_ROOMY_NAME + 1 + 5 + 8 + CELL_TAIL_AFTER_RUN;
static_assert(NAME_CELL_BYTES <= CELL_ROOM && NAME_CELL_NAME_MAX <= CELL_ROOMY_NAME, "a guessed name's cell in its room");

// What the one pass made of a cell: the cell (NULL on failure) and where
// the next one's reads start, just past the tag that follows it (the cell's
// checksum byte, which its checksum matched, stands two bytes before), or
// NULL when the checked readers read it and left the stream there, with its
// checksum in `checksum`.
struct CellRead {
    PyObject *cell;
    const unsigned char *next;
    uint8_t checksum;
};

// A cell the pass does not accept, which begins at `start` (just past
// TAG_CELL): the checked readers read it from there.
template <bool primary_key>
__attribute__((noinline)) static CellRead cell_given_up(InputStream *s, const unsigned char *start)
{
    s->pos = (uint64_t)(start - s->data);
    uint8_t checksum = 0;
    PyObject *cell = read_cell_checked<primary_key>(s, &checksum);
    return CellRead{cell, NULL, checksum};
}

// What the pass found of a cell's name: its memo entry (name_find), its
// place in the order when it was the name predicted, and why it was not
// found.
struct PassedName {
    const MemoEntry *entry;
    NamePlace predicted;
    const NameMiss *miss;
};

// Builds a cell the pass accepted, its checksum compared but for a binary
// value's, from what it read: the value of type `code` (-1 for none), the
// flag byte (-1 for none), the int64 and the stored checksum byte; `crc` is
// the checksum so far, all of it but for a binary value's payload and what
// follows it.
template <int code>
__attribute__((always_inline)) static inline PyObject *
build_passed_cell(InputStream *s, CallState *call, const CellName *cell_name, const PassedName *name,
                  const ValuePayload *v, int flag, bool has_int64, uint64_t int64_bits, const unsigned char *stored,
                  CellLookup lookup, uint8_t crc)
{
    constexpr bool binary = code == VALUE_TYPE_BINARY;
    // A cell of no value has no object (its cell holds None) and leaves
    // `shared` as it is.
    bool shared = true;
    PyObject *value = NULL;
    if constexpr (code >= 0) {
        value = value_object(s, code, v, NULL, &crc, &shared);
        if (value == NULL) {
            return NULL;
        }
    }
    if (binary && flag >= 0) {
        // What follows a binary payload is folded once it is.
        crc = crc8_byte(crc, (uint8_t)flag);
    }
    PyObject *int64 = NULL;
    if (has_int64) {
        shared = shared && int64_may_share(int64_bits);
        int64 = PyLong_FromLongLong(as_signed64(int64_bits));
        if (int64 == NULL) {
            Py_XDECREF(value);
            return NULL;
        }
        if constexpr (binary) {
            crc = crc8_int64(crc, int64_bits);
        }
    }
    if (binary && *stored != crc) {
        stream_fail(s, (uint64_t)(stored - s->data), PyExc_ValueError, "Cell checksum mismatch");
        Py_XDECREF(value);
        Py_XDECREF(int64);
        return NULL;
    }
    bool name_shared = false;
    PyObject *name_object = name_text(&call->names, &call->order, name->entry, name->predicted, name->miss,
                                      cell_name->bytes, cell_name->length, cell_name->crc, &name_shared);
    if (name_object == NULL) {
        stream_failed_at(s, cell_name->offset);
        Py_XDECREF(value);
        Py_XDECREF(int64);
        return NULL;
    }
    // The reader takes the cell's checksum from its stored byte.
    uint8_t checksum = 0;
    return cell_of_parts(s, name_object, name_shared, value, int64, shared, lookup, crc, &checksum);
}

// The rest of a cell past its value (or past its name, for a data cell of
// none), from the tag there: `extras` when that tag is not the checksum's,
// so that a flag and an int64 may stand before it. Without them, whether
// the cell may be shared (`may_share`) is a constant of each instance.
template <bool primary_key, bool roomy, int code, bool extras>
__attribute__((always_inline)) static inline CellRead
pass_cell_tail(InputStream *s, CallState *call, const unsigned char *data, const unsigned char *start,
               const unsigned char *p, const unsigned char *end, bool fits, ValuePayload v, bool may_share,
               const MemoEntry *name, NamePlace predicted, const NameMiss *miss, const unsigned char *name_bytes,
               int32_t name_length, uint8_t crc, uint8_t name_sum, int tag)
{
    constexpr ValueType t = value_type_of<code>;
    constexpr bool binary = code == VALUE_TYPE_BINARY;
    int flag = -1;
    if (extras && tag == TAG_CELL_FLAG) {
        if (!fits && end - p < 2) {
            return cell_given_up<primary_key>(s, start);
        }
        flag = p[0];
        p += 1;
        tag = *p++;
    }
    bool has_int64 = false;
    uint64_t int64_bits = 0;
    if (extras && tag == TAG_CELL_INT64) {
        if (!fits && end - p < 9) {
            return cell_given_up<primary_key>(s, start);
        }
        int64_bits = load_little_endian64(p);
        has_int64 = true;
        may_share = may_share && int64_may_share(int64_bits);
        p += 8;
        tag = *p++;
    }
    // The checksum byte and the tag after the cell.
    if (tag != TAG_CELL_CHECKSUM || (!fits && end - p < 2)) {
        return cell_given_up<primary_key>(s, start);
    }
    const unsigned char *stored = p;
    CellLookup lookup = {CELL_LOOKUP_UNTRIED, NULL, 0};
    if (may_share) {
        // The very bytes of a cell the call keeps, its checksum byte among
        // them, are that cell, whose checksum they matched: the rest of
        // theirs need not be folded.
        PyObject *found = cell_store_find_bytes(&call->cells, start, (int32_t)(stored + 1 - start), name_sum, code,
                                                &lookup);
        if (found != NULL) {
            if (name != NULL || name_looked_up(miss)) {
                name_follow(&call->order, &call->names, name, predicted);
            }
            Py_INCREF(found);
            return CellRead{found, p + 2, 0};
        }
    }
    // The rest of the checksum, and its compare (a binary payload's bytes
    // are folded as they are copied, and what follows them after).
    if constexpr (code >= 0) {
        if constexpr (t.width == 8) {
            crc = crc8_int64(crc8_byte(crc, (uint8_t)code), v.number);
        }
        else if constexpr (t.width == 1) {
            crc = crc8_byte(crc8_byte(crc, (uint8_t)code), (uint8_t)v.number);
        }
        else {
            // The type code and the length stand just before the run, as
            // they were folded; a string's bytes fold with them.
            crc = crc8_bytes_behind<2 * CRC8_LONG_RUN - 1>(crc, v.run - 5, 5 + (t.text ? (size_t)v.length : 0));
        }
    }
    if constexpr (!binary) {
        if (flag >= 0) {
            crc = crc8_byte(crc, (uint8_t)flag);
        }
        if (has_int64) {
            crc = crc8_int64(crc, int64_bits);
        }
        if (*stored != crc) {
            return cell_given_up<primary_key>(s, start);
        }
    }

    // Accepted: the next cell's reads start past the tag that follows this
    // one.
    CellName cell_name = {(const char *)name_bytes, name_length, NULL, (uint64_t)(name_bytes - data), name_sum};
    PassedName passed = {name, predicted, miss};
    return CellRead{build_passed_cell<code>(s, call, &cell_name, &passed, &v, flag, has_int64, int64_bits, stored,
                                            lookup, crc),
                    p + 2, 0};
}

// The rest of a cell whose name is read, from just past the type code of its
// value of type `code` (or, for code -1, a data cell of no value, just past
// the tag after its name, which is `tag`), with `crc` the checksum of what
// is read so far.
template <bool primary_key, bool roomy, int code>
__attribute__((always_inline)) static inline CellRead
pass_cell(InputStream *s, CallState *call, const unsigned char *data, const unsigned char *start,
          const unsigned char *p, const unsigned char *end, const MemoEntry *name, NamePlace predicted,
          const NameMiss *miss, const unsigned char *name_bytes, int32_t name_length, uint8_t crc, uint8_t name_sum,
          int tag)
{
    constexpr ValueType t = value_type_of<code>;
    ValuePayload v = {0, NULL, 0};
    // Whether the cell may be one the call shares: no float, no bytearray, no
    // int beyond the small ones, no string value beyond VALUE_SHARE_MAX bytes.
    bool may_share = true;
    // Whether every fixed-width field from here to the end of the cell, and
    // the tag after it, is known to be in the buffer.
    bool fits = roomy;
    if constexpr (code >= 0) {
        if constexpr (t.width > 0) {
            if (!fits && end - p < t.width + 1) {
                return cell_given_up<primary_key>(s, start);
            }
            if constexpr (t.width == 8) {
                v.number = load_little_endian64(p);
            }
            else {
                v.number = p[0] != 0 ? 1 : 0;
            }
            may_share = value_may_share(t, v.number, 0);
            p += t.width;
        }
        else {
            if (!fits && end - p < 4) {
                return cell_given_up<primary_key>(s, start);
            }
            uint32_t raw_length = load_little_endian32(p);
            p += 4;
            // Unsigned, a negative length is beyond every limit.
            if (raw_length > (uint32_t)(t.text ? UTF_IN_PLACE_LIMIT : INT32_MAX) || (uint64_t)(end - p) <= raw_length) {
                return cell_given_up<primary_key>(s, start);
            }
            fits = (uint64_t)(end - p) - raw_length >= CELL_TAIL_AFTER_RUN;
            v.run = p;
            v.length = (int32_t)raw_length;
            may_share = value_may_share(t, 0, v.length);
            p += raw_length;
        }
        tag = *p++;
    }
    // Most data cells end at their value: their tail is read with neither a
    // flag nor an int64 to test for.
    if constexpr (!primary_key) {
        if (tag != TAG_CELL_CHECKSUM) {
            return pass_cell_tail<false, roomy, code, true>(s, call, data, start, p, end, fits, v, may_share, name,
                                                           predicted, miss, name_bytes, name_length, crc, name_sum,
                                                           tag);
        }
    }
    // And their tail is read apart for a cell that may be shared and one that
    // may not, so that neither carries the other's state.
    if (may_share) {
        return pass_cell_tail<primary_key, roomy, code, false>(s, call, data, start, p, end, fits, v, true, name,
                                                              predicted, miss, name_bytes, name_length, crc,
                                                              name_sum, tag);
    }
    return pass_cell_tail<primary_key, roomy, code, false>(s, call, data, start, p, end, fits, v, false, name,
                                                          predicted, miss, name_bytes, name_length, crc, name_sum,
                                                          tag);
}

template <bool primary_key>
__attribute__((noinline)) static CellRead read_cell_near_end(InputStream *s, CallState *call,
                                                             const unsigned char *data, const unsigned char *start,
                                                             const unsigned char *end);

// Reads the cell at `start` (just past TAG_CELL) and returns its tuple and
// where the next cell's reads start (CellRead). A primary-key cell holds a
// value, and of fewer types.
template <bool primary_key, bool roomy>
__attribute__((always_inline)) static inline CellRead read_cell(InputStream *s, CallState *call,
                                                                const unsigned char *data, const unsigned char *start,
                                                                const unsigned char *end)
{
    const unsigned char *p = start;
    NamePlace predicted = 0;
    NameMiss miss;
    // The name that the order guesses, known by the cell's first bytes: its
    // tag, its length and its bytes.
    const MemoEntry *name = roomy ? name_guessed(&call->names, &call->order, start, &predicted) : NULL;
    uint32_t length;
    if (name != NULL) {
        length = (uint32_t)name->length;
        p += 5;
    }
    else {
        // TAG_CELL_NAME and the name's length; then the name and the next tag.
        if ((!roomy && end - p < 5) || p[0] != TAG_CELL_NAME) {
            return cell_given_up<primary_key>(s, start);
        }
        length = load_little_endian32(p + 1);
        p += 5;
        // Unsigned, a negative length is beyond the limit.
        if (roomy ? length > (uint32_t)CELL_ROOMY_NAME
                  : length > (uint32_t)UTF_IN_PLACE_LIMIT || (uint64_t)(end - p) <= length) {
            if (roomy) {
                return read_cell_near_end<primary_key>(s, call, data, start, end);
            }
            return cell_given_up<primary_key>(s, start);
        }
        name = name_find<roomy>(&call->names, &call->order, start, (const char *)p, (int32_t)length, &predicted,
                                &miss);
    }
    const unsigned char *name_bytes = p;
    uint8_t crc = name_crc(name, (const char *)p, (int32_t)length);
    uint8_t name_sum = crc;
    p += length;
    int tag = *p++;
    // The rest of the cell, for a value of the type `code` in a cell of the
    // section `pk`.
#define PASS_CELL(pk, code)                                                                                   \
    pass_cell<pk, roomy, code>(s, call, data, start, p, end, name, predicted, &miss, name_bytes,                      \
                               (int32_t)length, crc, name_sum, tag)
    if (tag == TAG_CELL_VALUE) {
        // The value's prefix and type code.
        if (!roomy && end - p < 5) {
            return cell_given_up<primary_key>(s, start);
        }
        int type = p[4];
        p += 5;
        switch (type) {
        case VALUE_TYPE_INTEGER:
            return PASS_CELL(primary_key, VALUE_TYPE_INTEGER);
        case VALUE_TYPE_STRING:
            return PASS_CELL(primary_key, VALUE_TYPE_STRING);
        case VALUE_TYPE_BINARY:
            return PASS_CELL(primary_key, VALUE_TYPE_BINARY);
        default:
            break;
        }
        if constexpr (!primary_key) {
            switch (type) {
            case VALUE_TYPE_DOUBLE:
                return PASS_CELL(false, VALUE_TYPE_DOUBLE);
            case VALUE_TYPE_BOOLEAN:
                return PASS_CELL(false, VALUE_TYPE_BOOLEAN);
            default:
                break;
            }
        }
        // The codes the checked readers report.
        return cell_given_up<primary_key>(s, start);
    }
    if constexpr (primary_key) {
        return cell_given_up<primary_key>(s, start);
    }
    else {
        return PASS_CELL(false, -1);
    }
#undef PASS_CELL
}

// A cell without that room.
template <bool primary_key>
static CellRead read_cell_near_end(InputStream *s, CallState *call, const unsigned char *data,
                                   const unsigned char *start, const unsigned char *end)
{
    return read_cell<primary_key, false>(s, call, data, start, end);
}

// ---- Sections ---------------------------------------------------------------
// A section holds its first cells here, on the stack, and any further ones in
// the call's section buffer (SectionBuffer), until the section ends: its list
// is then created once with exactly their number of slots and takes them
// over, instead of growing by appends.
static const Py_ssize_t SECTION_CELLS = 64;

// A new list of the n cells, taking over their references (they are still
// the caller's if the list cannot be created).
//
// PyList_New(n) clears the slots it allocates (calloc), which the cells
// then overwrite; where lists take a block of their items, the empty list
// takes one of exactly n slots, filled at once.
static inline PyObject *list_of(PyObject **cells, Py_ssize_t n)
{
#if NATIVE_CORVANE_LISTS_TAKE_ITEMS
    if (n > 0 && (size_t)n <= (size_t)PY_SSIZE_T_MAX / sizeof(PyObject *)) {
        PyObject **items = (PyObject **)PyMem_Malloc((size_t)n * sizeof(PyObject *));
        if (items == NULL) {
            PyErr_NoMemory();
            return NULL;
        }
        PyObject *list = PyList_New(0);
        if (list == NULL) {
            PyMem_Free(items);
            return NULL;
        }
        for (Py_ssize_t i = 0; i < n; i++) {
            items[i] = cells[i];
        }
        list_take_items(list, items, n, n);
        return list;
    }
#endif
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

template <bool primary_key>
__attribute__((always_inline)) static inline PyObject *read_section(InputStream *s, uint8_t *crc)
{
    PyObject *stack[SECTION_CELLS];
    // The cells held, from `cells` to `free_slot`, with room up to
    // `room_end`.
    PyObject **cells = stack;
    PyObject **free_slot = cells;
    PyObject **room_end = cells + SECTION_CELLS;
    PyObject *list = NULL;

    // What stays the same from cell to cell, in locals.
    CallState *call = s->call;
    const unsigned char *data = s->data;
    const unsigned char *end = data + s->size;
    uint8_t sum = *crc;
    read_tag(s);
    // The cursor and the last tag, in locals from cell to cell; the stream
    // holds them again when the section ends, or a cell goes to the checked
    // readers, which leave them there.
    const unsigned char *p = data + s->pos;
    int32_t tag = s->last_tag;
    // A cell that starts at or before this has CELL_ROOM bytes (none does
    // in a shorter buffer).
    const uintptr_t roomy_last = s->size >= (uint64_t)CELL_ROOM ? (uintptr_t)(end - CELL_ROOM) : 0;
    while (tag == TAG_CELL) {
        CellRead read = (uintptr_t)p <= roomy_last ? read_cell<primary_key, true>(s, call, data, p, end)
                                                   : read_cell<primary_key, false>(s, call, data, p, end);
        PyObject *cell = read.cell;
        if (cell == NULL) {
            goto fail;
        }
        if (read.next != NULL) {
            p = read.next;
            tag = (int32_t)(signed char)p[-1];
            sum = crc8_byte(sum, p[-2]);
        }
        else {
            p = data + s->pos;
            tag = s->last_tag;
            sum = crc8_byte(sum, read.checksum);
        }
        if (free_slot == room_end) {
            Py_ssize_t held = free_slot - cells;
            PyObject **moved = section_room(&call->section, cells, held);
            if (moved == NULL) {
                Py_DECREF(cell);
                goto fail;
            }
            cells = moved;
            free_slot = moved + held;
            room_end = moved + call->section.capacity;
        }
        *free_slot++ = cell;
    }
    s->pos = (uint64_t)(p - data);
    s->last_tag = tag;
    *crc = sum;
    list = list_of(cells, free_slot - cells);
    if (list == NULL) {
        goto fail;
    }
    return list;

fail:
    for (PyObject **cell = cells; cell < free_slot; cell++) {
        Py_DECREF(*cell);
    }
    return NULL;
}

int32_t read_row_sections(InputStream *s, PyObject *row)
{
    uint8_t crc = 0;
    PyObject *pk = s->last_tag == TAG_ROW_PK ? read_section<true>(s, &crc) : PyList_New(0);
    if (pk == NULL) {
        return -1;
    }
    PyTuple_SET_ITEM(row, 0, pk);
    PyObject *data = s->last_tag == TAG_ROW_DATA ? read_section<false>(s, &crc) : PyList_New(0);
    if (data == NULL) {
        return -1;
    }
    PyTuple_SET_ITEM(row, 1, data);
    return crc;
}
