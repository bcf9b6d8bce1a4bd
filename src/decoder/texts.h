// How the bytes of a name or a string value become a str: the UTF-8 fast
// paths that the cell readers and the memo share.
//
// Contract: each builder returns a new reference, or NULL with the exception
// the interpreter's decoder set; it reads exactly the run it is given and
// gives the object that PyUnicode_DecodeUTF8 would, strict.
#ifndef NATIVE_CORVANE_TEXTS_H
#define NATIVE_CORVANE_TEXTS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#include "words.h"

// Strict UTF-8 decoding of the n bytes at p, as PyUnicode_DecodeUTF8(p, n,
// NULL). A short run that is all ASCII gets the object that call builds for
// it, a compact ASCII str of n characters, without the call; one ASCII
// character gets the interpreter's shared str of it, as the call does; the
// empty text and everything else go through the call itself.
static const Py_ssize_t ASCII_SHORT_RUN = 64;

// The compact ASCII str of the n > 1 ASCII bytes at p, as
// PyUnicode_DecodeUTF8 builds it.
__attribute__((always_inline)) static inline PyObject *ascii_text(const char *p, Py_ssize_t n)
{
    PyObject *text = PyUnicode_New(n, 127);
    if (text != NULL) {
#ifdef PYPY_VERSION
        char *data = (char *)PyUnicode_1BYTE_DATA(text);
#else
        // A compact ASCII str's characters follow its record, which is
        // where PyUnicode_DATA finds them (GCC calls it out of line).
        assert(PyUnicode_IS_COMPACT_ASCII(text));
        char *data = (char *)((PyASCIIObject *)text + 1);
#endif
        copy_words(data, p, (size_t)n);
    }
    return text;
}

__attribute__((always_inline)) static inline PyObject *decode_utf8_run(const char *p, Py_ssize_t n)
{
    if (n == 1 && (unsigned char)p[0] < 0x80) {
        return PyUnicode_FromOrdinal((unsigned char)p[0]);
    }
    if (n > 1 && n <= ASCII_SHORT_RUN && ascii_run(p, (size_t)n)) {
        return ascii_text(p, n);
    }
    return PyUnicode_DecodeUTF8(p, n, NULL);
}

// The name text ends at the first zero byte of the name: the bytes that
// PyUnicode_FromString would take from a zero-terminated copy, decoded with
// the same strict UTF-8 decoder.
//
// Kept out of line (noinline): it runs for the first cell of each name only,
// and its scan of the name need not weigh on the cell readers' code.
// A short name is scanned once for its first zero byte and whether the bytes
// before it are ASCII.
__attribute__((noinline)) static inline PyObject *build_any_name_text(const char *bytes, Py_ssize_t length)
{
    Py_ssize_t n = 0;
    if (length <= ASCII_SHORT_RUN) {
        bool ascii = false;
        n = (Py_ssize_t)zero_byte_offset_ascii(bytes, (size_t)length, &ascii);
        if (ascii && n > 1) {
            return ascii_text(bytes, n);
        }
    }
    else {
        const void *zero = memchr(bytes, 0, (size_t)length);
        n = zero != NULL ? (const char *)zero - bytes : length;
    }
    return decode_utf8_run(bytes, n);
}

// Most names are of 2 to 16 ASCII bytes and no zero byte: tested in two
// words, built with little to save across the call that makes the str.
__attribute__((noinline)) static inline PyObject *build_name_text(const char *bytes, Py_ssize_t length)
{
    if (length >= 2 && length <= 16 && ascii_without_zero(bytes, (size_t)length)) {
        return ascii_text(bytes, length);
    }
    return build_any_name_text(bytes, length);
}

// Which text a run becomes: a name's, cut at its first zero byte, or a
// string value's, every byte of it.
enum TextKind { NAME_TEXT, VALUE_TEXT };

__attribute__((always_inline)) static inline PyObject *build_text(const char *bytes, Py_ssize_t length, TextKind kind)
{
    return kind == NAME_TEXT ? build_name_text(bytes, length) : decode_utf8_run(bytes, length);
}

#endif
