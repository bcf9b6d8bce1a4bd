// The lookup gate: when a cache's lookups keep finding too little, pause
// them for a while. The text memos (memo.h) and the cell store
// (cell_store.h) each hold one; what a lookup is, and when it passes through
// the gate, is theirs to say.
//
// A window of GATE_WINDOW lookups that finds fewer than GATE_WINDOW_FOUND
// pauses the lookups for the next `pause` texts or cells, and doubles the
// pause up to GATE_MAX_PAUSE; a window that finds enough resets it.
//
// Contract: standard headers only, every function inline; a gate is a plain
// record that its owner sets up with gate_init and that holds nothing to
// release.
#ifndef NATIVE_CORVANE_GATE_H
#define NATIVE_CORVANE_GATE_H

#include <cassert>
#include <cstdint>

static const int32_t GATE_WINDOW = 64;
static const int32_t GATE_WINDOW_FOUND = 8;
static const int32_t GATE_FIRST_PAUSE = 512;
static const int32_t GATE_MAX_PAUSE = 1 << 16;

struct LookupGate {
    int32_t looked; // lookups in this window
    int32_t found;  // of them, found
    int32_t paused; // lookups still to pass over
    int32_t pause;  // the next pause
};

static inline void gate_init(LookupGate *gate)
{
    gate->looked = 0;
    gate->found = 0;
    gate->paused = 0;
    gate->pause = GATE_FIRST_PAUSE;
}

// True while the gate's lookups are paused, counting the one passed over.
__attribute__((always_inline)) static inline bool gate_paused(LookupGate *gate)
{
    if (gate->paused > 0) {
        gate->paused--;
        return true;
    }
    return false;
}

// Counts the lookup passed over, while the gate is known to pause.
__attribute__((always_inline)) static inline void gate_pass_over(LookupGate *gate)
{
    assert(gate->paused > 0);
    gate->paused--;
}

// Counts a lookup, found or not, and closes the window when it is full.
__attribute__((always_inline)) static inline void gate_count(LookupGate *gate, bool found)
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

#endif
