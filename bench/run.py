"""Benchmark: native_corvane.parse_multiple_rows against pickle, marshal and msgpack.

    python bench/run.py [--quick] [--cpu N] [--only PART] [--baseline DIR] [--plot bench/chart.png] [--json out.json]

Every loader turns its own encoding of the same rows into the same Python
objects (see bench/README.md). Calls are interleaved in a rotating order,
repeated many times with the cyclic GC left on, and reported as medians with
their interquartile spread. With --baseline, the native_corvane built in DIR
runs beside the installed one in the same process, as one more loader of the
Corvane buffer, and every shape reports the installed decoder against it.
"""

import argparse
import gc
import importlib.machinery
import importlib.util
import json
import marshal
import math
import multiprocessing
import os
import pickle
import platform
import statistics
import sys
import sysconfig
import time

import msgpack

import native_corvane

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import figures  # noqa: E402
import shapes  # noqa: E402

LOADERS = ("corvane", "pickle", "marshal", "msgpack")
# The decoders by loader name: the installed module, and with --baseline the
# one built in that folder under the name "baseline".
DECODERS = {"corvane": native_corvane}


def as_marshal(obj):
    """marshal has no bytearray: the same structure with bytes in its place."""
    if isinstance(obj, list):
        return [as_marshal(x) for x in obj]
    if isinstance(obj, tuple):
        return tuple(as_marshal(x) for x in obj)
    if isinstance(obj, bytearray):
        return bytes(obj)
    return obj


def has_bytearray(obj):
    if isinstance(obj, (list, tuple)):
        return any(has_bytearray(x) for x in obj)
    return isinstance(obj, bytearray)


def unshared(rows):
    """The rows with a str of its own for every name and string value, as a decode that shares none gives,
    and the list of the values' copies.

    pickle and marshal write a back-reference for an object they meet again,
    and their loaders then share it too: fed the decoder's shared names or
    values, they would build fewer objects than before and no longer be the
    baseline of earlier runs. The empty and one-character texts stay the
    interpreter's own. marshal also flags every object that has more than one
    reference when it is written: held in the list as well, each value's copy
    has two, as the decoder's own value has while its result is alive, so the
    input is the same whatever the decoder shares.
    """
    copies = []

    def own(value):
        if type(value) is str:
            value = value.encode().decode()
            copies.append(value)
        return value

    src = [
        tuple([(cell[0].encode().decode(),) + tuple(map(own, cell[1:])) for cell in section] for section in row)
        for row in rows
    ]
    return src, copies


def inputs(buf, shared=False):
    """Each loader's input, all holding the rows that the Corvane buffer holds."""
    out = native_corvane.parse_multiple_rows(buf)
    src, copies = (out, None) if shared else unshared(out)
    data = {
        "corvane": buf,
        "pickle": pickle.dumps(src, protocol=5),
        "marshal": marshal.dumps(as_marshal(src)),
        "msgpack": msgpack.packb(src, use_bin_type=True),
    }
    del src, copies
    assert pickle.loads(data["pickle"]) == out
    assert marshal.loads(data["marshal"]) == as_marshal(out)
    if "baseline" in DECODERS:
        data["baseline"] = buf
        assert DECODERS["baseline"].parse_multiple_rows(buf) == out, "the baseline decodes the buffer differently"
    note = "bytes in place of bytearray" if has_bytearray(out) else ""
    return out, data, note


def load_baseline(folder):
    """The native_corvane built in ``folder``, loaded beside the installed one.

    Both modules are named native_corvane, and CPython finds the init function
    by the last part of the name: under the name corvane_baseline.native_corvane
    the file is loaded as a module of its own, with its own copy of the library.
    """
    paths = [os.path.join(folder, "native_corvane" + suffix) for suffix in importlib.machinery.EXTENSION_SUFFIXES]
    path = next((p for p in paths if os.path.isfile(p)), None)
    if path is None:
        sys.exit(f"--baseline: none of {', '.join(map(os.path.basename, paths))} in {folder}")
    if os.path.samefile(path, native_corvane.__file__):
        sys.exit(f"--baseline: {path} is the installed module itself")
    name = "corvane_baseline.native_corvane"
    ext = importlib.machinery.ExtensionFileLoader(name, path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(name, ext, origin=path))
    ext.exec_module(module)
    assert module is not native_corvane and module.parse_multiple_rows is not native_corvane.parse_multiple_rows
    assert os.path.samefile(module.__file__, path)
    return module


