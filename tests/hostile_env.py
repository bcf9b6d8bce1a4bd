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
