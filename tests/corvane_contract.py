"""What a call of either entry point may end in, on any input whatever.

``check_call(func, data)`` runs one decode and raises ``ContractViolation``
unless it returned a well-formed result or raised one of the module's own
failures: a ``ValueError`` with one of its messages, a ``UnicodeDecodeError``
from text conversion, or a ``MemoryError``. Everything else is a fault: a
``SystemError`` (a result with an exception pending, or NULL without one),
any other exception type, an unknown message, or a result of the wrong shape.

The fuzz harness (fuzz/harness.py) checks every input with it, and the
allocation-failure and thread tests judge their outcomes by it.
"""

import re

from corvane_encoder import HEADER, TAG_CELL_CHECKSUM, TAG_CELL_NAME, TAG_CELL_VALUE, TAG_ROW_CHECKSUM, TAG_ROW_DATA, TAG_ROW_PK
import decoder_facts as facts

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1

_FILLS = {
    "%d": r"(-?\d+)",
    "%s": "(" + "|".join(map(re.escape, facts.OPERATIONS)) + ")",
    "%x": r"(0|[1-9a-f][0-9a-f]{0,7})",
}


def _pattern(template, header=None):
    """The decoder's format string as a pattern, a group for each field; ``header`` fills the first ``%x``."""
    if header is not None:
        template = template.replace("%x", "%x" % header, 1)
    return re.compile("".join(_FILLS.get(part) or re.escape(part) for part in re.split(r"(%[dsx])", template)))


# Each message with the numbers that may fill it: tag and type bytes are
# printed widened with their sign, and never as the value the reader wanted.
_MESSAGES = [
    (_pattern(facts.SHORT_INT32), None),
    (_pattern(facts.SHORT_INT64), None),
    (_pattern(facts.RAW_BYTE_EOF), None),
    (_pattern(facts.CHECKSUM_MISMATCH), None),
    (_pattern(facts.CELL_CHECKSUM_MISMATCH), None),
    (_pattern(facts.NEGATIVE_SIZE), None),
    (_pattern(facts.END_OF_BUFFER), None),
    (_pattern(facts.INVALID_HEADER, HEADER), "header"),
    (_pattern(facts.EXPECT_ROW_START), {TAG_ROW_PK, TAG_ROW_DATA}),
    (_pattern(facts.EXPECT_ROW_CHECKSUM), {TAG_ROW_CHECKSUM}),
    (_pattern(facts.EXPECT_CELL_NAME), {TAG_CELL_NAME}),
    (_pattern(facts.EXPECT_CELL_VALUE), {TAG_CELL_VALUE}),
    (_pattern(facts.EXPECT_CELL_CHECKSUM), {TAG_CELL_CHECKSUM}),
    (_pattern(facts.UNSUPPORTED_PK_TYPE), facts.PK_TYPES),
    (_pattern(facts.UNSUPPORTED_DATA_TYPE), facts.DATA_TYPES),
]


class ContractViolation(AssertionError):
    pass


def known_message(message):
    """True when ``message`` is one of the module's ValueError texts, properly filled."""
    for pattern, refused in _MESSAGES:
        match = pattern.fullmatch(message)
        if match is None:
            continue
        if refused is None:
            return True
        if refused == "header":
            return int(match.group(1), 16) != HEADER
        number = int(match.group(1))
        return -128 <= number <= 127 and number not in refused
    return False


def allowed_failure(exc):
    """True when ``exc`` is a failure the module may end a call with."""
    if type(exc) is ValueError:
        return len(exc.args) == 1 and isinstance(exc.args[0], str) and known_message(exc.args[0])
    return type(exc) in (UnicodeDecodeError, MemoryError)


def _fail(what, value):
    raise ContractViolation(f"{what}: {value!r}"[:2000])


def _check_int64(value, what):
    if type(value) is not int or not INT64_MIN <= value <= INT64_MAX:
        _fail(what + " is not a 64-bit int", value)


def _check_cell(cell, primary_key):
    if type(cell) is not tuple:
        _fail("cell is not a tuple", cell)
    sizes = (2,) if primary_key else (2, 3)
    if len(cell) not in sizes:
        _fail("cell has the wrong size", cell)
    if type(cell[0]) is not str:
        _fail("cell name is not a str", cell)
    value = cell[1]
    kind = type(value)
    if primary_key:
        if kind not in (int, str, bytearray):
            _fail("primary-key value of a wrong type", cell)
    elif value is not None and kind not in (int, float, bool, str, bytearray):
        _fail("data value of a wrong type", cell)
    if kind is int:
        _check_int64(value, "integer value")
    if len(cell) == 3:
        _check_int64(cell[2], "int64")


def check_row(row):
    """A row is a tuple of exactly two lists of cell tuples."""
    if type(row) is not tuple or len(row) != 2:
        _fail("row is not a 2-tuple", row)
    for section, primary_key in zip(row, (True, False)):
        if type(section) is not list:
            _fail("section is not a list", row)
        for cell in section:
            _check_cell(cell, primary_key)


def check_rows(rows):
    if type(rows) is not list:
        _fail("rows are not a list", rows)
    for row in rows:
        check_row(row)


def check_call(func, data):
    """Run ``func(data)``; return ("ok", result) or ("error", exception), or raise ContractViolation."""
    try:
        result = func(data)
    except Exception as exc:  # every type is judged here
        if not allowed_failure(exc):
            raise ContractViolation(f"{func.__name__} raised {type(exc).__name__}: {exc}"[:2000]) from exc
        return "error", exc
    if func.__name__ == "parse_single_row":
        check_row(result)
    else:
        check_rows(result)
    return "ok", result
