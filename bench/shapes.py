"""The row shapes of the benchmark, generated with fixed seeds.

Each builder returns the rows as described by the test encoder
(tests/corvane_encoder.py), which also writes the Corvane buffer.
"""

import os
import random
import string
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import corvane_encoder as enc  # noqa: E402

ASCII = string.ascii_letters + string.digits


def _text(rng, n):
    return "".join(rng.choice(ASCII) for _ in range(n))


def narrow(count, seed=1):
    """pk id (int above the small-int cache); a int, b 16-char str, c float, d bool."""
    rng = random.Random(seed)
    rows = []
    for _ in range(count):
        rows.append(
            enc.row(
                pk=[enc.pk_cell("id", rng.randrange(1_000, 2**31))],
                data=[
                    enc.data_cell("a", rng.randrange(-(2**31), 2**31)),
                    enc.data_cell("b", _text(rng, 16)),
                    enc.data_cell("c", rng.uniform(-1e6, 1e6)),
                    enc.data_cell("d", rng.random() < 0.5),
                ],
            )
        )
    return rows


# The 20 data cells of a wide row, in column order.
WIDE_COLUMNS = (
    ["int"] * 5 + ["int64full"] + ["float"] * 4 + ["str"] * 4 + ["bool"] * 2 + ["bin"] * 2 + ["none", "int+int64"]
)


def _wide_cell(rng, name, kind):
    """A data cell of one of the kinds of WIDE_COLUMNS."""
    if kind == "int":
        return enc.data_cell(name, rng.randrange(-(2**31), 2**31))
    if kind == "int64full":
        return enc.data_cell(name, rng.randrange(-(2**63), 2**63))
    if kind == "float":
        return enc.data_cell(name, rng.uniform(-1e9, 1e9))
    if kind == "str":
        return enc.data_cell(name, _text(rng, rng.randint(8, 40)))
    if kind == "bool":
        return enc.data_cell(name, rng.random() < 0.5)
    if kind == "bin":
        return enc.data_cell(name, rng.randbytes(32))
    if kind == "none":
        return enc.data_cell(name)
    return enc.data_cell(name, rng.randrange(0, 2**40), int64=rng.randrange(-(2**63), 2**63))


def wide(count, seed=2):
    """pk tenant (12-char str), id; 20 data cells col00..col19 of mixed types."""
    rng = random.Random(seed)
    rows = []
    for _ in range(count):
        data = [_wide_cell(rng, "col%02d" % i, kind) for i, kind in enumerate(WIDE_COLUMNS)]
        rows.append(
            enc.row(
                pk=[enc.pk_cell("tenant", _text(rng, 12)), enc.pk_cell("id", rng.randrange(1_000, 2**31))],
                data=data,
            )
        )
    return rows


def _very_wide(count, seed, columns, name_format):
    """pk id; ``columns`` data cells named by ``name_format``, all of one length, their
    kinds those of WIDE_COLUMNS in turn.

    Names of one length differ only in their digits: many of them share a length
    and a CRC-8.
    """
    rng = random.Random(seed)
    names = [name_format % i for i in range(columns)]
    assert len(set(map(len, names))) == 1, name_format
    kinds = [WIDE_COLUMNS[i % len(WIDE_COLUMNS)] for i in range(columns)]
    rows = []
    for _ in range(count):
        data = [_wide_cell(rng, name, kind) for name, kind in zip(names, kinds)]
        rows.append(enc.row(pk=[enc.pk_cell("id", rng.randrange(1_000, 2**31))], data=data))
    return rows


def wide200(count, seed=6):
    """pk id; 200 data cells c000..c199, the kinds of a wide row ten times over."""
    return _very_wide(count, seed, 200, "c%03d")


def wide1000(count, seed=7):
    """pk id; 1,000 data cells c0000..c0999, the kinds of a wide row fifty times over."""
    return _very_wide(count, seed, 1000, "c%04d")


def blob(count, seed=3):
    """pk id; one data cell payload holding 65,536 bytes."""
    rng = random.Random(seed)
    return [
        enc.row(
            pk=[enc.pk_cell("id", rng.randrange(1_000, 2**31))],
            data=[enc.data_cell("payload", rng.randbytes(65536))],
        )
        for _ in range(count)
    ]


# The data columns of a varying row: (name, kind).
VARYING_COLUMNS = [
    ("user_id", "int"), ("score", "float"), ("label", "str"), ("active", "bool"), ("region", "str"),
    ("count", "int"), ("ratio", "float"), ("comment", "str"), ("flagged", "bool"), ("version", "int"),
    ("updated_at", "int64"), ("checksum", "bin"),
]


def _value_cell(rng, name, kind):
    if kind == "int":
        return enc.data_cell(name, rng.randrange(-(2**31), 2**31))
    if kind == "float":
        return enc.data_cell(name, rng.uniform(-1e6, 1e6))
    if kind == "str":
        return enc.data_cell(name, _text(rng, rng.randint(4, 24)))
    if kind == "bool":
        return enc.data_cell(name, rng.random() < 0.5)
    if kind == "int64":
        return enc.data_cell(name, int64=rng.randrange(-(2**63), 2**63))
    return enc.data_cell(name, rng.randbytes(16))


