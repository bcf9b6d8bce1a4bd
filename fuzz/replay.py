"""Runs every input file of the given directories through both entry points,
checking the call contract; prints how many inputs ended in a result and how
many in each failure. Used by fuzz/coverage.sh, and handy for a corpus
gathered elsewhere: python fuzz/replay.py DIR..."""

import collections
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from corvane_contract import check_call  # noqa: E402

import native_corvane  # noqa: E402


def main(dirs):
    counts = collections.Counter()
    for d in dirs:
        for name in sorted(os.listdir(d)):
            with open(os.path.join(d, name), "rb") as f:
                data = f.read()
            for func in (native_corvane.parse_single_row, native_corvane.parse_multiple_rows):
                kind, value = check_call(func, data)
                counts["result" if kind == "ok" else type(value).__name__] += 1
    print("replayed:", ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))


if __name__ == "__main__":
    main(sys.argv[1:])
