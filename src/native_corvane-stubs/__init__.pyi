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
    """Parse single row from Corvane data (equivalent to C++ ReadRow)"""

def parse_multiple_rows(data: bytes, /) -> list[_Row]:
    """Parse multiple rows from Corvane data (equivalent to C++ ReadRows)"""
