"""Checks that the bounds README.md states are the decoder's.

    python .ci/readme_facts.py README.md TESTS_DIR

Each bound is read from tests/decoder_facts.py, which the suite holds against
the sources; the example of a table wider than the name bound is decoded by
the installed module. Every phrase below must stand in the README (line
breaks count as spaces) with the figures filled in.
"""

import re
import sys


def main():
    readme, tests = sys.argv[1], sys.argv[2]
    sys.path.insert(0, tests)
    import decoder_facts as f
    from corvane_encoder import data_cell, encode_rows, row

    import native_corvane

    # A table of 2,000 columns, 20 rows: how many of the first row's names each later row shares.
    columns = 2000
    out = native_corvane.parse_multiple_rows(
        encode_rows([row(data=[data_cell(f"c{i:04d}", i) for i in range(columns)]) for _ in range(20)])
    )
    first = [cell[0] for cell in out[0][1]]
    shared = [sum(cell[0] is name for cell, name in zip(r[1], first)) for r in out[1:]]

    names, kib = f"{f.MEMO_MAX_ENTRIES:,}", f.UTF_IN_PLACE_LIMIT // 1024
    phrases = [
        f"up to {names} distinct names of up to {kib} KiB each",
        f"keeps the first {names} distinct names of the call",
        f"a table of up to {names} columns shares every name",
        f"Once {names} names are kept",
        f"with {columns:,} columns, each row after the first shared {min(shared):,} to {max(shared):,} of them",
        f"every name longer than {kib} KiB",
        f"up to {names} distinct values of 2 to {f.VALUE_SHARE_MAX} bytes",
        f"equal string values of 2 to {f.VALUE_SHARE_MAX} bytes",
        f"up to {f.CELL_STORE_FIRST_MAX:,} cells at first, then up to {f.CELL_STORE_MAX:,} cells",
        f"a name or a string value longer than {kib} KiB",
    ]
    text = re.sub(r"\s+", " ", open(readme, encoding="utf-8").read())
    missing = [p for p in phrases if p not in text]
    for p in phrases:
        print(("missing: " if p in missing else "stated:  ") + p)
    if missing:
        sys.exit(f"README.md does not state {len(missing)} of the decoder's bounds as they are")


if __name__ == "__main__":
    main()
