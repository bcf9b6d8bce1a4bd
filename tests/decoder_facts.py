"""The decoder's facts that the tests lean on: its messages, its value type codes, and its bounds.

Each fact is written here once and imported wherever a test needs it. The
bounds and type codes are the C sources' own constants under the same names;
test_decoder_facts.py reads them from src/ and compares, so a bound changed
in the decoder is changed here and nowhere else in the tests.

Messages with a number or an operation in them are the decoder's format
strings, filled with ``%``: ``EXPECT_ROW_CHECKSUM % 9``, ``END_OF_BUFFER %
OP_UTF_STRING``.
"""

# ---- messages ----------------------------------------------------------------

INVALID_HEADER = "Invalid header: expected 0x%x, got 0x%x"
SHORT_INT32 = "Unexpected end of buffer In read_raw_little_endian32"
SHORT_INT64 = "Unexpected end of buffer in read_raw_little_endian64"
RAW_BYTE_EOF = "Read raw byte encountered EOF."
NEGATIVE_SIZE = "Negative size in %s"
END_OF_BUFFER = "Unexpected end of buffer in %s"
NO_MEMORY = "Failed to allocate memory"
EXPECT_ROW_START = "Expect TAG_ROW_PK or TAG_ROW_DATA but it was %d"
EXPECT_ROW_CHECKSUM = "Expect TAG_ROW_CHECKSUM but it was %d"
EXPECT_CELL_NAME = "Expect TAG_CELL_NAME but it was %d"
EXPECT_CELL_VALUE = "Expect TAG_CELL_VALUE but it was %d"
EXPECT_CELL_CHECKSUM = "Expect TAG_CELL_CHECKSUM but it was %d"
UNSUPPORTED_PK_TYPE = "Unsupported primary key type: %d"
UNSUPPORTED_DATA_TYPE = "Unsupported column type: %d"
CELL_CHECKSUM_MISMATCH = "Cell checksum mismatch"
CHECKSUM_MISMATCH = "Checksum is mismatch"

# The operations that NEGATIVE_SIZE and END_OF_BUFFER name in place of %s: the
# reader of names and strings, and the binary value readers of each section.
OP_UTF_STRING = "read_utf_string"
OP_PK_VALUE = "read_primary_key_value"
OP_DATA_VALUE = "read_column_value"
OPERATIONS = (OP_UTF_STRING, OP_PK_VALUE, OP_DATA_VALUE)

# Every ValueError text above, as the decoder writes it (format strings unfilled).
VALUE_ERRORS = (
    INVALID_HEADER,
    SHORT_INT32,
    SHORT_INT64,
    RAW_BYTE_EOF,
    NEGATIVE_SIZE,
    END_OF_BUFFER,
    EXPECT_ROW_START,
    EXPECT_ROW_CHECKSUM,
    EXPECT_CELL_NAME,
    EXPECT_CELL_VALUE,
    EXPECT_CELL_CHECKSUM,
    UNSUPPORTED_PK_TYPE,
    UNSUPPORTED_DATA_TYPE,
    CELL_CHECKSUM_MISMATCH,
    CHECKSUM_MISMATCH,
)

IN_HEADER = "header"


def note(row, at, size):
    """The note of a failed decode: where it failed (``row`` a row index, or IN_HEADER), in a buffer of ``size`` bytes."""
    where = IN_HEADER if row == IN_HEADER else f"row {row}"
    return f"{where}, at byte {at} of {size}"


# ---- value type codes ---------------------------------------------------------

VALUE_TYPE_INTEGER = 0
VALUE_TYPE_DOUBLE = 1
VALUE_TYPE_BOOLEAN = 2
VALUE_TYPE_STRING = 3
VALUE_TYPE_BINARY = 7

# The codes a primary-key cell and a data cell accept; every other byte is refused.
PK_TYPES = frozenset({VALUE_TYPE_INTEGER, VALUE_TYPE_STRING, VALUE_TYPE_BINARY})
DATA_TYPES = frozenset({VALUE_TYPE_INTEGER, VALUE_TYPE_DOUBLE, VALUE_TYPE_BOOLEAN, VALUE_TYPE_STRING, VALUE_TYPE_BINARY})

# ---- bounds ---------------------------------------------------------------------

