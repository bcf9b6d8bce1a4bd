"""The largest lengths: a string or binary value of 2^31 - 1 bytes, in both sections.

Each case needs up to three copies of 2 GiB at once (the input, the heap copy
or bytes object, the result), so each runs in a child process of its own, and
only when asked: NATIVE_CORVANE_BIGMEM=1, with at least 8 GiB available.

    NATIVE_CORVANE_BIGMEM=1 python -m pytest -m bigmem tests
"""

import os
import subprocess
import sys
import textwrap

import pytest

from hostile_env import under_sanitizer
from platform_checks import SIZE_BITS

NEEDED = 8 << 30


def available_memory():
    """Bytes of memory available (Linux's MemAvailable), or 0 where /proc cannot tell (macOS, say)."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


pytestmark = [
    pytest.mark.bigmem,
    pytest.mark.skipif(os.environ.get("NATIVE_CORVANE_BIGMEM") != "1", reason="set NATIVE_CORVANE_BIGMEM=1 to run"),
    pytest.mark.skipif(under_sanitizer(), reason="too large for the sanitizer's shadow memory"),
    pytest.mark.skipif(
        SIZE_BITS == 32, reason="Py_ssize_t is 32 bits here: no bytes object can hold a 2^31 - 1-byte value and its row"
    ),
    pytest.mark.skipif(available_memory() < NEEDED, reason="needs 8 GiB of available memory, read from /proc/meminfo"),
]

# The child builds the row with one byte repeated 2^31 - 1 times; the cell
# checksum over that run is found from the cycle that folding one byte again
# and again enters, in at most 256 steps.
_CHILD = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[1])
    import native_corvane
    from corvane_encoder import CRC8_TABLE, crc8, u32, with_header
    from decoder_facts import END_OF_BUFFER, OP_DATA_VALUE, OP_PK_VALUE, OP_UTF_STRING
    section, kind, short = sys.argv[2], sys.argv[3], sys.argv[4] == "short"
    length = 2**31 - 1
    fill = 0x61

    def fold_repeated(crc, count):
        seen = {}
        while count and crc not in seen:
            seen[crc] = count
            crc = CRC8_TABLE[crc ^ fill]
            count -= 1
        if count:
            count %= seen[crc] - count
            for _ in range(count):
                crc = CRC8_TABLE[crc ^ fill]
        return crc

    type_code = 3 if kind == "string" else 7
    cell_crc = fold_repeated(crc8(b"k" + bytes([type_code]) + u32(length)), length)
    head = with_header(bytes([1 if section == "pk" else 2, 3, 4]) + u32(1) + b"k" + b"\\x05" + bytes(4)
                       + bytes([type_code]) + u32(length))
    if short:
        data = b"".join((head, bytes([fill]) * (length - 1)))
    else:
        data = b"".join((head, bytes([fill]) * length, bytes([10, cell_crc, 9, crc8(bytes([cell_crc, 0]))])))
    del head
    if short:
        where = OP_UTF_STRING if kind == "string" else (OP_PK_VALUE if section == "pk" else OP_DATA_VALUE)
        for func in (native_corvane.parse_single_row, native_corvane.parse_multiple_rows):
            try:
                func(data)
            except ValueError as exc:
                assert str(exc) == END_OF_BUFFER % where, str(exc)
            else:
                raise AssertionError("decoded a value longer than the buffer")
    else:
        pk, cells = native_corvane.parse_single_row(data)
        del data
        (name, value), = pk if section == "pk" else cells
        assert (pk if section == "data" else cells) == []
        assert name == "k"
        assert type(value) is (str if kind == "string" else bytearray), type(value)
        assert len(value) == length, len(value)
        assert value.count("a" if kind == "string" else b"a") == length
    print("ok")
    """
)


@pytest.mark.parametrize("short", ["complete", "short"])
@pytest.mark.parametrize("kind", ["string", "binary"])
@pytest.mark.parametrize("section", ["pk", "data"])
def test_largest_length(section, kind, short):
    here = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.run(
        [sys.executable, "-c", _CHILD, here, section, kind, short], capture_output=True, text=True, timeout=600
    )
    assert child.returncode == 0, child.stderr[-4000:]
    assert child.stdout.strip() == "ok"