def loader(name):
    if name in DECODERS:
        return DECODERS[name].parse_multiple_rows
    if name == "pickle":
        return pickle.loads
    if name == "marshal":
        return marshal.loads
    return lambda b: msgpack.unpackb(b, raw=False)


def measure(data, repeats):
    """Per loader, the list of call times in ns; calls interleaved, rotating order.

    A full collection before each call (not timed) puts every loader in the
    same collector state. Without it, which call pays for a full collection
    of the survivors of earlier calls depends on the phase of the collector's
    thresholds, and at a million rows that decides the median.

    The baseline decoder runs right beside the installed one, after it in one
    round of the rotation and before it in the next (repeats are rounded up to
    whole pairs of rounds). A decoder called right after the other is a few
    percent faster or slower than after another loader, depending on the
    shape, whichever of the two it is; the two orders cancel that in
    paired_baseline().
    """
    ring = [name for name in data if name != "baseline"]
    funcs = {name: (loader(name), data[name]) for name in data}
    times = {name: [] for name in data}
    if "baseline" in data:
        repeats = -(-repeats // (2 * len(ring))) * 2 * len(ring)
    perf = time.perf_counter_ns
    for r in range(repeats):
        k = r % len(ring)
        order = ring[k:] + ring[:k]
        if "baseline" in data:
            i = order.index("corvane")
            order[i:i + 1] = ["corvane", "baseline"] if (r // len(ring)) % 2 == 0 else ["baseline", "corvane"]
        for name in order:
            func, arg = funcs[name]
            # Every call starts from the same collector state; the GC stays on
            # during the call, so the collections its own objects trigger count.
            gc.collect()
            t0 = perf()
            res = func(arg)
            t1 = perf()
            del res
            times[name].append(t1 - t0)
    return times


def paired_baseline(times):
    """The median, over the repeats of the first order, of the geometric mean of
    the installed decoder's ratio to the baseline in that repeat and in the
    repeat of the same rotation in the other order (see measure())."""
    n = len(times) - 1
    ratios = [c / b for c, b in zip(times["corvane"], times["baseline"])]
    return statistics.median(
        math.sqrt(ratios[r] * ratios[r + n]) for r in range(len(ratios) - n) if (r // n) % 2 == 0
    )


def breakdown(data, rows, repeats):
    """Per loader (decoder and marshal), the medians in ns/row of the call with the
    collector off, of the young collection that it leaves behind, and the minor
    page faults a row of the call takes; calls interleaved, alternating order.

    With the collector on, the collection that a call's objects schedule runs
    as soon as the call returns, and the timings of measure() include it.
    """
    import resource

    def faults():
        return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

    funcs = [(name, loader(name), data[name]) for name in ("corvane", "marshal")]
    parts = {name: {"call": [], "collection": [], "faults": []} for name, _, _ in funcs}
    perf = time.perf_counter_ns
    for r in range(repeats):
        for name, func, arg in funcs if r % 2 == 0 else funcs[::-1]:
            gc.collect()
            gc.disable()
            try:
                f0 = faults()
                t0 = perf()
                res = func(arg)
                t1 = perf()
                f1 = faults()
                gc.collect(0)
                t2 = perf()
                del res
            finally:
                gc.enable()
            p = parts[name]
            p["call"].append((t1 - t0) / rows)
            p["collection"].append((t2 - t1) / rows)
            p["faults"].append((f1 - f0) / rows)
    return {name: {k: statistics.median(v) for k, v in p.items()} for name, p in parts.items()}


def summarise(times, data, rows):
    s = {}
    for name, ts in times.items():
        q = statistics.quantiles(ts, n=4)
        med = statistics.median(ts)
        s[name] = {
            "median_ns": med,
            "ns_per_row": med / rows,
            "iqr_pct": 100.0 * (q[2] - q[0]) / med,
            "mb_per_s": len(data[name]) / med * 1e3,
            "input_bytes": len(data[name]),
        }
    for name in times:
        s[name]["ratio"] = s["corvane"]["median_ns"] / s[name]["median_ns"]
        # The calls of one repeat run back to back, under the same load of the
        # machine: the median of the per-repeat ratios is steadier than the
        # ratio of the medians when that load drifts during the run.
        paired = [c / t for c, t in zip(times["corvane"], times[name])]
        s[name]["paired_ratio"] = statistics.median(paired)
    if "baseline" in times:
        s["baseline"]["paired_ratio"] = paired_baseline(times)
    return s


def interpreter_build():
    """The interpreter and how it links its runtime: a shared libpython reaches its
    thread state through __tls_get_addr, a static one does not, about a tenth of a row's
    instructions on the shared build."""
    shared = sysconfig.get_config_var("Py_ENABLE_SHARED")
    linked = "shared libpython" if shared else "static libpython"
    return f"{platform.python_implementation()} {platform.python_version()}, {linked}"


def print_table(title, s, note):
    print(f"\n{title} [{interpreter_build()}]")
    print(f"  {'loader':<9} {'ns/row':>10} {'IQR':>7} {'MB/s':>9} {'input MB':>9}   corvane / loader (paired)")
    for name, r in s.items():
        extra = f"   ({note})" if name == "marshal" and note else ""
        print(
            f"  {name:<9} {r['ns_per_row']:>10.1f} {r['iqr_pct']:>6.1f}% {r['mb_per_s']:>9.1f} "
            f"{r['input_bytes'] / 1e6:>9.2f}   {r['ratio']:.3f} ({r['paired_ratio']:.3f}){extra}"
        )


def largest_value(out):
    best = 0
    for pk, data in out:
        for cell in pk + data:
            for v in cell[1:]:
                if isinstance(v, (str, bytes, bytearray)):
                    best = max(best, sys.getsizeof(v))
    return best


def traced_call(func, arg):
    """(result, bytes it holds, peak traced beyond them) of one call, by tracemalloc.

    The bytes held are those allocated during the call that are still alive
    while its result is: the result itself. Imported here: PyPy has no
    tracemalloc, and runs the other parts.
    """
    import tracemalloc

    gc.collect()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        out = func(arg)
        current, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return out, current - base, peak - current


def memory(data, rows):
    """The decoder's memory of one call, and every loader's result bytes per row."""
    out, held, beyond = traced_call(native_corvane.parse_multiple_rows, data["corvane"])
    m = {"result": held, "beyond_result": beyond, "largest_value": largest_value(out), "bytes_per_row": {}}
    del out
    for name in data:
        out, held, _ = traced_call(loader(name), data[name])
        m["bytes_per_row"][name] = held / rows
        del out
    return m


def against_baseline(data, rows, s):
    """The installed decoder against the baseline on one shape: the time ratios
    from the summary ``s`` of their interleaved calls, and the result bytes a
    row of both and of marshal (tracemalloc, as memory() counts them)."""
    held = {}
    for name in ("corvane", "baseline", "marshal"):
        out, held[name], _ = traced_call(loader(name), data[name])
        del out
    return {
        "rows": rows,
        "ns_per_row": s["corvane"]["ns_per_row"],
        "baseline_ns_per_row": s["baseline"]["ns_per_row"],
        "ratio": s["baseline"]["ratio"],
        "paired_ratio": s["baseline"]["paired_ratio"],
        "bytes_per_row": held["corvane"] / rows,
        "baseline_bytes_per_row": held["baseline"] / rows,
        "bytes_ratio": held["corvane"] / held["baseline"],
        "marshal_bytes_per_row": held["marshal"] / rows,
    }


def print_against_baseline(path, comparison):
    print(f"\ninstalled decoder against the baseline ({path}) [{interpreter_build()}]:")
    print("time: ratio of the medians, (paired: median over the rounds of both orders); result bytes a row (tracemalloc)")
    print(f"  {'shape':<12} {'rows':>7} {'ns/row':>9} {'baseline':>9}   installed / baseline   "
          f"{'bytes/row':>9} {'baseline':>9} {'ratio':>6} {'marshal':>9}")
    for name, c in comparison.items():
        print(
            f"  {name:<12} {c['rows']:>7,} {c['ns_per_row']:>9.0f} {c['baseline_ns_per_row']:>9.0f}   "
            f"{c['ratio']:.3f} ({c['paired_ratio']:.3f})          {c['bytes_per_row']:>9,.0f} "
            f"{c['baseline_bytes_per_row']:>9,.0f} {c['bytes_ratio']:>6.3f} {c['marshal_bytes_per_row']:>9,.0f}"
        )


def warm_heap():
    """Keep freed memory in the process, as the heap of a long-running service does.

    Without this, glibc hands the pages of a freed large result back to the
    kernel, and the next call of every loader pays a page fault per 4 KiB: on
    the blob shape that cost is the same for every loader and hides the rest.
    """
    if not sys.platform.startswith("linux"):
        return False
    import ctypes

    try:
        libc = ctypes.CDLL(None)
        m_trim_threshold, m_mmap_threshold = -1, -3
        return bool(libc.mallopt(m_trim_threshold, 1 << 30)) and bool(libc.mallopt(m_mmap_threshold, 1 << 20))
    except (OSError, AttributeError):
        return False


def cpu_model():
    """The CPU's model name as Linux reports it, or the platform's processor string."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def load_average():
    try:
        return os.getloadavg()[0]
    except (OSError, AttributeError):
        return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="few repeats, scaling up to 100,000 rows")
    ap.add_argument("--plot", metavar="PNG", help="write a chart")
    ap.add_argument("--json", metavar="PATH", help="write all figures as JSON")
    ap.add_argument("--cold-heap", action="store_true", help="leave glibc's trimming of freed memory on")
    ap.add_argument("--only", choices=("shapes", "scaling", "memory", "breakdown"), action="append",
                    help="run only these parts (breakdown: the scaling series' call and collection timed apart)")
    ap.add_argument("--cpu", type=int, metavar="N",
                    help="run on CPU N alone once the inputs are encoded (Linux), as taskset -c N would")
    ap.add_argument("--shared-names", action="store_true",
                    help="give pickle and marshal the decoder's shared names (and values), which they then share too")
    ap.add_argument("--baseline", metavar="DIR",
                    help="also time the native_corvane built in DIR, in the same process, against the installed one")
    args = ap.parse_args()
    if args.baseline:
        DECODERS["baseline"] = load_baseline(args.baseline)
    parts = set(args.only or ("shapes", "scaling", "memory"))
    div = 10 if args.quick else 1

    warm = False if args.cold_heap else warm_heap()
    print(
        f"{platform.python_implementation()} {platform.python_version()} on {platform.machine()}, {platform.system()}; "
        f"gc enabled: {gc.isenabled()}; warm heap: {warm}"
    )
    print(f"installed decoder: {native_corvane.__file__}")
    started, load_before = time.time(), load_average()
    # The sources are those of the checkout this script is in: install the
    # module from the same checkout (bench/figures.py compares them with src/).
    report = {"python": sys.version.split()[0], "interpreter_build": interpreter_build(), "warm_heap": warm,
              "machine": platform.machine(), "cpu_model": cpu_model(), "cpus": os.cpu_count(), "cpu": args.cpu,
              "command": ["python", "bench/run.py"] + sys.argv[1:], "sources": figures.source_digest(),
              "shapes": {}, "scaling": {}, "memory": {}, "breakdown": {}}
    if args.baseline:
        print(f"baseline decoder:  {DECODERS['baseline'].__file__}")
        report["baseline"] = {"module": DECODERS["baseline"].__file__, "shapes": {}}
    repeats = {"narrow": 200, "wide": 60, "blob": 100, "varying": 150, "distinct": 150, "wide200": 60, "wide1000": 60,
               "categorical": 150}
    jobs = [(name, shapes.ROWS[name], repeats[name]) for name in shapes.SHAPES]
    series = {
        "narrow": [(1_000, 1000), (10_000, 200), (100_000, 30), (1_000_000, 9)],
        "wide": [(10_000, 60), (100_000, 9), (1_000_000, 5)],
    }
    if args.quick:
        series = {shape: [c for c in counts if c[0] <= 100_000] for shape, counts in series.items()}

    with multiprocessing.Pool(min(8, os.cpu_count() or 1)) as pool:
        t0 = time.time()
        buffers = {}
        if parts & {"shapes", "memory"}:
            for name, rows, _ in jobs:
                buffers[(name, rows)] = shapes.buffer(name, rows, pool)
        if parts & {"scaling", "breakdown"}:
            for shape, counts in series.items():
                for rows, _ in counts:
                    if (shape, rows) not in buffers:
                        buffers[(shape, rows)] = shapes.buffer(shape, rows, pool)
        print(f"inputs encoded in {time.time() - t0:.1f} s")
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
        print(f"pinned to CPU {args.cpu}")

    if "shapes" in parts:
        for name, rows, repeats in jobs:
            out, data, note = inputs(buffers[(name, rows)], args.shared_names)
            del out
            times = measure(data, max(5, repeats // div))
            s = summarise(times, data, rows)
            report["shapes"][name] = {"rows": rows, "loaders": s, "note": note}
            print_table(f"{name}, {rows:,} rows, {len(times['corvane'])} interleaved repeats", s, note)
            if args.baseline:
                report["baseline"]["shapes"][name] = against_baseline(data, rows, s)
            del data
        if args.baseline:
            print_against_baseline(report["baseline"]["module"], report["baseline"]["shapes"])

    if "scaling" in parts:
        for shape, counts in series.items():
            print(f"\nscaling, {shape} rows [{interpreter_build()}]: ratio corvane / loader [median of per-repeat ratios] (ns/row of each loader)")
            report["scaling"][shape] = []
            for rows, repeats in counts:
                out, data, note = inputs(buffers[(shape, rows)], args.shared_names)
                del out
                times = measure(data, max(3, repeats // div))
                s = summarise(times, data, rows)
                report["scaling"][shape].append({"rows": rows, "loaders": s})
                cells = "  ".join(
                    f"{n} {r['ratio']:.3f} [{r['paired_ratio']:.3f}] ({r['ns_per_row']:.0f})"
                    for n, r in s.items() if n != "corvane"
                )
                print(f"  {rows:>9,} rows: corvane {s['corvane']['ns_per_row']:.0f} ns/row   {cells}")
                del data

    if "breakdown" in parts:
        print(f"\nbreakdown [{interpreter_build()}], ns/row (medians): the call with the collector off, then the young collection it leaves;")
        print("minor page faults per row of the call; corvane / marshal of each")
        for shape, counts in series.items():
            report["breakdown"][shape] = []
            for rows, repeats in counts:
                out, data, _ = inputs(buffers[(shape, rows)], args.shared_names)
                del out
                b = breakdown(data, rows, max(3, repeats // div))
                report["breakdown"][shape].append({"rows": rows, "loaders": b})
                c, m = b["corvane"], b["marshal"]
                print(
                    f"  {shape:<7}{rows:>10,} rows: call {c['call']:7.0f} / {m['call']:7.0f} = "
                    f"{c['call'] / m['call']:.3f}   collection {c['collection']:7.0f} / {m['collection']:7.0f} = "
                    f"{c['collection'] / m['collection']:.3f}   faults {c['faults']:.2f} / {m['faults']:.2f}"
                )
                del data

    if "memory" in parts:
        print(f"\nmemory [{interpreter_build()}] (tracemalloc; plain malloc blocks are not traced): result bytes per row of each loader;")
        print("the decoder's peak beyond its result, and its largest single value")
        shown = list(LOADERS) + list(DECODERS)[1:]
        print(f"  {'shape':<12}" + "".join(f" {n:>8}" for n in shown) + "   peak beyond   largest value")
        for name, rows, _ in jobs:
            out, data, note = inputs(buffers[(name, rows)], args.shared_names)
            del out
            m = memory(data, rows)
            report["memory"][name] = m
            per_row = "".join(f" {m['bytes_per_row'][n]:>8,.0f}" for n in shown)
            print(f"  {name:<12}{per_row}   {m['beyond_result']:>9,} B   {m['largest_value']:>9,} B")
            del data

    load_after = load_average()
    report["load_average"] = None if load_before is None else [min(load_before, load_after), max(load_before, load_after)]
    report["seconds"] = round(time.time() - started)
    print(f"\nthe run took {report['seconds'] / 60:.1f} minutes")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
            f.write("\n")
    if args.plot:
        if not report["shapes"]:
            print("--plot needs the shapes part")
        else:
            figures.plot(args.plot, report)


if __name__ == "__main__":
    main()