# Names and strings up to this many bytes are decoded in place, longer ones from a heap copy.
UTF_IN_PLACE_LIMIT = 65536
# Texts up to this many bytes take the short-run paths (ASCII test, the name's zero-byte scan).
ASCII_SHORT_RUN = 64
# Runs of this many bytes and more are folded block-wise into the checksum.
CRC8_LONG_RUN = 16
# A cell with at least CELL_ROOM bytes from its name tag to the end of the
# buffer and a name of at most CELL_ROOMY_NAME bytes is read with only its
# runs' lengths tested against the end; other cells have every field tested.
CELL_ROOMY_NAME = 48
CELL_ROOM = 81
# A section holds this many cells on the stack; further ones go to the call's
# buffer, of twice as many cells at first and doubled whenever it fills.
SECTION_CELLS = 64
SECTION_BUFFER_FIRST = 2 * SECTION_CELLS

# The call's memo: a table of MEMO_FIRST_ENTRIES entries inside the call's
# record, heap tables four times larger up to MEMO_MAX_ENTRIES, each entry
# MEMO_SLOTS_PER_ENTRY slots; a name's first slot is the top bits of its hash,
# MEMO_FIRST_SLOT_BITS of them in the record's table; at most MEMO_PROBES
# slots are probed.
MEMO_FIRST_SLOT_BITS = 7
MEMO_SLOTS_PER_ENTRY = 4
MEMO_FIRST_ENTRIES = (1 << MEMO_FIRST_SLOT_BITS) // MEMO_SLOTS_PER_ENTRY
MEMO_MAX_ENTRIES = 1024
MEMO_PROBES = 8
# String values of 2 to VALUE_SHARE_MAX bytes are shared.
VALUE_SHARE_MAX = 64

# The lookup gate: a window of GATE_WINDOW lookups that finds fewer than
# GATE_WINDOW_FOUND pauses the lookups for GATE_FIRST_PAUSE texts, doubling
# after each poor window up to GATE_MAX_PAUSE; a window that finds enough
# resets the pause.
GATE_WINDOW = 64
GATE_WINDOW_FOUND = 8
GATE_FIRST_PAUSE = 512
GATE_MAX_PAUSE = 1 << 16

# The call's cells: a first table inside the call's record, for at most
# CELL_STORE_FIRST_MAX cells; once it holds that many, a heap table for at
# most CELL_STORE_MAX.
CELL_STORE_FIRST_MAX = 128
CELL_STORE_MAX = 1024
# The cells it keeps are found by their bytes too; the lookups by bytes of a
# column (its name's checksum and its value's type) rest after
# CELL_RUN_MISSES misses in a row.
CELL_RUN_MISSES = 4


def memo_tables():
    """The entries of the record's table, then of each heap table the memo grows to."""
    sizes = [MEMO_FIRST_ENTRIES]
    while sizes[-1] < MEMO_MAX_ENTRIES:
        sizes.append(min(sizes[-1] * 4, MEMO_MAX_ENTRIES))
    return tuple(sizes)


MEMO_TABLES = memo_tables()

# The names the C check compares with the sources, each found wherever under src/ it is defined.
C_CONSTANTS = (
    "VALUE_TYPE_INTEGER",
    "VALUE_TYPE_DOUBLE",
    "VALUE_TYPE_BOOLEAN",
    "VALUE_TYPE_STRING",
    "VALUE_TYPE_BINARY",
    "UTF_IN_PLACE_LIMIT",
    "ASCII_SHORT_RUN",
    "CRC8_LONG_RUN",
    "SECTION_CELLS",
    "CELL_ROOMY_NAME",
    "CELL_ROOM",
    "MEMO_FIRST_SLOT_BITS",
    "MEMO_SLOTS_PER_ENTRY",
    "MEMO_FIRST_ENTRIES",
    "MEMO_MAX_ENTRIES",
    "MEMO_PROBES",
    "VALUE_SHARE_MAX",
    "GATE_WINDOW",
    "GATE_WINDOW_FOUND",
    "GATE_FIRST_PAUSE",
    "GATE_MAX_PAUSE",
    "CELL_STORE_FIRST_MAX",
    "CELL_STORE_MAX",
    "CELL_RUN_MISSES",
)
