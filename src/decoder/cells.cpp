#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "decoder.h"

// Frees the heap copy of a long name or string; short runs have none, and
// skip the call.
static inline void release_copy(char *block)
{
    if (block != NULL) {
        free(block);
    }
}

// ---- Short runs a word at a time ---------------------------------------------
// Words are read with memcpy, which is a plain load where the CPU allows an
// unaligned one; where the order of the bytes in a word matters they are
// assembled little-endian, whatever the host's byte order.

static inline uint64_t load_little_endian64(const unsigned char *p)
{
    return (uint64_t)p[0] | ((uint64_t)p[1] << 8) | ((uint64_t)p[2] << 16) | ((uint64_t)p[3] << 24)
        | ((uint64_t)p[4] << 32) | ((uint64_t)p[5] << 40) | ((uint64_t)p[6] << 48) | ((uint64_t)p[7] << 56);
}

static inline uint64_t load_little_endian32(const unsigned char *p)
{
    return (uint64_t)p[0] | ((uint64_t)p[1] << 8) | ((uint64_t)p[2] << 16) | ((uint64_t)p[3] << 24);
}

static inline uint64_t load64(const char *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

static inline uint32_t load32(const char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

static const uint64_t LOW_BITS = 0x0101010101010101u;
static const uint64_t HIGH_BITS = 0x8080808080808080u;

// The n bytes at p, 8 <= n, OR-ed together eight at a time, the last word
// overlapping the one before it.
static inline uint64_t or_of_words(const char *p, size_t n)
{
    uint64_t all = load64(p + n - 8);
    for (size_t i = 0; i + 8 < n; i += 8) {
        all |= load64(p + i);
    }
    return all;
}

// True when none of the n bytes at p has its top bit set.
static inline bool ascii_run(const char *p, size_t n)
{
    if (n >= 8) {
        return (or_of_words(p, n) & HIGH_BITS) == 0;
    }
    if (n >= 4) {
        return ((load32(p) | load32(p + n - 4)) & 0x80808080u) == 0;
    }
    unsigned char high = 0;
    for (size_t i = 0; i < n; i++) {
        high |= (unsigned char)p[i];
    }
    return high < 0x80;
}

// Where the first zero byte of the word is (0 to 7, in the order of the
// bytes in memory), or 8: the top bit of each zero byte's lane, found in a
// word whose lowest byte is the first; a lane above a zero may be marked
// too, never one below it.
static inline size_t first_zero_in_word(uint64_t little_endian_word)
{
    uint64_t zeros = (little_endian_word - LOW_BITS) & ~little_endian_word & HIGH_BITS;
    return zeros == 0 ? 8 : (size_t)__builtin_ctzll(zeros) / 8;
}

// The offset of the first zero byte among the n bytes at p, or n.
static inline size_t zero_byte_offset(const char *p, size_t n)
{
    if (n < 8) {
        size_t i = 0;
        while (i < n && p[i] != 0) {
            i++;
        }
        return i;
    }
    const unsigned char *u = (const unsigned char *)p;
    for (size_t i = 0; i + 8 < n; i += 8) {
        size_t at = first_zero_in_word(load_little_endian64(u + i));
        if (at < 8) {
            return i + at;
        }
    }
    // The bytes the last word shares with the one before it hold no zero.
    size_t at = first_zero_in_word(load_little_endian64(u + n - 8));
    return at < 8 ? n - 8 + at : n;
}

// Strict UTF-8 decoding of the n bytes at p, as PyUnicode_DecodeUTF8(p, n,
// NULL). A short run that is all ASCII gets the object that call builds for
// it, a compact ASCII str of n characters, without the call; one ASCII
// character gets the interpreter's shared str of it, as the call does; the
// empty text and everything else go through the call itself.
static const Py_ssize_t ASCII_SHORT_RUN = 64;

static inline PyObject *decode_utf8_run(const char *p, Py_ssize_t n)
{
    if (n == 1 && (unsigned char)p[0] < 0x80) {
        return PyUnicode_FromOrdinal((unsigned char)p[0]);
    }
    if (n > 1 && n <= ASCII_SHORT_RUN && ascii_run(p, (size_t)n)) {
        PyObject *text = PyUnicode_New(n, 127);
        if (text != NULL) {
            memcpy(PyUnicode_1BYTE_DATA(text), p, (size_t)n);
        }
        return text;
    }
    return PyUnicode_DecodeUTF8(p, n, NULL);
}

// ---- The call's memo of texts ------------------------------------------------

static inline uint64_t memo_mix(uint64_t h, uint64_t word)
{
    h = (h ^ word) * 0xBF58476D1CE4E5B9u;
    return h ^ (h >> 31);
}

// A hash of the length and every byte of the run, the same on every host:
// words are assembled little-endian. A run is read as its first and last
// eight bytes, overlapping when it is shorter than sixteen, as two
// overlapping halves when shorter than eight, or as its first, middle and
// last byte when shorter than four, so that no byte outside it is read; the
// words before the last eight of a longer run are mixed in first. Every bit
// of both words reaches the top bits, which pick the slot.
static inline uint32_t memo_hash(const char *bytes, int32_t length)
{
    const unsigned char *p = (const unsigned char *)bytes;
    size_t n = (size_t)length;
    uint64_t head = 0;
    uint64_t tail = 0;
    if (n >= 8) {
        const unsigned char *last = p + n - 8;
        head = load_little_endian64(p);
        for (const unsigned char *q = p + 8; q < last; q += 8) {
            head = memo_mix(head, load_little_endian64(q));
        }
        tail = load_little_endian64(last);
    }
    else if (n >= 4) {
        head = load_little_endian32(p);
        tail = load_little_endian32(p + n - 4);
    }
    else if (n > 0) {
        head = (uint64_t)p[0] << 16 | (uint64_t)p[n / 2] << 8 | p[n - 1];
    }
    // Each multiplication carries a bit only upwards, so each is preceded by
    // a shift that brings the high bits down.
    uint64_t h = head + n * 0x9E3779B97F4A7C15u;
    h = (h ^ (h >> 32)) * 0xBF58476D1CE4E5B9u;
    h ^= tail;
    h = (h ^ (h >> 29)) * 0x94D049BB133111EBu;
    return (uint32_t)(h >> 32);
}

// memcmp(a, b, n) == 0, without the call for the short runs that names and
// shared values mostly are: two overlapping words compare every byte.
static inline bool same_run(const char *a, const char *b, size_t n)
{
    if (n > 16) {
        return memcmp(a, b, n) == 0;
    }
    if (n >= 8) {
        return load64(a) == load64(b) && load64(a + n - 8) == load64(b + n - 8);
    }
    if (n >= 4) {
        return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    }
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// The kept text for the `length` bytes at `bytes`, as a new reference; NULL
// when none is kept, and then *slot is the free slot where one for these
// bytes goes, or -1 when there is none within MEMO_PROBES.
static inline PyObject *memo_find(const TextMemo *memo, const char *bytes, int32_t length, uint32_t hash,
                                  int32_t *slot)
{
    uint32_t mask = (uint32_t)(memo->capacity * MEMO_SLOTS_PER_ENTRY) - 1;
    uint32_t i = hash >> memo->shift;
    for (int probe = 0; probe < MEMO_PROBES; probe++) {
        uint16_t k = memo->slots[i];
        if (k == 0) {
            *slot = (int32_t)i;
            return NULL;
        }
        const MemoEntry *e = &memo->entries[k - 1];
        if (e->hash == hash && e->length == length && same_run(e->bytes, bytes, (size_t)length)) {
            Py_INCREF(e->text);
            return e->text;
        }
        i = (i + 1) & mask;
    }
    *slot = -1;
    return NULL;
}

// Moves the memo to a heap table four times as large (at most
// MEMO_MAX_ENTRIES). False when it is at its bound or the heap refuses the
// table: then the memo keeps no more texts for the rest of the call.
static bool memo_grow(TextMemo *memo)
{
    int32_t capacity = memo->capacity * 4 < memo->limit ? memo->capacity * 4 : memo->limit;
    if (capacity <= memo->capacity) {
        memo->limit = memo->count;
        return false;
    }
    uint32_t slots = (uint32_t)(capacity * MEMO_SLOTS_PER_ENTRY);
    void *heap = PyMem_Malloc((size_t)capacity * sizeof(MemoEntry) + slots * sizeof(uint16_t));
    if (heap == NULL) {
        memo->limit = memo->count;
        return false;
    }
    MemoEntry *entries = (MemoEntry *)heap;
    uint16_t *index = (uint16_t *)(entries + capacity);
    memcpy(entries, memo->entries, (size_t)memo->count * sizeof(MemoEntry));
    memset(index, 0, slots * sizeof(uint16_t));
    int shift = 32;
    for (uint32_t n = slots; n > 1; n >>= 1) {
        shift--;
    }
    for (int32_t k = 0; k < memo->count; k++) {
        uint32_t i = entries[k].hash >> shift;
        while (index[i] != 0) {
            i = (i + 1) & (slots - 1);
        }
        index[i] = (uint16_t)(k + 1);
    }
    PyMem_Free(memo->heap);
    memo->heap = heap;
    memo->entries = entries;
    memo->slots = index;
    memo->capacity = capacity;
    memo->shift = shift;
    return true;
}

// Keeps `text` for later runs of the same bytes, in the slot that memo_find
// gave, while the memo has room; the caller's reference stays its own.
static inline void memo_keep(TextMemo *memo, int32_t slot, const char *bytes, int32_t length, uint32_t hash,
                             PyObject *text)
{
    if (slot < 0 || memo->count >= memo->limit) {
        return;
    }
    if (memo->count == memo->capacity) {
        if (!memo_grow(memo)) {
            return;
        }
        PyObject *none = memo_find(memo, bytes, length, hash, &slot);
        assert(none == NULL);
        (void)none;
        if (slot < 0) {
            return;
        }
    }
    MemoEntry *e = &memo->entries[memo->count++];
    e->bytes = bytes;
    e->text = text;
    e->hash = hash;
    e->length = length;
    Py_INCREF(text);
    memo->slots[slot] = (uint16_t)memo->count;
}

static void text_memo_release(TextMemo *memo)
{
    for (int32_t k = 0; k < memo->count; k++) {
        Py_DECREF(memo->entries[k].text);
    }
    PyMem_Free(memo->heap);
}

void call_memo_release(CallMemo *memo)
{
    text_memo_release(&memo->names);
    text_memo_release(&memo->values);
}

// ---- Value readers ---------------------------------------------------------
// Called with last_tag TAG_CELL_VALUE and pos just past it. They fold the type
// code and the payload into *crc and, on success, stand past the tag that
// follows the value. The value prefix and the type code are read without a
// test, so a shortage there is carried forward to the next tested read.

static inline PyObject *read_integer_value(InputStream *s, uint8_t *crc, int type)
{
    uint64_t v = read_raw_little_endian64(s);
    if (error_pending(s)) {
        return NULL;
    }
    *crc = crc8_int64(crc8_byte(*crc, (uint8_t)type), v);
    read_tag(s);
    return PyLong_FromLongLong(as_signed64(v));
}

// True while the gate's lookups are paused, counting the text passed over.
static inline bool gate_paused(LookupGate *gate)
{
    if (gate->paused > 0) {
        gate->paused--;
        return true;
    }
    return false;
}

// Counts a lookup, found or not, and closes the window when it is full.
static inline void gate_count(LookupGate *gate, bool found)
{
    gate->found += found ? 1 : 0;
    if (++gate->looked == GATE_WINDOW) {
        if (gate->found < GATE_WINDOW_FOUND) {
            gate->paused = gate->pause;
            gate->pause = gate->pause < GATE_MAX_PAUSE ? gate->pause * 2 : GATE_MAX_PAUSE;
        }
        else {
            gate->pause = GATE_FIRST_PAUSE;
        }
        gate->looked = 0;
        gate->found = 0;
    }
}

// The text of a short string value: the str that the call's memo holds for
// the same bytes, or a new one, which the memo then keeps as well. Only bytes
// that decoded are ever kept, so a value found is valid UTF-8.
static inline PyObject *shared_value_text(CallMemo *memo, const char *run, int32_t length)
{
    if (gate_paused(&memo->values_gate)) {
        return decode_utf8_run(run, length);
    }
    uint32_t hash = memo_hash(run, length);
    int32_t slot = -1;
    PyObject *text = memo_find(&memo->values, run, length, hash, &slot);
    gate_count(&memo->values_gate, text != NULL);
    if (text == NULL) {
        text = decode_utf8_run(run, length);
        if (text != NULL) {
            memo_keep(&memo->values, slot, run, length, hash, text);
        }
    }
    return text;
}

// The text is decoded from the run in the input buffer (or, for long runs,
// from the heap copy): PyUnicode_DecodeUTF8 on exactly `length` bytes, strict,
// which is what PyUnicode_FromStringAndSize does with a non-NULL pointer.
// Values of one byte or none decode to the interpreter's own shared strs.
static inline PyObject *read_string_value(InputStream *s, uint8_t *crc, int type)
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
    PyObject *text = length > 1 && length <= VALUE_SHARE_MAX ? shared_value_text(s->memo, run, length)
                                                             : decode_utf8_run(run, length);
    release_copy(block);
    if (text == NULL) {
        s->error_pos = at;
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
static inline int read_value_type(InputStream *s)
{
    (void)read_raw_little_endian32(s);
    return (int)read_raw_byte(s);
}

static PyObject *read_primary_key_value(InputStream *s, uint8_t *crc)
{
    int type = read_value_type(s);
    switch (type) {
    case VALUE_TYPE_INTEGER:
        return read_integer_value(s, crc, type);
    case VALUE_TYPE_STRING:
        return read_string_value(s, crc, type);
    case VALUE_TYPE_BINARY:
        return read_binary_value(s, crc, type, "read_primary_key_value");
    default:
        PyErr_Format(PyExc_ValueError, "Unsupported primary key type: %d", type);
        s->error_pos = s->pos - 1;
        return NULL;
    }
}

static PyObject *read_column_value(InputStream *s, uint8_t *crc)
{
    int type = read_value_type(s);
    switch (type) {
    case VALUE_TYPE_INTEGER:
        return read_integer_value(s, crc, type);
    case VALUE_TYPE_DOUBLE: {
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
    case VALUE_TYPE_BOOLEAN: {
        // At the end of the buffer the byte reads as 0 and the EOF stays pending.
        int8_t b = read_raw_byte(s);
        *crc = crc8_byte(crc8_byte(*crc, (uint8_t)type), b != 0 ? 1 : 0);
        read_tag(s);
        // PyBool_FromLong(b), without the call.
        PyObject *flag = b != 0 ? Py_True : Py_False;
        Py_INCREF(flag);
        return flag;
    }
    case VALUE_TYPE_STRING:
        return read_string_value(s, crc, type);
    case VALUE_TYPE_BINARY:
        return read_binary_value(s, crc, type, "read_column_value");
    default:
        PyErr_Format(PyExc_ValueError, "Unsupported column type: %d", type);
        s->error_pos = s->pos - 1;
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
        PyErr_Format(PyExc_ValueError, "Expect TAG_CELL_NAME but it was %d", (int)s->last_tag);
        s->error_pos = tag_offset(s);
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

// The name text ends at the first zero byte of the name: the bytes that
// PyUnicode_FromString would take from a zero-terminated copy, decoded with
// the same strict UTF-8 decoder.
//
// Kept out of line: it runs for the first cell of each name only, and the
// cell readers stay small enough to be inlined into the row reader.
__attribute__((noinline)) static PyObject *build_name_text(const CellName *name)
{
    Py_ssize_t n = 0;
    if (name->length <= ASCII_SHORT_RUN) {
        n = (Py_ssize_t)zero_byte_offset(name->bytes, (size_t)name->length);
    }
    else {
        const void *zero = memchr(name->bytes, 0, (size_t)name->length);
        n = zero != NULL ? (const char *)zero - name->bytes : (Py_ssize_t)name->length;
    }
    return decode_utf8_run(name->bytes, n);
}

// The name's text: the str that the call's memo holds for the same name
// bytes, or a new one, which the memo then keeps as well while it has room;
// once it is full, the gate pauses the lookups while they find too few.
// Names of one byte or none decode to the interpreter's own shared strs, and
// long names from a heap copy are never kept: both skip the memo.
static inline PyObject *shared_name_text(CallMemo *memo, const CellName *name)
{
    assert(memo != NULL);
    if (name->length == 1 && (unsigned char)name->bytes[0] - 1u < 0x7Fu) {
        return PyUnicode_FromOrdinal((unsigned char)name->bytes[0]);
    }
    if (name->block != NULL || name->length <= 1) {
        return build_name_text(name);
    }
    bool full = memo->names.count >= memo->names.limit;
    if (full && gate_paused(&memo->names_gate)) {
        return build_name_text(name);
    }
    uint32_t hash = memo_hash(name->bytes, name->length);
    int32_t slot = -1;
    PyObject *text = memo_find(&memo->names, name->bytes, name->length, hash, &slot);
    if (full) {
        gate_count(&memo->names_gate, text != NULL);
    }
    if (text == NULL) {
        text = build_name_text(name);
        if (text != NULL) {
            memo_keep(&memo->names, slot, name->bytes, name->length, hash, text);
        }
    }
    return text;
}

// Checks TAG_CELL_CHECKSUM and the stored byte, then builds the cell tuple.
// Takes over the name's heap copy, if any, and the references to value and
// int64 (either may be NULL) and gives them up on every path. The name text
// is built only once the checksum has matched.
static inline PyObject *finish_cell(InputStream *s, CellName *name, PyObject *value, PyObject *int64, uint8_t crc,
                                    uint8_t *checksum)
{
    PyObject *name_text = NULL;
    PyObject *cell = NULL;
    uint8_t stored = 0;
    uint64_t at = s->pos;

    if (s->last_tag != TAG_CELL_CHECKSUM) {
        PyErr_Format(PyExc_ValueError, "Expect TAG_CELL_CHECKSUM but it was %d", (int)s->last_tag);
        s->error_pos = tag_offset(s);
        goto done;
    }
    // A missing checksum byte reads as 0 with the EOF pending: it fails as a
    // mismatch unless the computed checksum is 0, and then with the EOF.
    stored = (uint8_t)read_raw_byte(s);
    if (stored != crc) {
        PyErr_SetString(PyExc_ValueError, "Cell checksum mismatch");
        s->error_pos = at;
        goto done;
    }
    if (error_pending(s)) {
        goto done;
    }
    read_tag(s);

    name_text = shared_name_text(s->memo, name);
    release_copy(name->block);
    name->block = NULL;
    if (name_text == NULL) {
        s->error_pos = name->offset;
        goto done;
    }
    if (value == NULL) {
        Py_INCREF(Py_None);
        value = Py_None;
    }
    // The tuple takes over the three references, as PyTuple_Pack followed by
    // releasing them would leave it.
    cell = PyTuple_New(int64 != NULL ? 3 : 2);
    if (cell == NULL) {
        goto done;
    }
    // A cell holds only objects that the cyclic collector does not track
    // (str, int, float, bool, None, bytearray), so the collector would untrack
    // it at its first pass; it starts where that pass would leave it.
    PyObject_GC_UnTrack(cell);
    PyTuple_SET_ITEM(cell, 0, name_text);
    PyTuple_SET_ITEM(cell, 1, value);
    if (int64 != NULL) {
        PyTuple_SET_ITEM(cell, 2, int64);
    }
    *checksum = crc;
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
        PyErr_Format(PyExc_ValueError, "Expect TAG_CELL_VALUE but it was %d", (int)s->last_tag);
        s->error_pos = tag_offset(s);
        return NULL;
    }
    PyObject *value = read_primary_key_value(s, &crc);
    if (value == NULL) {
        release_copy(name.block);
        return NULL;
    }
    return finish_cell(s, &name, value, NULL, crc, checksum);
}

PyObject *read_column(InputStream *s, uint8_t *checksum)
{
    uint8_t crc = 0;
    PyObject *value = NULL;
    PyObject *int64 = NULL;
    CellName name;
    if (!read_cell_name(s, &crc, &name)) {
        return NULL;
    }
    if (s->last_tag == TAG_CELL_VALUE) {
        value = read_column_value(s, &crc);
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
        int64 = PyLong_FromLongLong(as_signed64(v));
        if (int64 == NULL) {
            release_copy(name.block);
            Py_XDECREF(value);
            return NULL;
        }
        read_tag(s);
    }
    return finish_cell(s, &name, value, int64, crc, checksum);
}
