"""The two paths a well-formed cell takes through the cell readers, and how a test sends a cell down each.

A cell is first scanned in one pass, every bound and its checksum tested
before any object is built; a cell the scan does not take is read again from
its start by the checked readers, field by field. Every malformed cell ends
in the checked readers, and so does a well-formed one whose name or string
value is longer than the in-place limit (UTF_IN_PLACE_LIMIT): its bytes are
copied to the heap, which the scan never does.

``CellPath("checked")`` sends a cell there by lengthening its name past that
limit behind a zero byte. The bytes after a name's first zero byte are
covered by the checksum but never decoded, so the cell decodes to the very
tuple, or fails with the very exception, that it gives on the scan path:
a table of cases holds for both paths unchanged. ``CellPath("scan")`` leaves
every cell as it is.
"""

from dataclasses import dataclass, replace

from decoder_facts import UTF_IN_PLACE_LIMIT

# A zero byte and enough bytes after it that every name it ends is past the limit.
LONG_TAIL = b"\x00" + b"t" * UTF_IN_PLACE_LIMIT

PATHS = ("scan", "checked")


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
        """The encoder's rows, every cell's name sent down this path."""
        return [replace(r, pk=self.section(r.pk), data=self.section(r.data)) for r in rows]
