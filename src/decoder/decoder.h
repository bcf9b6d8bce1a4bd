// Private header of the Corvane row decoder.
//
// Conventions:
// - Ownership: the input buffer is borrowed from the caller's bytes object and
//   only read. Every PyObject* a reader returns is a new reference owned by the
//   caller. Heap copies of names and strings belong to the reader that made
//   them and are freed before it returns.
// - Errors: a reader that fails sets a Python exception and returns 0, false
//   or NULL. The primitive readers never look at the pending exception; the
//   cell and row readers test it only at fixed points and may read on with a
//   failure result in between, so the message that stands is the last one set
//   before the decoder gave up. The test is error_pending(), which reads the
//   stream's own record of an exception having been set (see InputStream)
//   instead of asking the interpreter. Every site that sets an exception does
//   it with stream_fail, and every site that meets one the interpreter set
//   records it with stream_failed_at, so none forgets the position.
// - Byte order: every multi-byte number is little-endian and assembled byte by
//   byte (words.h), whatever the host's byte order and alignment rules.
// - The checksum folds live in crc8.h, the value types' facts in values.h,
//   and the call's state (its shared texts and cells) in call.h.
#ifndef NATIVE_CORVANE_DECODER_H
#define NATIVE_CORVANE_DECODER_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crc8.h"
#include "words.h"

static const uint32_t CORVANE_HEADER = 0x75;

static const int TAG_ROW_PK = 1;
static const int TAG_ROW_DATA = 2;
static const int TAG_CELL = 3;
static const int TAG_CELL_NAME = 4;
static const int TAG_CELL_VALUE = 5;
static const int TAG_CELL_FLAG = 6;
static const int TAG_CELL_INT64 = 7;
static const int TAG_ROW_FLAG = 8;
static const int TAG_ROW_CHECKSUM = 9;
static const int TAG_CELL_CHECKSUM = 10;

struct CallState;

// The cursor over one call's input. `last_tag` is the last byte read_tag
// took, widened with its sign; it stays put when no byte is left.
//
// `error_set` becomes 1 whenever a reader records a failure and never goes
// back to 0. A decode starts with no exception pending, nothing in it clears
// one, and every failure it does not record (an object that cannot be built)
// ends the decode at once, so at each test point error_set is 1 exactly when
// PyErr_Occurred() would say an exception is pending.
//
// `error_pos` is where the element whose failure was set last begins, for the
// note that the entry point adds to a ValueError on its way out; stream_fail
// and stream_failed_at set it with error_set. `tag_missing` becomes 1 when
// read_tag finds no byte left: last_tag is then stale, and so is every later
// tag.
// `call` holds what the call shares and keeps from row to row (call.h).
struct InputStream {
    const unsigned char *data;
    uint64_t size;
    uint64_t pos;
    int32_t last_tag;
    int32_t error_set;
    int32_t tag_missing;
    uint64_t error_pos;
    CallState *call;
};

// The pending-exception test of the cell and row readers.
static inline bool error_pending(const InputStream *s)
{
    assert((s->error_set != 0) == (PyErr_Occurred() != NULL));
    return s->error_set != 0;
}

// Where the tag in last_tag stands: the byte read_tag took, or the end of the
// buffer when there was none.
static inline uint64_t tag_offset(const InputStream *s)
{
    return s->tag_missing ? s->size : s->pos - 1;
}

// Records a failure whose exception is set: error_set, and for the note the
// offset `at` where the failing element begins.
static inline void stream_failed_at(InputStream *s, uint64_t at)
{
    s->error_set = 1;
    s->error_pos = at;
}

// The one way a reader fails: sets `type` with the message that `format` and
// its arguments make (as PyErr_Format would make it, for the %d, %x and %s
// the messages use) and records the failure at `at`. Out of line, as every
// failure path is cold.
__attribute__((cold, noinline, format(printf, 4, 5))) static inline void
stream_fail(InputStream *s, uint64_t at, PyObject *type, const char *format, ...)
{
    char message[128];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    PyErr_SetString(type, message);
    stream_failed_at(s, at);
}

// ---- Primitive readers -----------------------------------------------------
// A primitive that fails sets an exception, returns its failure value and
// leaves `pos` and `last_tag` as they were. None of them consults the pending
// exception.

static inline void read_tag(InputStream *s)
{
    if (s->pos < s->size) {
        s->last_tag = (int32_t)(signed char)s->data[s->pos];
        s->pos++;
    }
    else {
        s->tag_missing = 1;
    }
}

static inline int8_t read_raw_byte(InputStream *s)
{
    if (s->pos >= s->size) {
        stream_fail(s, s->pos, PyExc_ValueError, "Read raw byte encountered EOF.");
        return 0;
    }
    return (int8_t)(signed char)s->data[s->pos++];
}

static inline uint32_t read_raw_little_endian32(InputStream *s)
{
    if (s->size - s->pos < 4) {
        stream_fail(s, s->pos, PyExc_ValueError, "Unexpected end of buffer In read_raw_little_endian32");
        return 0;
    }
    const unsigned char *p = s->data + s->pos;
    s->pos += 4;
    return load_little_endian32(p);
}

static inline uint64_t read_raw_little_endian64(InputStream *s)
{
    if (s->size - s->pos < 8) {
        stream_fail(s, s->pos, PyExc_ValueError, "Unexpected end of buffer in read_raw_little_endian64");
        return 0;
    }
    const unsigned char *p = s->data + s->pos;
    s->pos += 8;
    return load_little_endian64(p);
}

