/*
 * Sets up and releases the parts of a call's record in place; release must run once per init, as a
 * second would drop the kept cells' references again.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "call.h"

void call_state_init(CallState *call, bool rows)
{
    memo_init(&call->names);
    name_order_init(&call->order, rows);
    memo_init(&call->values);
    cell_store_init(&call->cells);
    section_buffer_init(&call->section);
}

void call_state_release(CallState *call)
{
    cell_store_release(&call->cells);
    memo_release(&call->names);
    name_order_release(&call->order);
    memo_release(&call->values);
    section_buffer_release(&call->section);
}
