"""Decodes in a child process whose system heap cannot serve a block of a given size.

The heap copies of names and strings longer than the in-place limit come from
the system heap, which ``_testcapi.set_nomemory`` does not reach. The child
caps its address space just above what it holds once the inputs are built and
then takes the free space left below the cap, so that no block of the copy's
size is left. It checks that the cap holds (a block one byte larger than the
run is refused, and one of 256 MiB before the heap is filled) before it
decodes; where the cap is not enforced (qemu-user ignores RLIMIT_AS)
``capped_decodes`` skips the calling test.

Each input is a cell cut short after its name or string of ``size`` bytes, in
either section, given to both entry points five times: a run decoded in place
ends in some other error, a heap copy in ``MemoryError("Failed to allocate
memory")`` with no note.
"""

import os
import subprocess
import sys
import textwrap

import pytest

from hostile_env import under_sanitizer

REFUSED = "Failed to allocate memory"

_CHILD = textwrap.dedent(
    """
    import ctypes, gc, resource, sys
    sys.path.insert(0, sys.argv[1])
    import native_corvane
    from corvane_encoder import u32, with_header
    size = int(sys.argv[2])
    text = b"x" * size
    name = b"\\x04" + u32(size) + text
    value = b"\\x04" + u32(1) + b"k" + b"\\x05" + bytes(4) + b"\\x03" + u32(size) + text
    buffers = {
        "pk-name": with_header(b"\\x01\\x03" + name),
        "pk-string": with_header(b"\\x01\\x03" + value),
        "data-name": with_header(b"\\x02\\x03" + name),
        "data-string": with_header(b"\\x02\\x03" + value),
    }
    del text, name, value
    gc.collect()
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (16 << 20), resource.RLIM_INFINITY))
    # The cap must hold before the heap is filled up to it: qemu's user-mode
    # emulation accepts the limit and ignores it, and the loop below would
    # then take the host's memory.
    probe = libc.malloc(256 << 20)
    if probe:
        libc.free(probe)
        print("cap not enforced: a malloc of 256 MiB, far past it, succeeded")
        sys.exit(0)
    held = []
    while True:
        block = libc.malloc(65536)
        if not block:
            break
        held.append(block)
    probe = libc.malloc(size + 1)
    if probe:
        libc.free(probe)
        print("cap not enforced: a block one byte larger than the run was served under it")
        sys.exit(0)
    for label, data in buffers.items():
        for func in (native_corvane.parse_single_row, native_corvane.parse_multiple_rows):
            for _ in range(5):
                try:
                    func(data)
                except MemoryError as exc:
                    outcome = str(exc) + (" (noted)" if hasattr(exc, "__notes__") else "")
                except ValueError as exc:
                    outcome = type(exc).__name__
                else:
                    outcome = "decoded"
                print(label, func.__name__, outcome)
    """
)


def capped_decodes(size):
    """The child's outcomes, one line per decode: ``label entry outcome``; skips where the cap is not enforced."""
    if under_sanitizer():
        pytest.skip("the sanitizer runtime reserves more address space than any cap")
    if not os.path.exists("/proc/self/status"):
        pytest.skip("the cap is set from /proc (Linux); macOS enforces no RLIMIT_AS")
    here = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.run([sys.executable, "-c", _CHILD, here, str(size)], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    if child.stdout.startswith("cap not enforced"):
        pytest.skip(f"this system does not enforce RLIMIT_AS (qemu-user, for one): {child.stdout.strip()}")
    lines = child.stdout.splitlines()
    assert len(lines) == 40, child.stdout
    return lines
