"""Writes rows.corvane, the small Corvane file that print_rows.py decodes.

The bytes come from the encoder that the tests use (tests/corvane_encoder.py),
so the file and the test suite agree on the format. Run it from anywhere:

    python examples/make_example.py [OUTPUT]

OUTPUT defaults to rows.corvane beside this script.
"""

import argparse
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

from corvane_encoder import data_cell, encode_rows, pk_cell, row  # noqa: E402

ROWS = [
    # Both sections, every value type, a cell without a value, and a cell
    # with a flag byte and an int64 element.
    row(
        pk=[pk_cell("id", 1), pk_cell("region", "eu-west")],
        data=[
            data_cell("name", "Ada"),
            data_cell("score", 97.5),
            data_cell("active", True),
            data_cell("badge", b"\x89PNG"),
            data_cell("nickname"),
            data_cell("logins", 12, flag=1, int64=1700000000),
        ],
    ),
    # The row flag changes only the row checksum, never the result.
    row(
        pk=[pk_cell("id", 2), pk_cell("region", "ap-south")],
        data=[data_cell("name", "Zoë"), data_cell("score", -0.25), data_cell("active", False)],
        flag=True,
    ),
    # A row with a data section only: its primary-key list comes back empty.
    row(data=[data_cell("note", "no key"), data_cell("checked_at", int64=-1)]),
]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("output", nargs="?", type=Path, default=HERE / "rows.corvane",
                    help="the file to write (default: rows.corvane beside this script)")
    out = ap.parse_args().output
    out.write_bytes(encode_rows(ROWS))
    print(f"wrote {out} ({out.stat().st_size} bytes, {len(ROWS)} rows)")


if __name__ == "__main__":
    main()
