"""Native Corvane parser based on C++ SDK"""

# The module has no attributes besides the two functions, so the aliases
# below are private: they name the result shapes for the checker only.

from typing import TypeAlias

_PrimaryKeyValue: TypeAlias = int | str | bytearray
_DataValue: TypeAlias = int | float | bool | str | bytearray

# (name, value)
_PrimaryKeyCell: TypeAlias = tuple[str, _PrimaryKeyValue]
# (name, value) or, with an int64 element, (name, value, int64); value is
# None when the cell has no value.
_DataCell: TypeAlias = tuple[str, _DataValue | None] | tuple[str, _DataValue | None, int]

# (primary-key cells, data cells), each list in wire order.
_Row: TypeAlias = tuple[list[_PrimaryKeyCell], list[_DataCell]]

def parse_single_row(data: bytes, /) -> _Row:
    """Decode the one row that follows the 4-byte header of ``data``.

    Argument: ``data``, a ``bytes`` object (a subclass of ``bytes`` too),
    positional only: the header ``75 00 00 00``, then the row. Every byte
    after that row is ignored.

    Returns the row as a tuple of two lists, ``(primary_key_cells,
    data_cells)``, each in the order of the buffer and empty when its section
    is absent or holds no cells. A primary-key cell is ``(name, value)``, the
    value an ``int``, ``str`` or ``bytearray``; a data cell is ``(name,
    value)``, or ``(name, value, int64)`` when it carries an int64, the value
    an ``int``, ``float``, ``bool``, ``str``, ``bytearray`` or ``None``.

    Raises:
        TypeError: ``data`` is not a ``bytes`` object, is given by keyword,
            or not exactly one argument is given; before any byte is read.
        ValueError: the buffer is malformed: a bad or short header, a buffer
            that ends right after the header, an unexpected tag, a length or
            number cut short, a negative length, an unsupported type code, or
            a cell or row checksum that does not match. The message is a
            fixed text; a note (``__notes__``) names the row and the byte.
        UnicodeDecodeError: a name (before its first zero byte) or a string
            value is not valid UTF-8; it carries the same note.
        MemoryError: the heap refuses the copy of a name or string longer
            than 64 KiB ("Failed to allocate memory"), or a Python object
            cannot be created.
    """

def parse_multiple_rows(data: bytes, /) -> list[_Row]:
    """Decode every row of ``data``, in buffer order.

    Argument: ``data``, a ``bytes`` object (a subclass of ``bytes`` too),
    positional only: the header ``75 00 00 00``, then rows back to back. A
    further row starts while at least two bytes remain; exactly one trailing
    byte is ignored.

    Returns a list of rows, ``[]`` for a buffer of only the header (and one
    byte). Each row is a tuple of two lists, ``(primary_key_cells,
    data_cells)``, as ``parse_single_row`` returns it: a primary-key cell is
    ``(name, value)``, the value an ``int``, ``str`` or ``bytearray``; a data
    cell is ``(name, value)``, or ``(name, value, int64)`` when it carries an
    int64, the value an ``int``, ``float``, ``bool``, ``str``, ``bytearray``
    or ``None``. Equal names, strings and cells of one call may be one object.

    Raises:
        TypeError: ``data`` is not a ``bytes`` object, is given by keyword,
            or not exactly one argument is given; before any byte is read.
        ValueError: any row is malformed: a bad or short header, an
            unexpected tag, a length or number cut short, a negative length,
            an unsupported type code, or a cell or row checksum that does not
            match. No partial list is returned. The message is a fixed text;
            a note (``__notes__``) names the row and the byte.
        UnicodeDecodeError: a name (before its first zero byte) or a string
            value is not valid UTF-8; it carries the same note.
        MemoryError: the heap refuses the copy of a name or string longer
            than 64 KiB ("Failed to allocate memory"), or a Python object
            cannot be created.
    """
