"""Writes the seed corpus of the fuzz harness into fuzz/corpus/, made with the test encoder.

Every value type in both sections, the cell flag and int64 extras (their
extremes too), the row flag, empty sections, odd value prefixes, zero and
non-UTF-8 bytes, several rows, names and values that the call's memo shares
(its heap table, a full memo, colliding hashes), and a few inputs that fail
at known points.
Run it again after changing the encoder; it rewrites the directory.
"""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from corvane_encoder import (  # noqa: E402
    INT64_MAX,
    INT64_MIN,
    binary,
    boolean,
    data_cell,
    double,
    double_bits,
    encode_rows,
    integer,
    pk_cell,
    raw_value,
    row,
    string,
    with_header,
)
from shared_name_cases import EDGE_VALUES, FULL, GROWN, VALUES, cells_row  # noqa: E402


def seeds():
    every_pk = [pk_cell("id", 1), pk_cell("s", "ab"), pk_cell("b", b"\x00\xff")]
    every_data = [
        data_cell("i", -1),
        data_cell("d", 1.5),
        data_cell("t", True),
        data_cell("f", boolean(False)),
        data_cell("s", "h\u00e9llo \u20ac"),
        data_cell("b", b"\x01\x02\x03"),
        data_cell("n"),
    ]
    yield "worked-example", encode_rows([row([pk_cell("id", 1)], [data_cell("v", "ab")])])
    yield "worked-example-row-flag", encode_rows([row([pk_cell("id", 1)], [data_cell("v", "ab")], flag=True)])
    yield "every-type", encode_rows([row(every_pk, every_data)])
    for cell in every_pk:
        yield f"pk-{cell.name.decode()}", encode_rows([row([cell])])
    for cell in every_data:
        yield f"data-{cell.name.decode()}", encode_rows([row(data=[cell])])
    yield "extras", encode_rows(
        [
            row(
                data=[
                    data_cell("g", flag=5),
                    data_cell("h", int64=7),
                    data_cell("x", 3, flag=0xFF, int64=INT64_MIN),
                    data_cell("y", "z", int64=INT64_MAX),
                    data_cell("w", True, flag=1),
                ]
            )
        ]
    )
    yield "int64-extremes", encode_rows(
        [row([pk_cell("lo", INT64_MIN), pk_cell("hi", INT64_MAX)], [data_cell("nan", double_bits(0x7FF8000000000001))])]
    )
    yield "empty-rows", encode_rows([row([]), row(data=[]), row([], [], flag=True)])
    yield "empty-names-and-values", encode_rows(
        [row([pk_cell("", ""), pk_cell("", b"")], [data_cell(""), data_cell("", string(""))])]
    )
    yield "value-prefixes", encode_rows(
        [row([pk_cell("p", integer(2, prefix=0xFFFFFFFF))], [data_cell("q", double(-0.0, prefix=0x12345678))])]
    )
    yield "zero-in-name", encode_rows([row(data=[data_cell(b"a\x00b", "x\x00y")])])
    yield "boolean-raw-bytes", encode_rows([row(data=[data_cell("c", boolean(True, raw=0x80)), data_cell("e", boolean(True, raw=2))])])
    yield "several-rows", encode_rows(
        [
            row([pk_cell("k", n)], [data_cell("v", "r" * n, int64=n), data_cell("w", bytes(range(n)))], flag=n % 2 == 1)
            for n in range(5)
        ]
    )
    # Names that repeat across rows, cells and sections, and names that differ only after a zero byte.
    yield "shared-names", encode_rows(
        [
            row([pk_cell("id", n), pk_cell("k", "x")], [data_cell("id", n * 0.5), data_cell(b"t\x00" + bytes([n])), data_cell("k")])
            for n in range(4)
        ]
    )
    # A memo that moves to its heap table, one that fills, and names whose hashes collide.
    yield "memo-grown", encode_rows([row(data=[data_cell(name, i) for name in GROWN[i:] + GROWN[:i]]) for i in range(3)])
    yield "memo-full", encode_rows([row(data=[data_cell(name) for name in FULL]), row(data=[data_cell(FULL[0]), data_cell(FULL[-1])])])
    yield "colliding-names", encode_rows(
        [row(data=[data_cell(name, k) for name in (b"nm005131", b"nm049352", b"cc99563", b"cc131645")]) for k in range(2)]
    )
    # String values that repeat, and values either side of the longest that is shared.
    values = VALUES + EDGE_VALUES
    yield "shared-values", encode_rows(
        [row([pk_cell("tenant", "t-%d" % (n % 2))], [data_cell("s", values[(n * 7 + k) % len(values)]) for k in range(12)]) for n in range(6)]
    )
    # Cells that one call shares from its second row on, beside floats and bytearrays that it never shares.
    yield "shared-cells", encode_rows([cells_row(n) for n in range(4)])
    # Inputs that fail at known points.
    yield "bad-utf8-string", encode_rows([row(data=[data_cell("s", string(b"\xff\xfe"))])])
    yield "bad-utf8-name", encode_rows([row(data=[data_cell(b"\xc3", 1)])])
    yield "unsupported-type", encode_rows([row([pk_cell("u", raw_value(4))])])
    yield "cell-checksum", encode_rows([row([pk_cell("id", 1, checksum=0)])])
    yield "row-checksum", encode_rows([row([pk_cell("id", 1)], checksum=0x55)])
    yield "trailing-byte", encode_rows([row([pk_cell("id", 1)])]) + b"\x01"
    yield "header-only", with_header(b"")
    yield "bad-header", encode_rows([row([])], header=0x76)
    yield "negative-length", with_header(bytes.fromhex("0103 04ffffffff"))


def main():
    out = os.path.join(HERE, "corpus")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    for name, data in seeds():
        with open(os.path.join(out, f"seed-{name}"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
