"""Decode one fixed buffer N times, for instruction counts under callgrind.

    valgrind --tool=callgrind --callgrind-out-file=/dev/null \\
        python bench/instructions.py SHAPE ROWS N [MODULE_DIR]

The buffer comes from bench/shapes.py; MODULE_DIR, when given, is searched
first for native_corvane. Run it with N = 0 as well: that run builds the
buffer and imports the module but decodes nothing, and the difference of the
two totals divided by N * ROWS is the decoder's count per row, its result's
deallocation and the collections that its objects trigger included.
"""

import os
import sys

shape, rows, times = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if len(sys.argv) > 4:
    sys.path.insert(0, sys.argv[4])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import native_corvane  # noqa: E402
import shapes  # noqa: E402

data = shapes.buffer(shape, rows)
decode = native_corvane.parse_multiple_rows
for _ in range(times):
    result = decode(data)
    del result
