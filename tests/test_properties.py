"""Random valid rows decode to exactly what the encoder describes, on every path of the cell readers (cell_paths.py)."""

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from checks import same
from corvane_encoder import (
    INT64_MAX,
    INT64_MIN,
    NOVALUE,
    binary,
    boolean,
    data_cell,
    double,
    double_bits,
    encode_rows,
    expected,
    integer,
    pk_cell,
    row,
    string,
)

prefixes = st.integers(0, 0xFFFFFFFF)
int64s = st.integers(INT64_MIN, INT64_MAX)
texts = st.text(max_size=12)  # any code point but surrogates, NUL included
# Names may hold bytes after a zero byte that are not UTF-8: they are never decoded.
names = st.one_of(
    texts.map(lambda t: t.encode("utf-8")),
    st.tuples(texts, st.binary(max_size=4)).map(lambda p: p[0].encode("utf-8") + b"\x00" + p[1]),
)

pk_values = st.one_of(
    st.builds(integer, int64s, prefixes),
    st.builds(string, texts, prefixes),
    st.builds(binary, st.binary(max_size=16), prefixes),
)
booleans = st.one_of(
    st.builds(lambda p: boolean(False, raw=0, prefix=p), prefixes),
    st.builds(lambda raw, p: boolean(True, raw=raw, prefix=p), st.integers(1, 255), prefixes),
)
data_values = st.one_of(
    pk_values,
    st.builds(double, st.floats(), prefixes),
    st.builds(double_bits, st.integers(0, 2**64 - 1), prefixes),
    booleans,
)

pk_cells = st.builds(pk_cell, names, pk_values)
data_cells = st.builds(
    data_cell,
    names,
    st.one_of(st.just(NOVALUE), data_values),
    flag=st.one_of(st.none(), st.integers(0, 255)),
    int64=st.one_of(st.none(), int64s),
)


@st.composite
def rows(draw):
    pk = draw(st.one_of(st.none(), st.lists(pk_cells, max_size=3)))
    data = draw(st.one_of(st.none(), st.lists(data_cells, max_size=4)))
    if pk is None and data is None:
        pk = []
    return row(pk=pk, data=data, flag=draw(st.booleans()))


# cell_path holds no state, so one instance may serve every example.
@settings(
    max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture]
)
@given(st.lists(rows(), min_size=1, max_size=4))
def test_random_rows_decode_exactly(corvane, cell_path, rows_):
    rows_ = cell_path.rows(rows_)
    data = encode_rows(rows_)
    wanted = expected(rows_)
    same(corvane.parse_multiple_rows(data), wanted)
    same(corvane.parse_single_row(data), wanted[0])
