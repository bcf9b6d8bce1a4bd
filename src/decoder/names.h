// A cell's name as the one pass over a cell meets it: found in the call's
// memo of names before the cell's checksum is folded, so that a name the
// memo holds gives the checksum of its bytes, which its entry carries, and
// its text once the cell is accepted, while a new one is folded, built and
// kept as the memo keeps every name.
//
// The rows of a table hold their names in the same order, so each cell
// first tries the name its column (its place in the row) had in the
// previous row: that entry is confirmed by its key (its length and its
// words, and every byte of a name longer than MEMO_WORDS_MAX) exactly as a
// lookup by hash confirms one, so a name is taken, checksum and text, only
// for the very bytes it was kept for. A column whose name changes from row
// to row costs that compare, then the lookup by hash. Columns are followed
// up to NAME_COLUMNS a row; the memo's entries never move their number, so a
// column holds an entry's number, valid as long as the call.
//
// The lookup changes nothing, not even the memo's gate: a cell the pass
// gives up on is read again by the checked readers, which look its name up
// themselves. Once the cell is accepted, name_text counts the lookup in the
// gate, builds and keeps a new name as memo_name_text does, so that a name
// is shared, or not, exactly as there.
//
// Contract: name_find only reads; name_text returns a new reference or NULL
// with the exception that building the text set, and records the column's
// name.
#ifndef NATIVE_CORVANE_NAMES_H
#define NATIVE_CORVANE_NAMES_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "crc8.h"
#include "memo.h"

static const int32_t NAME_COLUMNS = 2048;

// The name each column had in the last row that reached it: the number of
// its memo entry, 0 for none. Only the first `known` columns are set, so
// that nothing needs zeroing, and at most `limit`: NAME_COLUMNS when rows
// may follow one another, 0 in a call of a single row. `column` is the next
// cell's column in the row, which the row reader moves back to 0 at each
// row.
struct NameColumns {
    int32_t known;
    int32_t limit;
    int32_t column;
    uint16_t entry[NAME_COLUMNS];
};
static_assert(MEMO_MAX_ENTRIES <= UINT16_MAX, "every entry's number in a column");

static inline void name_columns_init(NameColumns *columns, bool rows)
{
    columns->known = 0;
    columns->limit = rows ? NAME_COLUMNS : 0;
    columns->column = 0;
}

// Whether the memo's lookups of names go through its gate: once it is full.
__attribute__((always_inline)) static inline bool names_gated(const TextMemo *names)
{
    return names->count >= names->limit;
}

// Where a name not found stands: looked up, with the key (and its hash) and
// the memo's free slot for it (-1 for none) that keeping it takes, or not
// looked up (NAME_NOT_LOOKED: a name the memo never keeps, of one byte or
// none, or one whose lookup the gate passes over).
static const int32_t NAME_NOT_LOOKED = -2;

struct NameMiss {
    MemoKey key;
    int32_t slot;
};

// The memo's entry of the name of the `length` bytes at `bytes` (at most
// UTF_IN_PLACE_LIMIT, in the input buffer) for the cell in `column`, or NULL,
// and then *miss says why. Changes nothing of the memo or its gate;
// *predicted becomes true when the entry is the column's name of the last
// row.
__attribute__((always_inline)) static inline const MemoEntry *name_find(const TextMemo *names,
                                                                       const NameColumns *columns, int32_t column,
                                                                       const char *bytes, int32_t length,
                                                                       bool *predicted, NameMiss *miss)
{
    *predicted = false;
    if (length <= 1 || (names_gated(names) && names->gate.paused > 0)) {
        miss->slot = NAME_NOT_LOOKED;
        return NULL;
    }
    MemoKey key = memo_key_words(bytes, length);
    if (column < columns->known) {
        uint32_t k = columns->entry[column];
        if (k - 1u < (uint32_t)names->count && memo_holds(&names->entries[k - 1], &key, bytes)) {
            *predicted = true;
            return &names->entries[k - 1];
        }
    }
    key.hash = memo_key_hash(&key);
    int32_t slot = -1;
    const MemoEntry *entry = memo_find(names, &key, bytes, &slot);
    if (entry == NULL) {
        miss->key = key;
        miss->slot = slot;
    }
    return entry;
}

// The checksum of the name's bytes: its entry's, or folded.
__attribute__((always_inline)) static inline uint8_t name_crc(const MemoEntry *entry, const char *bytes,
                                                             int32_t length)
{
    if (entry != NULL) {
        return entry->crc;
    }
    return crc8_bytes(0, (const unsigned char *)bytes, (size_t)length);
}

// Records `entry` (NULL for none) as the name of `column`.
__attribute__((always_inline)) static inline void name_follow(NameColumns *columns, const TextMemo *names,
                                                             int32_t column, const MemoEntry *entry)
{
    uint16_t k = entry != NULL ? (uint16_t)(entry - names->entries + 1) : 0;
    if (column < columns->known) {
        columns->entry[column] = k;
    }
    else if (column == columns->known && column < columns->limit) {
        columns->entry[column] = k;
        columns->known++;
    }
}

// The name's text, once its cell is accepted, exactly as memo_name_text
// gives it (and *shared as it sets it): the text of `entry`, which name_find
// gave, or else a new one, which the memo then keeps with `crc`, the
// checksum of its bytes, in the slot that `miss` holds. Records the column's
// name unless it was `predicted`.
__attribute__((always_inline)) static inline PyObject *name_text(TextMemo *names, NameColumns *columns,
                                                                int32_t column, const MemoEntry *entry,
                                                                bool predicted, const NameMiss *miss,
                                                                const char *bytes, int32_t length, uint8_t crc,
                                                                bool *shared)
{
    if (entry != NULL) {
        if (names_gated(names)) {
            gate_count(&names->gate, true);
        }
        if (!predicted) {
            name_follow(columns, names, column, entry);
        }
        *shared = true;
        Py_INCREF(entry->text);
        return entry->text;
    }
    *shared = false;
    if (miss->slot == NAME_NOT_LOOKED) {
        if (length == 1 && (unsigned char)bytes[0] - 1u < 0x7Fu) {
            *shared = true;
            return PyUnicode_FromOrdinal((unsigned char)bytes[0]);
        }
        if (length > 1) {
            // The gate pauses the lookups of names: this one is passed over.
            bool paused = gate_paused(&names->gate);
            assert(paused);
            (void)paused;
        }
        *shared = length == 0;
        return build_name_text(bytes, length);
    }
    if (names_gated(names)) {
        gate_count(&names->gate, false);
    }
    PyObject *text = build_name_text(bytes, length);
    const MemoEntry *kept = NULL;
    if (text != NULL && memo_keep(names, miss->slot, &miss->key, bytes, text, crc)) {
        *shared = true;
        kept = &names->entries[names->count - 1];
    }
    name_follow(columns, names, column, kept);
    return text;
}

#endif