def varying(count, seed=4):
    """pk id; of 12 data columns each row holds each with probability 3/4, rotated by the row's index."""
    rng = random.Random(seed)
    rows = []
    for n in range(count):
        shift = n % len(VARYING_COLUMNS)
        columns = VARYING_COLUMNS[shift:] + VARYING_COLUMNS[:shift]
        data = [_value_cell(rng, name, kind) for name, kind in columns if rng.random() < 0.75]
        rows.append(enc.row(pk=[enc.pk_cell("id", rng.randrange(1_000, 2**31))], data=data))
    return rows


def distinct(count, seed=5):
    """Names never repeat: pk k<seed>_<row>; 8 data cells c<seed>_<row>_<i> of mixed types."""
    rng = random.Random(seed)
    kinds = ["int", "float", "str", "bool", "int", "str", "float", "int"]
    rows = []
    for n in range(count):
        data = [_value_cell(rng, "c%d_%d_%d" % (seed, n, i), kind) for i, kind in enumerate(kinds)]
        rows.append(enc.row(pk=[enc.pk_cell("k%d_%d" % (seed, n), rng.randrange(1_000, 2**31))], data=data))
    return rows


# The repeating string columns of a categorical row: (name, values, weights).
# Short values of at most 16 distinct each, drawn with a skew, as such columns are.
CATEGORICAL_COLUMNS = [
    ("status", ["active", "pending", "suspended", "closed", "trial", "past_due"], [50, 15, 5, 20, 8, 2]),
    (
        "region",
        ["us-east-1", "us-east-2", "us-west-1", "us-west-2", "eu-west-1", "eu-west-2", "eu-central-1",
         "eu-north-1", "ap-south-1", "ap-northeast-1", "ap-southeast-1", "ap-southeast-2", "sa-east-1",
         "ca-central-1", "me-south-1", "af-south-1"],
        [20, 6, 3, 9, 12, 5, 8, 2, 6, 7, 5, 4, 3, 4, 3, 3],
    ),
    ("tier", ["free", "basic", "pro", "enterprise"], [55, 25, 15, 5]),
    ("currency", ["USD", "EUR", "GBP", "JPY", "INR", "BRL", "CAD", "AUD"], [45, 25, 8, 6, 6, 4, 3, 3]),
]


def categorical(count, seed=8):
    """pk id; a distinct account id, four string columns of few values (status, region,
    tier, currency), an amount, a count, a flag, and a free-text note of 12 to 60 characters."""
    rng = random.Random(seed)
    rows = []
    for _ in range(count):
        data = [enc.data_cell("account", rng.randrange(10**9, 10**10))]
        data += [enc.data_cell(name, rng.choices(values, weights)[0]) for name, values, weights in CATEGORICAL_COLUMNS]
        data += [
            enc.data_cell("amount", round(rng.uniform(0, 5_000), 2)),
            enc.data_cell("seats", rng.randrange(1, 500)),
            enc.data_cell("renews", rng.random() < 0.7),
            enc.data_cell("note", _text(rng, rng.randint(12, 60))),
        ]
        rows.append(enc.row(pk=[enc.pk_cell("id", rng.randrange(1_000, 2**31))], data=data))
    return rows


def encode(rows):
    return enc.encode_rows(rows)


CHUNK = 25_000


def _encode_chunk(job):
    shape, count, seed = job
    return b"".join(r.encode() for r in SHAPES[shape](count, seed))


def buffer(shape, count, pool=None):
    """The Corvane buffer of ``count`` rows of ``shape``.

    Rows are generated in chunks of CHUNK rows, chunk k with the seed
    (shape seed, k), so a buffer is the same whatever the pool size.
    """
    base = SEEDS[shape]
    jobs = []
    for k, start in enumerate(range(0, count, CHUNK)):
        jobs.append((shape, min(CHUNK, count - start), base * 1_000_003 + k))
    parts = pool.map(_encode_chunk, jobs) if pool is not None and len(jobs) > 1 else map(_encode_chunk, jobs)
    return enc.u32(enc.HEADER) + b"".join(parts)


# The rows of each shape in the benchmark's shapes part and in its instruction
# counts. wide200 and wide1000 hold 201,000 and 200,200 cells, about as many as
# 10,000 wide rows (220,000), and take about as long (some 100 ms a call of
# each loader): every name still comes back 1,000 or 200 times.
ROWS = {"narrow": 10_000, "wide": 10_000, "blob": 200, "varying": 10_000, "distinct": 10_000, "wide200": 1_000,
        "wide1000": 200, "categorical": 10_000}
SHAPES = {
    "narrow": narrow, "wide": wide, "blob": blob, "varying": varying, "distinct": distinct,
    "wide200": wide200, "wide1000": wide1000, "categorical": categorical,
}
SEEDS = {"narrow": 1, "wide": 2, "blob": 3, "varying": 4, "distinct": 5, "wide200": 6, "wide1000": 7, "categorical": 8}
