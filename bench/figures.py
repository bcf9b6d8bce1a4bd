"""Writes the benchmark figures that the documents show, from one results file.

    python bench/figures.py [--results bench/results.json]          write them
    python bench/figures.py --check [--results bench/results.json]  check them

bench/results.json is what `python bench/run.py --json bench/results.json`
writes. From it this script writes the table between the figures markers of
README.md, the results between those of bench/README.md, and bench/chart.png
(which carries the results file's SHA-256 in a PNG text chunk). With --check
it writes nothing: it fails, naming them, when the documents' figures or the
chart are not those of the results file, and it names the figures as stale
when the sources they were measured on (the C and C++ files of src/ and
CMakeLists.txt, recorded by run.py) are not the checkout's. Stale figures fail the check only with
--fail-stale: a change to src/ is measured again once it has settled.

Only the standard library is needed, but for matplotlib to draw the chart.
"""

import argparse
import hashlib
import json
import pathlib
import re
import struct
import sys
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results.json"
CHART = ROOT / "bench" / "chart.png"
# The PNG text chunk of the chart that names the results it was drawn from.
CHART_KEY = "Source"
OTHERS = ("pickle", "marshal", "msgpack")
# What each shape is, as the README's table names it.
SHAPE_LABELS = {
    "narrow": "narrow",
    "wide": "wide",
    "blob": "blob, 64 KiB binaries",
    "varying": "varying cells",
    "distinct": "distinct names",
    "wide200": "200 columns",
    "wide1000": "1,000 columns",
    "categorical": "categorical",
}


# The files of src/ that the library is compiled from.
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")


def source_digest(root=ROOT):
    """SHA-256 of what the library is built from: the C and C++ files under src/, and CMakeLists.txt."""
    digest = hashlib.sha256()
    files = [p for p in (root / "src").rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES]
    for path in sorted(files + [root / "CMakeLists.txt"]):
        digest.update(path.relative_to(root).as_posix().encode() + b"\0" + path.read_bytes() + b"\0")
    return digest.hexdigest()


def file_digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def _n(x):
    return f"{x:,.0f}"


def _ratio(loader):
    return f"{loader['ratio']:.3f} ({loader['paired_ratio']:.3f})"


def _conditions(r):
    cpu = f", pinned to CPU {r['cpu']}" if r.get("cpu") is not None else ""
    load = r.get("load_average")
    load = f", load {load[0]:.1f} to {load[1]:.1f} on {r['cpus']} CPUs" if load else ""
    return f"{r['interpreter_build']}, {r['machine']} ({r['cpu_model']}){cpu}{load}"


