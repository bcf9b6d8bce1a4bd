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


def wide(count, seed=2):
    """pk tenant (12-char str), id; 20 data cells col00..col19 of mixed types."""
    rng = random.Random(seed)
    rows = []
    for _ in range(count):
        data = []
        for i, kind in enumerate(WIDE_COLUMNS):
            name = "col%02d" % i
            if kind == "int":
                data.append(enc.data_cell(name, rng.randrange(-(2**31), 2**31)))
            elif kind == "int64full":
                data.append(enc.data_cell(name, rng.randrange(-(2**63), 2**63)))
            elif kind == "float":
                data.append(enc.data_cell(name, rng.uniform(-1e9, 1e9)))
            elif kind == "str":
                data.append(enc.data_cell(name, _text(rng, rng.randint(8, 40))))
            elif kind == "bool":
                data.append(enc.data_cell(name, rng.random() < 0.5))
            elif kind == "bin":
                data.append(enc.data_cell(name, rng.randbytes(32)))
            elif kind == "none":
                data.append(enc.data_cell(name))
            else:
                data.append(enc.data_cell(name, rng.randrange(0, 2**40), int64=rng.randrange(-(2**63), 2**63)))
        rows.append(
            enc.row(
                pk=[enc.pk_cell("tenant", _text(rng, 12)), enc.pk_cell("id", rng.randrange(1_000, 2**31))],
                data=data,
            )
        )
    return rows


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


SHAPES = {"narrow": narrow, "wide": wide, "blob": blob, "varying": varying, "distinct": distinct}
SEEDS = {"narrow": 1, "wide": 2, "blob": 3, "varying": 4, "distinct": 5}
