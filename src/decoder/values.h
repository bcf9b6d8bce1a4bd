// The value types: one row of facts for each type code that a cell's value
// may carry.
//
// A row says what a type is: its code, whether a primary-key cell may hold
// it, the fixed width of its payload (or that a length and a run of that
// many bytes come instead, and whether the run is UTF-8 text), and whether a
// cell of such a value may be one the call shares. The cell readers take
// every such fact from here: the one pass (as a constant, by the code of its
// branch), the checked readers (by the code they read). Which object a type
// becomes is no fact of the row: one builder for each type, which a switch
// on the code picks, builds it for every path (value_object in cells.cpp).
//
// Contract: standard headers only, every function constexpr or inline.
#ifndef NATIVE_CORVANE_VALUES_H
#define NATIVE_CORVANE_VALUES_H

#include <cstdint>

static const int VALUE_TYPE_INTEGER = 0;
static const int VALUE_TYPE_DOUBLE = 1;
static const int VALUE_TYPE_BOOLEAN = 2;
static const int VALUE_TYPE_STRING = 3;
static const int VALUE_TYPE_BINARY = 7;

// The longest string value that is shared. Beyond it a value that is not
// found costs its hash, a pass over its bytes several times slower than the
// copy into a new str, while long values seldom repeat.
static const int32_t VALUE_SHARE_MAX = 64;

// Whether a cell of a value of the type may be one the call shares, as far
// as its value tells: the value is then likely an object the call or the
// interpreter shares. A guess of which cells may repeat only: a cell is
// shared by its parts' identity alone.
enum ValueSharing {
    VALUE_NEVER_SHARED,         // a new object in every cell
    VALUE_ALWAYS_SHARED,        // the interpreter's own objects
    VALUE_SHARED_WHEN_SMALL,    // the ints the interpreter keeps, -5 to 256
    VALUE_SHARED_WHEN_SHORT,    // texts of at most VALUE_SHARE_MAX bytes
};

struct ValueType {
    int code;             // -1: not a type the decoder reads
    bool primary_key;     // a primary-key cell may hold it
    int width;            // the payload's bytes; 0: a 4-byte length and that many bytes
    bool text;            // the run of bytes is UTF-8 text
    ValueSharing sharing;
};

// A one-byte payload is a flag: any byte but 0 reads, and folds, as 1. An
// eight-byte one is a 64-bit number.
static constexpr ValueType VALUE_TYPES[] = {
    {VALUE_TYPE_INTEGER, true, 8, false, VALUE_SHARED_WHEN_SMALL}, // int
    {VALUE_TYPE_DOUBLE, false, 8, false, VALUE_NEVER_SHARED},      // float
    {VALUE_TYPE_BOOLEAN, false, 1, false, VALUE_ALWAYS_SHARED},    // bool
    {VALUE_TYPE_STRING, true, 0, true, VALUE_SHARED_WHEN_SHORT},   // str
    {VALUE_TYPE_BINARY, true, 0, false, VALUE_NEVER_SHARED},       // bytearray
};

static constexpr ValueType NOT_A_VALUE_TYPE = {-1, false, 0, false, VALUE_NEVER_SHARED};

// The row of `code`, or NOT_A_VALUE_TYPE.
static constexpr ValueType value_type(int code)
{
    for (const ValueType &t : VALUE_TYPES) {
        if (t.code == code) {
            return t;
        }
    }
    return NOT_A_VALUE_TYPE;
}

// The row of a code known when compiling, as a constant.
template <int code> static constexpr ValueType value_type_of = value_type(code);

// Whether a cell of the section (a primary-key cell, or a data cell) may
// hold a value of `code`.
static constexpr bool value_type_accepted(int code, bool primary_key)
{
    return value_type(code).code >= 0 && (!primary_key || value_type(code).primary_key);
}

// The ints the interpreter keeps one object each for, -5 to 256, of the 64
// bits taken as signed.
__attribute__((always_inline)) static constexpr bool small_int(uint64_t v)
{
    return v + 5u <= 261u;
}

// Whether a cell of this value may be shared, as far as the value tells:
// `number` is a fixed-width payload as read, `length` a run's byte count.
__attribute__((always_inline)) static constexpr bool value_may_share(const ValueType &t, uint64_t number,
                                                                      int32_t length)
{
    return t.sharing == VALUE_ALWAYS_SHARED || (t.sharing == VALUE_SHARED_WHEN_SMALL && small_int(number)) ||
           (t.sharing == VALUE_SHARED_WHEN_SHORT && length <= VALUE_SHARE_MAX);
}

#endif