def readme_block(r):
    """The README's benchmark table and the lines around it."""
    lines = [
        f"One run of `bench/run.py`: {_conditions(r)}; sources {r['sources'][:12]}.",
        "Decoder time ÷ the other loader's, and in brackets the median of per-repeat ratios; below 1",
        "the decoder is faster.",
        "",
        "| shape | ÷ pickle | ÷ marshal | ÷ msgpack | result bytes/row: decoder | pickle | marshal | msgpack |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for name, shape in r["shapes"].items():
        ld = shape["loaders"]
        held = r["memory"][name]["bytes_per_row"]
        lines.append(
            f"| {SHAPE_LABELS.get(name, name)}, {shape['rows']:,} rows | "
            + " | ".join(_ratio(ld[o]) for o in OTHERS)
            + " | "
            + " | ".join(_n(held[o]) for o in ("corvane",) + OTHERS)
            + " |"
        )
    for name, series in r["scaling"].items():
        point = series[-1]
        lines.append(
            f"| {name}, {point['rows']:,} rows | "
            + " | ".join(_ratio(point["loaders"][o]) for o in OTHERS)
            + " | – | – | – | – |"
        )
    narrow = {p["rows"]: p["loaders"]["marshal"] for p in r["scaling"].get("narrow", [])}
    if 10_000 in narrow and len(narrow) > 1:
        most = max(narrow)
        lines += [
            "",
            f"÷ marshal at {most:,} narrow rows is {narrow[most]['ratio']:.3f} against "
            f"{narrow[10_000]['ratio']:.3f} at 10,000 in the same run.",
        ]
    return "\n".join(lines)


def guide_block(r):
    """bench/README.md's results: every shape, the scaling series and the memory."""
    lines = [
        f"Measured on {_conditions(r)}; sources {r['sources'][:12]}; `{' '.join(r['command'])}`,",
        f"{r['seconds'] / 60:.0f} minutes in all. Decoder ÷ loader is the ratio of the medians and, in brackets,",
        "the median of the per-repeat ratios.",
        "",
        "| shape | loader | ns/row | IQR | MB/s of its input | decoder ÷ loader (paired) | result bytes/row |",
        "|---|---|---|---|---|---|---|",
    ]
    for name, shape in r["shapes"].items():
        held = r["memory"][name]["bytes_per_row"]
        for loader, s in shape["loaders"].items():
            label = f"{loader} ({shape['note']})" if loader == "marshal" and shape["note"] else loader
            lines.append(
                f"| {name} ({shape['rows']:,} rows) | {label} | {_n(s['ns_per_row'])} | {s['iqr_pct']:.0f}% | "
                f"{_n(s['mb_per_s'])} | {_ratio(s)} | {_n(held[loader])} |"
            )
    for name, series in r["scaling"].items():
        lines += [
            "",
            f"Scaling, {name} rows: ns/row, and decoder ÷ loader (paired in brackets):",
            "",
            "| rows | decoder | " + " | ".join(OTHERS) + " |",
            "|---|---|" + "---|" * len(OTHERS),
        ]
        for p in series:
            ld = p["loaders"]
            lines.append(
                f"| {p['rows']:,} | {_n(ld['corvane']['ns_per_row'])} | "
                + " | ".join(f"{_n(ld[o]['ns_per_row'])} ({ld[o]['ratio']:.3f} [{ld[o]['paired_ratio']:.3f}])" for o in OTHERS)
                + " |"
            )
    lines += [
        "",
        "Memory (tracemalloc): result bytes a row of each loader, the decoder's peak beyond its",
        "result, and its largest single value:",
        "",
        "| shape | corvane | " + " | ".join(OTHERS) + " | peak beyond result | largest value |",
        "|---|---|" + "---|" * len(OTHERS) + "---|---|",
    ]
    for name, m in r["memory"].items():
        held = m["bytes_per_row"]
        lines.append(
            f"| {name} | " + " | ".join(_n(held[o]) for o in ("corvane",) + OTHERS)
            + f" | {_n(m['beyond_result'])} B | {_n(m['largest_value'])} B |"
        )
    return "\n".join(lines)


# The documents and the block each holds between its markers.
BLOCKS = (("README.md", "benchmarks", readme_block), ("bench/README.md", "results", guide_block))


def _marked(text, name):
    """The span of the text between "<!-- figures:NAME -->" and "<!-- figures:end -->"."""
    m = re.search(rf"<!-- figures:{name} -->\n(.*?)<!-- figures:end -->", text, re.S)
    return m.span(1) if m else None


def plot(path, r, source=None):
    """The chart: each shape's decode time relative to marshal.loads, and the scaling series."""
    import platform

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    results, scaling = r["shapes"], r["scaling"]
    fig, (left, right) = plt.subplots(1, 2, figsize=(18, 5), gridspec_kw={"width_ratios": [3, 2]})
    names = list(results)
    colours = {"corvane": "#d62728", "pickle": "#1f77b4", "marshal": "#2ca02c", "msgpack": "#9467bd",
               "baseline": "#7f7f7f"}
    shown = list(results[names[0]]["loaders"])
    width = 0.8 / len(shown)
    for i, loader_name in enumerate(shown):
        xs = [j + (i - (len(shown) - 1) / 2) * width for j in range(len(names))]
        ys = [results[n]["loaders"][loader_name]["median_ns"] / results[n]["loaders"]["marshal"]["median_ns"] for n in names]
        left.bar(xs, ys, width, label=loader_name, color=colours[loader_name])
        for x, y in zip(xs, ys):
            left.text(x, y + 0.02, f"{y:.2f}", ha="center", fontsize=5)
    left.set_xticks(range(len(names)))
    left.set_xticklabels([f"{n}\n({results[n]['rows']:,} rows)" for n in names], fontsize=7)
    left.set_ylabel("time / marshal.loads time (lower is faster)")
    left.set_title("Decode time relative to marshal.loads")
    top = max(v["loaders"][n]["median_ns"] / v["loaders"]["marshal"]["median_ns"] for v in results.values() for n in shown)
    left.set_ylim(0, top * 1.2)
    left.legend(fontsize=8, ncol=len(shown), loc="upper center")
    if scaling:
        for shape, style in (("narrow", "-"), ("wide", ":")):
            series = scaling.get(shape, [])
            counts = [p["rows"] for p in series]
            for loader_name in OTHERS:
                right.plot(counts, [p["loaders"][loader_name]["ratio"] for p in series], marker="o", ls=style,
                           label=f"{shape}: corvane / {loader_name}", color=colours[loader_name])
        right.set_xscale("log")
        right.axhline(1.0, color="grey", lw=0.8, ls="--")
        right.set_xlabel("rows per call")
        right.set_ylabel("ratio of median times")
        right.set_title("Scaling: narrow (solid) and wide (dotted) rows")
        right.legend(fontsize=7)
    build = r.get("interpreter_build") or f"CPython {platform.python_version()}"
    fig.suptitle(f"native_corvane on {build}, {r.get('machine') or platform.machine()}", fontsize=10)
    fig.tight_layout()
    metadata = {CHART_KEY: source} if source else {}
    fig.savefig(path, dpi=110, metadata=metadata)
    plt.close(fig)
    print(f"chart written to {path}")


def png_text(path):
    """The PNG's text chunks, by key."""
    data = path.read_bytes()
    out, pos = {}, 8
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"tEXt":
            key, _, value = body.partition(b"\0")
            out[key.decode("latin-1")] = value.decode("latin-1")
        elif kind == b"zTXt":
            key, _, rest = body.partition(b"\0")
            out[key.decode("latin-1")] = zlib.decompress(rest[1:]).decode("latin-1")
        elif kind == b"iTXt":
            key, _, rest = body.partition(b"\0")
            compressed, rest = rest[0], rest[2:]
            text = rest.split(b"\0", 2)[2]
            out[key.decode("utf-8")] = (zlib.decompress(text) if compressed else text).decode("utf-8")
        pos += 12 + length
    return out


def results_source(results_path):
    """What the chart names when drawn from this results file."""
    return f"{results_path.name} sha256 {file_digest(results_path)}"


def write(results_path, root=ROOT):
    r = json.loads(results_path.read_text(encoding="utf-8"))
    for doc, name, make in BLOCKS:
        path = root / doc
        text = path.read_text(encoding="utf-8")
        span = _marked(text, name)
        if span is None:
            sys.exit(f"{doc} has no <!-- figures:{name} --> ... <!-- figures:end --> block")
        path.write_text(text[:span[0]] + make(r) + "\n" + text[span[1]:], encoding="utf-8")
        print(f"{doc}: figures written")
    plot(root / "bench" / "chart.png", r, results_source(results_path))


def check(results_path, root=ROOT, fail_stale=False):
    """The problems found, as lines; empty when every figure is the results file's."""
    r = json.loads(results_path.read_text(encoding="utf-8"))
    problems = []
    for doc, name, make in BLOCKS:
        text = (root / doc).read_text(encoding="utf-8")
        span = _marked(text, name)
        if span is None:
            problems.append(f"{doc}: no <!-- figures:{name} --> ... <!-- figures:end --> block")
            continue
        want, got = make(r).splitlines(), text[span[0]:span[1]].splitlines()
        for i, (w, g) in enumerate(zip(want, got)):
            if w != g:
                problems.append(f"{doc}: the {name} figures differ from {results_path.name}, first in:\n"
                                f"  document: {g}\n  results:  {w}")
                break
        else:
            if len(want) != len(got):
                problems.append(f"{doc}: the {name} figures have {len(got)} lines, {results_path.name} gives {len(want)}")
    chart = root / "bench" / "chart.png"
    drawn = png_text(chart).get(CHART_KEY) if chart.is_file() else None
    if drawn != results_source(results_path):
        problems.append(f"bench/chart.png: drawn from {drawn or 'no results file named'}, not from {results_source(results_path)}")
    stale = []
    now = source_digest(root)
    if r["sources"] != now:
        stale.append(
            f"stale: the figures were measured on sources {r['sources'][:12]}, and those of src/ with CMakeLists.txt are now "
            f"{now[:12]}: README.md's benchmark table, bench/README.md's results and bench/chart.png "
            f"(measure again, then write them: see bench/README.md)"
        )
    return problems + (stale if fail_stale else []), ([] if fail_stale else stale)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--results", type=pathlib.Path, default=RESULTS, help="the results file (default: %(default)s)")
    ap.add_argument("--check", action="store_true", help="write nothing; fail if a figure is not the results file's")
    ap.add_argument("--fail-stale", action="store_true", help="with --check, fail on stale figures too")
    args = ap.parse_args()
    if not args.check:
        write(args.results)
        return
    problems, warnings = check(args.results, fail_stale=args.fail_stale)
    for line in warnings:
        print(f"WARNING: {line}")
    for line in problems:
        print(f"FAIL: {line}")
    if problems:
        sys.exit(1)
    print(f"every figure of README.md, bench/README.md and bench/chart.png is that of {args.results.name}")


if __name__ == "__main__":
    main()
