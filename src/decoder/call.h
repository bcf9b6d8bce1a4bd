// The state of one call: the texts it shares (memo.h), the order of the
// names in its rows (names.h), the cells it shares (cell_store.h) and the
// section reader's buffer (decoder.h).
//
// The entry point holds the record on its stack, sets it up with
// call_state_init once the header is accepted and gives it back with
// call_state_release when the decode is over, whatever it ended in; the
// stream points at it for the readers. Nothing of it outlives the call.
#ifndef NATIVE_CORVANE_CALL_H
#define NATIVE_CORVANE_CALL_H

#include "cell_store.h"
#include "decoder.h"
#include "memo.h"
#include "names.h"

struct CallState {
    TextMemo names;
    NameOrder order;
    TextMemo values;
    CellStore cells;
    SectionBuffer section;
};

// `rows`: the call reads rows until the buffer ends, rather than one.
void call_state_init(CallState *call, bool rows);
// Gives back every kept text and cell, the heap tables and the section
// buffer.
void call_state_release(CallState *call);

#endif
