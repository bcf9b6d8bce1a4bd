"""What the hostile-input tests need to know about the process they run in."""

import ctypes
import sys


def under_sanitizer():
    """True when AddressSanitizer's runtime is loaded (the sanitizer CI run)."""
    try:
        ctypes.CDLL(None).__asan_init
    except AttributeError:
        return False
    return True


def pymalloc_blocks():
    """The interpreter's count of allocated blocks, or None when it keeps none.

    With PYTHONMALLOC=malloc (the sanitizer run) every object comes from the
    system heap and the count stays 0.
    """
    if sys.getallocatedblocks() == 0:
        return None
    return sys.getallocatedblocks()


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")
    ]


def _mallinfo2():
    try:
        function = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return None
    function.restype = _MallInfo2
    function()  # ctypes builds what it keeps for the call once, here
    return function


_MALLINFO2 = _mallinfo2()


def malloc_in_use():
    """Bytes that the system heap has handed out (glibc's mallinfo2), or None where it cannot say.

    The interpreter's block count does not see the decoder's heap copies of
    long names and strings; this does.
    """
    if _MALLINFO2 is None:
        return None
    info = _MALLINFO2()
    return info.uordblks + info.hblkhd or None


def immortal(obj):
    """True when obj's reference count does not move (CPython 3.12 and newer)."""
    is_immortal = getattr(sys, "_is_immortal", None)
    if is_immortal is not None:
        return is_immortal(obj)
    before = sys.getrefcount(obj)
    extra = [obj] * 1000
    moved = sys.getrefcount(obj) != before
    del extra
    return not moved
