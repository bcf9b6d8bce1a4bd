"""The paths a well-formed cell takes through the cell readers, and how a test sends a cell down each.

A cell is read in one pass inside its section's loop, every bound and its
checksum tested before any object is built; a cell the pass gives up on is
read again from its start by the checked readers, field by field. The pass
has two instantiations. A cell with at least CELL_ROOM bytes from its name
tag to the end of the buffer and a name of at most CELL_ROOMY_NAME bytes
takes the roomy one, which tests only its runs' lengths against the end;
every other cell takes the one that tests every field. Every malformed cell
ends in the checked readers, and so does a well-formed one whose name or
string value is longer than the in-place limit (UTF_IN_PLACE_LIMIT): its
bytes are copied to the heap, which the pass never does.

``CellPath("roomy")`` appends one row after a case's rows (``rows``), or a
row's bytes after a buffer that parse_single_row reads (``single``): its one
cell holds ROOM_PAD_BYTES bytes, so that every cell of the case has room to
the end of the buffer. The row is a row of the case like any other, and
``expected(rows)`` holds it; parse_single_row stops after its first row and
never reads what follows. Names stay as they are, so a case's name longer
than CELL_ROOMY_NAME still takes the fully tested reads.

``CellPath("scan")`` leaves every cell and buffer as it is: a case's buffer
is short, so its last cells (and every cell of a single-cell case) take the
fully tested reads, near the end of the buffer.

``CellPath("checked")`` sends a cell to the checked readers by lengthening
its name past the in-place limit behind a zero byte. The bytes after a
name's first zero byte are covered by the checksum but never decoded, so
the cell decodes to the very tuple, or fails with the very exception, that
it gives on the pass: a table of cases holds on every path unchanged.
"""

from dataclasses import dataclass, replace

from corvane_encoder import data_cell, row
from decoder_facts import UTF_IN_PLACE_LIMIT

# A zero byte and enough bytes after it that every name it ends is past the limit.
LONG_TAIL = b"\x00" + b"t" * UTF_IN_PLACE_LIMIT

# The binary value of the row the roomy path appends: the bytes after the
# case's last cell are more than this many.
ROOM_PAD_BYTES = 128
ROOM_ROW = row(data=[data_cell("room", bytes(ROOM_PAD_BYTES))])

PATHS = ("roomy", "scan", "checked")


@dataclass(frozen=True)
class CellPath:
    kind: str

    def name(self, raw):
        """The wire bytes of a name whose decoded text is that of ``raw`` (bytes), on this path."""
        return raw + LONG_TAIL if self.kind == "checked" else raw

    def cell(self, cell):
        """The encoder's cell, its name sent down this path."""
        return replace(cell, name=self.name(cell.name))

    def section(self, cells):
        return None if cells is None else tuple(self.cell(c) for c in cells)

    def rows(self, rows):
        """The encoder's rows, every cell sent down this path (the roomy path appends ROOM_ROW)."""
        sent = [replace(r, pk=self.section(r.pk), data=self.section(r.data)) for r in rows]
        return sent + [ROOM_ROW] if self.kind == "roomy" else sent

    def single(self, data):
        """A buffer for parse_single_row, whose first row's cells take this path (the roomy path appends ROOM_ROW)."""
        return data + ROOM_ROW.encode() if self.kind == "roomy" else data
