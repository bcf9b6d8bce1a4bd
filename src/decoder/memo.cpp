/*
 * Keeps text objects in an array of entries, found through an open-addressed index whose slots
 * hold an entry's number plus one, 0 meaning empty. Both start in arrays inside the memo and move
 * together into one heap block when memo_grow enlarges them. Entries keep their order across
 * growth, and memo_release drops the reference each one holds.
 */
#include "memo.h"

void memo_init(TextMemo *memo)
{
    // These point into the memo itself, so a bytewise copy would still use the original's arrays.
    memo->entries = memo->first_entries;
    memo->slots = memo->first_slots;
    memo->count = 0;
    memo->capacity = MEMO_FIRST_ENTRIES;
    memo->limit = MEMO_MAX_ENTRIES;
    memo->shift = 32 - MEMO_FIRST_SLOT_BITS;
    memo->heap = NULL;
    gate_init(&memo->gate);
    memset(memo->first_slots, 0, sizeof memo->first_slots);
}

void memo_release(TextMemo *memo)
{
    for (int32_t k = 0; k < memo->count; k++) {
        Py_DECREF(memo->entries[k].text);
    }
    PyMem_Free(memo->heap);
}

const MemoEntry *memo_find_past(const TextMemo *memo, const MemoKey *key, const char *bytes, uint32_t i,
                                int32_t *slot)
{
    // With shift 24 the mask is 255, so the step past slot 255 wraps to 0.
    uint32_t mask = UINT32_MAX >> memo->shift;
    for (int probe = 1; probe < MEMO_PROBES; probe++) {
        i = (i + 1) & mask;
        const MemoEntry *entry;
        if (memo_probe(memo, key, bytes, i, slot, &entry)) {
            return entry;
        }
    }
    *slot = -1;
    return NULL;
}

bool memo_grow(TextMemo *memo)
{
    int32_t capacity = memo->capacity * 4 < memo->limit ? memo->capacity * 4 : memo->limit;
    if (capacity <= memo->capacity) {
        memo->limit = memo->count;
        return false;
    }
    uint32_t slots = (uint32_t)(capacity * MEMO_SLOTS_PER_ENTRY);
    void *heap = PyMem_Malloc((size_t)capacity * sizeof(MemoEntry) + slots * sizeof(MemoSlot));
    if (heap == NULL) {
        // Lowering the limit to count makes a later call stop at the capacity test, without
        // another allocation attempt.
        memo->limit = memo->count;
        return false;
    }
    MemoEntry *entries = (MemoEntry *)heap;
    MemoSlot *index = (MemoSlot *)(entries + capacity);
    memcpy(entries, memo->entries, (size_t)memo->count * sizeof(MemoEntry));
    memset(index, 0, slots * sizeof(MemoSlot));
    // For 1024 slots, ten halvings give shift 22, so the hash's top ten bits pick the slot.
    int shift = 32;
    for (uint32_t n = slots; n > 1; n >>= 1) {
        shift--;
    }
    for (int32_t k = 0; k < memo->count; k++) {
        uint32_t i = entries[k].hash >> shift;
        while (index[i] != 0) {
            i = (i + 1) & (slots - 1);
        }
        index[i] = (MemoSlot)(k + 1);
    }
    PyMem_Free(memo->heap);
    memo->heap = heap;
    memo->entries = entries;
    memo->slots = index;
    memo->capacity = capacity;
    memo->shift = shift;
    return true;
}