// True when `length` bytes are available at `pos`; never moves `pos`. Every
// length is the 4 bytes just before `pos`, and a failure points at them.
static inline bool require_bytes(InputStream *s, int32_t length, const char *operation)
{
    assert(s->pos >= 4);
    if (length < 0) {
        stream_fail(s, s->pos - 4, PyExc_ValueError, "Negative size in %s", operation);
        return false;
    }
    if (s->size - s->pos < (uint64_t)length) {
        stream_fail(s, s->pos - 4, PyExc_ValueError, "Unexpected end of buffer in %s", operation);
        return false;
    }
    return true;
}

// The operation that the messages of a name's or a string's shortage name.
static const char READ_UTF_STRING[] = "read_utf_string";

// Copies `length` bytes at `pos` into a new zero-terminated heap block that
// the caller frees; NULL with an exception set on failure. Zero bytes inside
// the run are copied as they are.
static inline char *read_utf_string(InputStream *s, int32_t length)
{
    if (!require_bytes(s, length, READ_UTF_STRING)) {
        return NULL;
    }
    // Computed in size_t: the largest length plus its terminator is 2^31.
    size_t n = (size_t)length;
    char *block = (char *)malloc(n + 1);
    if (block == NULL) {
        stream_fail(s, s->pos, PyExc_MemoryError, "Failed to allocate memory");
        return NULL;
    }
    memcpy(block, s->data + s->pos, n);
    block[n] = '\0';
    s->pos += n;
    return block;
}

// Names and strings up to this length are decoded in place from the input
// buffer. Longer runs still get the heap copy of read_utf_string, so that a
// length the heap cannot serve fails with "Failed to allocate memory" as it
// always did.
static const int32_t UTF_IN_PLACE_LIMIT = 65536;

// The `length` bytes at `pos` of a name or a string, and `pos` moved past
// them: in the input buffer for short runs, else in a heap copy that *block
// receives and the caller frees. NULL with an exception set on failure,
// exactly as read_utf_string fails.
static inline const char *read_utf_run(InputStream *s, int32_t length, char **block)
{
    *block = NULL;
    if (length > UTF_IN_PLACE_LIMIT) {
        *block = read_utf_string(s, length);
        return *block;
    }
    if (!require_bytes(s, length, READ_UTF_STRING)) {
        return NULL;
    }
    const char *run = (const char *)s->data + s->pos;
    s->pos += (uint64_t)length;
    return run;
}

// The 64-bit pattern as a signed integer, without relying on signed overflow.
static inline long long as_signed64(uint64_t v)
{
    int64_t r;
    memcpy(&r, &v, sizeof r);
    return (long long)r;
}

static inline int32_t as_signed32(uint32_t v)
{
    int32_t r;
    memcpy(&r, &v, sizeof r);
    return r;
}

// ---- Cell and row readers --------------------------------------------------

// Reads the row's two sections into the row tuple, the list of each as soon
// as it exists: the primary-key cells when last_tag is TAG_ROW_PK, else an
// empty list, then the data cells when it is TAG_ROW_DATA, else an empty
// list. A section's cells are read while last_tag is TAG_CELL. Returns the
// checksum that every cell checksum folds into, from 0, or -1 with an
// exception set when a cell, the room for it or a list fails; the row then
// holds what was read so far.
int32_t read_row_sections(InputStream *s, PyObject *row);

// Read one row whose first tag is in last_tag. On success the stream stands
// past the tag that follows the row checksum byte, if a byte was left.
PyObject *read_row_without_header(InputStream *s);

// The cells of a section beyond those the section reader holds on the stack:
// a heap buffer of `capacity` cells that the call keeps from section to
// section, grown by the section reader and freed with the call's state. It holds
// no references of its own: the cells in it belong to the reader until it
// moves them to the list.
struct SectionBuffer {
    PyObject **cells;
    Py_ssize_t capacity;
};

static inline void section_buffer_init(SectionBuffer *buffer)
{
    buffer->cells = NULL;
    buffer->capacity = 0;
}

void section_buffer_release(SectionBuffer *buffer);

// Whether a list can take over a PyMem_Malloc block of its items
// (list_take_items): CPython's lists with the GIL. PyPy's lists are not of
// that record, nor are free-threaded CPython's item blocks.
#if !defined(PYPY_VERSION) && !defined(Py_GIL_DISABLED)
#define NATIVE_CORVANE_LISTS_TAKE_ITEMS 1
#else
#define NATIVE_CORVANE_LISTS_TAKE_ITEMS 0
#endif

#if NATIVE_CORVANE_LISTS_TAKE_ITEMS
// Hands the empty `list` the block `items` (from PyMem_Malloc, room for
// `allocated`) holding its first n items, whose references it takes over;
// the list frees the block as it frees any of its own.
static inline void list_take_items(PyObject *list, PyObject **items, Py_ssize_t n, Py_ssize_t allocated)
{
    PyListObject *record = (PyListObject *)list;
    assert(Py_SIZE(record) == 0 && record->ob_item == NULL && n <= allocated);
    record->ob_item = items;
    record->allocated = allocated;
    Py_SET_SIZE(record, n);
}
#endif

#endif
