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
//   instead of asking the interpreter.
// - Byte order: every multi-byte number is little-endian and assembled byte by
//   byte (words.h), whatever the host's byte order and alignment rules.
// - The checksum folds live in crc8.h, the call's shared texts in memo.h.
#ifndef NATIVE_CORVANE_DECODER_H
#define NATIVE_CORVANE_DECODER_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <cstdint>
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

static const int VALUE_TYPE_INTEGER = 0;
static const int VALUE_TYPE_DOUBLE = 1;
static const int VALUE_TYPE_BOOLEAN = 2;
static const int VALUE_TYPE_STRING = 3;
static const int VALUE_TYPE_BINARY = 7;

struct CallMemo;

// The cursor over one call's input. `last_tag` is the last byte read_tag
// took, widened with its sign; it stays put when no byte is left.
//
// `error_set` becomes 1 whenever a primitive sets an exception and never goes
// back to 0. A decode starts with no exception pending, nothing in it clears
// one, and every other failure (an object that cannot be built) ends the
// decode at once, so at each test point error_set is 1 exactly when
// PyErr_Occurred() would say an exception is pending.
//
// `error_pos` is where the element whose failure was set last begins, for the
// note that the entry point adds to a ValueError on its way out; every site
// that sets a ValueError records it. `tag_missing` becomes 1 when read_tag
// finds no byte left: last_tag is then stale, and so is every later tag.
// `memo` holds the texts the call shares (see CallMemo).
struct InputStream {
    const unsigned char *data;
    uint64_t size;
    uint64_t pos;
    int32_t last_tag;
    int32_t error_set;
    int32_t tag_missing;
    uint64_t error_pos;
    CallMemo *memo;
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
        PyErr_SetString(PyExc_ValueError, "Read raw byte encountered EOF.");
        s->error_set = 1;
        s->error_pos = s->pos;
        return 0;
    }
    return (int8_t)(signed char)s->data[s->pos++];
}

static inline uint32_t read_raw_little_endian32(InputStream *s)
{
    if (s->size - s->pos < 4) {
        PyErr_SetString(PyExc_ValueError, "Unexpected end of buffer In read_raw_little_endian32");
        s->error_set = 1;
        s->error_pos = s->pos;
        return 0;
    }
    const unsigned char *p = s->data + s->pos;
    s->pos += 4;
    return load_little_endian32(p);
}

static inline uint64_t read_raw_little_endian64(InputStream *s)
{
    if (s->size - s->pos < 8) {
        PyErr_SetString(PyExc_ValueError, "Unexpected end of buffer in read_raw_little_endian64");
        s->error_set = 1;
        s->error_pos = s->pos;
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
        PyErr_Format(PyExc_ValueError, "Negative size in %s", operation);
        s->error_set = 1;
        s->error_pos = s->pos - 4;
        return false;
    }
    if (s->size - s->pos < (uint64_t)length) {
        PyErr_Format(PyExc_ValueError, "Unexpected end of buffer in %s", operation);
        s->error_set = 1;
        s->error_pos = s->pos - 4;
        return false;
    }
    return true;
}

// Copies `length` bytes at `pos` into a new zero-terminated heap block that
// the caller frees; NULL with an exception set on failure. Zero bytes inside
// the run are copied as they are.
static inline char *read_utf_string(InputStream *s, int32_t length)
{
    if (!require_bytes(s, length, "read_utf_string")) {
        return NULL;
    }
    // Computed in size_t: the largest length plus its terminator is 2^31.
    size_t n = (size_t)length;
    char *block = (char *)malloc(n + 1);
    if (block == NULL) {
        PyErr_SetString(PyExc_MemoryError, "Failed to allocate memory");
        s->error_set = 1;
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
    if (!require_bytes(s, length, "read_utf_string")) {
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

// Read one primary-key or data cell; the stream stands just past TAG_CELL.
// On success the stream stands past the tag that follows the cell, *checksum
// holds the cell checksum and a new (name, value[, int64]) tuple is returned.
PyObject *read_primary_key_column(InputStream *s, uint8_t *checksum);
PyObject *read_column(InputStream *s, uint8_t *checksum);

// Read one row whose first tag is in last_tag. On success the stream stands
// past the tag that follows the row checksum byte, if a byte was left.
PyObject *read_row_without_header(InputStream *s);

#endif
