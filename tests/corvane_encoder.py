"""A small Corvane encoder for the tests, and the values the decoder returns.

Rows and cells are described with plain data: ``row(pk=[...], data=[...])``
holds ``pk_cell(name, value)`` and ``data_cell(name, value, flag, int64)``.
A Python value picks its wire type (int -> integer, float -> double,
bool -> boolean, str -> string, bytes or bytearray -> binary); the
constructors ``integer``, ``double``, ``boolean``, ``string`` and ``binary``
say it explicitly and expose the knobs (raw boolean byte, raw string bytes,
value prefix). ``checksum=`` on a cell or a row stores that byte in place of
the correct one, so corrupt inputs are one keyword away.

``encode_rows(rows)`` gives the buffer, ``expected(rows)`` what
``parse_multiple_rows`` returns for it.
"""

import functools
import struct
from dataclasses import dataclass, replace
from typing import Optional, Tuple

from decoder_facts import VALUE_TYPE_BINARY, VALUE_TYPE_BOOLEAN, VALUE_TYPE_DOUBLE, VALUE_TYPE_INTEGER, VALUE_TYPE_STRING

HEADER = 0x75

TAG_ROW_PK = 1
TAG_ROW_DATA = 2
TAG_CELL = 3
TAG_CELL_NAME = 4
TAG_CELL_VALUE = 5
TAG_CELL_FLAG = 6
TAG_CELL_INT64 = 7
TAG_ROW_FLAG = 8
TAG_ROW_CHECKSUM = 9
TAG_CELL_CHECKSUM = 10

INTEGER = VALUE_TYPE_INTEGER
DOUBLE = VALUE_TYPE_DOUBLE
BOOLEAN = VALUE_TYPE_BOOLEAN
STRING = VALUE_TYPE_STRING
BINARY = VALUE_TYPE_BINARY

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1


# --- CRC-8/SMBUS: polynomial 0x07, initial value 0, no reflection, no final XOR


def _crc8_entry(byte):
    crc = byte
    for _ in range(8):
        crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


CRC8_TABLE = tuple(_crc8_entry(i) for i in range(256))


def crc8(data, crc=0):
    """Fold the bytes of ``data`` into the running checksum ``crc``."""
    for byte in data:
        crc = CRC8_TABLE[crc ^ byte]
    return crc


@functools.lru_cache(maxsize=256)
def _crc8_kept(data, crc=0):
    """crc8, kept for the runs of a cell's name and value, which the tests fold for every cell of them: runs past the in-place limit are long."""
    return crc8(data, crc)


# --- fixed-width numbers, little-endian; negative numbers as two's complement


def u32(n):
    return (n & 0xFFFFFFFF).to_bytes(4, "little")


def i64(n):
    return (n & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "little")


def with_header(body, header=HEADER):
    """The header followed by ``body``, given as bytes or as hex text."""
    if isinstance(body, str):
        body = bytes.fromhex(body)
    return _header_bytes(header) + bytes(body)


def _header_bytes(header):
    return u32(header) if isinstance(header, int) else bytes(header)


# --- values


class _NoValue:
    def __repr__(self):
        return "NOVALUE"


NOVALUE = _NoValue()  # a data cell without TAG_CELL_VALUE

UNDECODABLE = object()  # expected value of a string whose bytes are not UTF-8


@dataclass(frozen=True)
class Value:
    type_code: int
    payload: bytes  # the wire bytes after the type code
    folded: bytes  # the bytes the cell checksum covers after the type code
    decoded: object  # what the module returns for the value
    prefix: bytes = bytes(4)  # passed over by the decoder, never folded

    def encode(self):
        return bytes([TAG_CELL_VALUE]) + self.prefix + bytes([self.type_code]) + self.payload


def _prefix(prefix):
    return u32(prefix) if isinstance(prefix, int) else bytes(prefix)


def integer(n, prefix=0):
    assert INT64_MIN <= n <= INT64_MAX, n
    return Value(INTEGER, i64(n), i64(n), int(n), _prefix(prefix))


def double(x, prefix=0):
    payload = struct.pack("<d", x)
    return Value(DOUBLE, payload, payload, float(x), _prefix(prefix))


def double_bits(bits, prefix=0):
    """A double given by its 64-bit pattern (NaN payloads, signed zeros)."""
    payload = i64(bits)
    return Value(DOUBLE, payload, payload, struct.unpack("<d", payload)[0], _prefix(prefix))


def boolean(value, raw=None, prefix=0):
    """A boolean stored as ``raw`` (default 1 or 0); any non-zero byte is true."""
    if raw is None:
        raw = 1 if value else 0
    assert bool(raw) == bool(value), (value, raw)
    return Value(BOOLEAN, bytes([raw]), bytes([1 if raw else 0]), bool(value), _prefix(prefix))


def string(text, prefix=0):
    """A string value; ``text`` as bytes stores them as they are, valid UTF-8 or not."""
    raw = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    try:
        decoded = raw.decode("utf-8")
    except UnicodeDecodeError:
        decoded = UNDECODABLE
    payload = u32(len(raw)) + raw
    return Value(STRING, payload, payload, decoded, _prefix(prefix))


def binary(data, prefix=0):
    payload = u32(len(data)) + bytes(data)
    return Value(BINARY, payload, payload, bytearray(data), _prefix(prefix))


def raw_value(type_code, payload=b"", prefix=0, folded=b""):
    """A value with any type code, for the codes the decoder refuses; the cell
    checksum covers ``folded`` after the code."""
    return Value(type_code, bytes(payload), bytes(folded), None, _prefix(prefix))


def as_value(value):
    if isinstance(value, Value):
        return value
    if isinstance(value, bool):
        return boolean(value)
    if isinstance(value, int):
        return integer(value)
    if isinstance(value, float):
        return double(value)
    if isinstance(value, str):
        return string(value)
    if isinstance(value, (bytes, bytearray)):
        return binary(value)
    raise TypeError(f"no wire type for {value!r}")


# --- cells


@dataclass(frozen=True)
class Cell:
    pk: bool
    name: bytes
    value: Optional[Value]
    flag: Optional[int] = None
    int64: Optional[int] = None
    checksum: Optional[int] = None  # stored checksum byte; None stores the correct one

    @property
    def crc(self):
        """The cell checksum the decoder computes: no tag byte, no name length, no prefix."""
        crc = _crc8_kept(self.name)
        if self.value is not None:
            crc = _crc8_kept(bytes([self.value.type_code]) + self.value.folded, crc)
        if self.flag is not None:
            crc = crc8(bytes([self.flag]), crc)
        if self.int64 is not None:
            crc = crc8(i64(self.int64), crc)
        return crc

    def encode(self):
        out = bytearray([TAG_CELL, TAG_CELL_NAME]) + u32(len(self.name)) + self.name
        if self.value is not None:
            out += self.value.encode()
        if self.flag is not None:
            out += bytes([TAG_CELL_FLAG, self.flag])
        if self.int64 is not None:
            out += bytes([TAG_CELL_INT64]) + i64(self.int64)
        stored = self.crc if self.checksum is None else self.checksum
        out += bytes([TAG_CELL_CHECKSUM, stored])
        return bytes(out)

    def expected(self):
        name = self.name.split(b"\0", 1)[0].decode("utf-8")
        value = None if self.value is None else self.value.decoded
        if self.int64 is None:
            return (name, value)
        return (name, value, self.int64)


def _name(name):
    return name.encode("utf-8") if isinstance(name, str) else bytes(name)


def _with_prefix(value, prefix):
    value = as_value(value)
    return value if prefix is None else replace(value, prefix=_prefix(prefix))


def pk_cell(name, value, *, prefix=None, checksum=None):
    """A primary-key cell; ``name`` as bytes is stored as it is."""
    return Cell(True, _name(name), _with_prefix(value, prefix), checksum=checksum)


def data_cell(name, value=NOVALUE, flag=None, int64=None, *, prefix=None, checksum=None):
    """A data cell; ``value`` NOVALUE leaves out TAG_CELL_VALUE, ``None`` flag or int64 its element."""
    assert int64 is None or INT64_MIN <= int64 <= INT64_MAX, int64
    stored = None if value is NOVALUE else _with_prefix(value, prefix)
    return Cell(False, _name(name), stored, flag, int64, checksum)


# --- rows


@dataclass(frozen=True)
class Row:
    pk: Optional[Tuple[Cell, ...]]  # None: no TAG_ROW_PK
    data: Optional[Tuple[Cell, ...]]  # None: no TAG_ROW_DATA
    flag: bool = False
    checksum: Optional[int] = None  # stored row checksum byte; None stores the correct one

    @property
    def cells(self):
        return (self.pk or ()) + (self.data or ())

    @property
    def crc(self):
        """The row checksum: the cell checksums in wire order, then 1 with TAG_ROW_FLAG, else 0."""
        return crc8(bytes(cell.crc for cell in self.cells) + bytes([1 if self.flag else 0]))

    def encode(self):
        if self.pk is None and self.data is None:
            raise ValueError("a row opens with TAG_ROW_PK or TAG_ROW_DATA")
        out = bytearray()
        if self.pk is not None:
            out.append(TAG_ROW_PK)
            for cell in self.pk:
                out += cell.encode()
        if self.data is not None:
            out.append(TAG_ROW_DATA)
            for cell in self.data:
                out += cell.encode()
        if self.flag:
            out.append(TAG_ROW_FLAG)
        out += bytes([TAG_ROW_CHECKSUM, self.crc if self.checksum is None else self.checksum])
        return bytes(out)

    def expected(self):
        return (
            [cell.expected() for cell in self.pk or ()],
            [cell.expected() for cell in self.data or ()],
        )


def row(pk=None, data=None, flag=False, checksum=None):
    """A row; a section given as a list (empty included) is present, ``None`` leaves it out.

    Cells are written as they are, so a data cell in the primary-key section
    (or the reverse) builds a malformed row.
    """
    return Row(
        None if pk is None else tuple(pk),
        None if data is None else tuple(data),
        flag,
        checksum,
    )


def encode_rows(rows, header=HEADER):
    """The buffer: the header (a number, or raw bytes) and the rows back to back."""
    return _header_bytes(header) + b"".join(r.encode() for r in rows)


def expected(rows):
    """What parse_multiple_rows returns for ``encode_rows(rows)``."""
    return [r.expected() for r in rows]
