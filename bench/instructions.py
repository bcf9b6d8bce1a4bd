"""Instructions a row of parse_multiple_rows for every shape, and of one
parse_single_row call on the 53-byte worked example, under callgrind.

    python bench/instructions.py [--baseline DIR] [--calls K] [--repeat N] [--rows N] [--json PATH] [SHAPE ...]

For each case the buffer is encoded once, outside valgrind, and written to a
file. A worker (this script with --decode) then runs twice under
``valgrind --tool=callgrind`` with PYTHONHASHSEED=0: both runs read the file
and go round the same loop of 2K turns; one decodes in the first K turns, the
other in all of them. The difference of the two totals is K decodes, each with
the deallocation of its result and the collections its objects trigger, and
nothing else: the interpreter's start-up, the import, the reading of the file
and the loop itself cancel. Divided by K and by the rows, it is the count a
row. Each turn of a shape starts with gc.collect(), as bench/run.py does
before each timed call, so that every decode starts from the same collector
state; both runs collect in every turn, so these collections cancel too. The
single-row call's turns do without them.

The installed native_corvane is measured, or with --baseline the one in DIR.
Runs go in parallel, one on each CPU that this process may use
(taskset -c 6,7 python bench/instructions.py runs two at a time).
--repeat N runs each case N times and reports whether the totals agree.
"""

import gc
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

WORKED = "worked"  # the case of one parse_single_row call on the worked example
SINGLE_CALLS = 20_000


def worker(path, calls, turns, single, module_dir):
    """The loop that runs under callgrind: ``turns`` turns, a decode in the first ``calls``."""
    if module_dir:
        sys.path.insert(0, module_dir)
    import native_corvane

    print(native_corvane.__file__)
    with open(path, "rb") as f:
        data = f.read()
    if single:
        decode = native_corvane.parse_single_row
        for i in range(turns):
            if i < calls:
                decode(data)
        return
    decode = native_corvane.parse_multiple_rows
    collect = gc.collect
    for i in range(turns):
        collect()
        if i < calls:
            decode(data)


def worked_example(enc):
    """The buffer of one row, pk id = 1 and data v = "ab" (tests/test_encoder.py's golden one)."""
    data = enc.encode_rows([enc.row(pk=[enc.pk_cell("id", 1)], data=[enc.data_cell("v", "ab")])])
    assert len(data) == 53, len(data)
    return data


def callgrind(cpus, path, calls, turns, single, module_dir, options=("--callgrind-out-file=/dev/null",)):
    """The total instructions of one worker run, and the module file it loaded.

    ``options`` go to callgrind (bench/profile.py has it write its profile)."""
    import re
    import subprocess

    cpu = cpus.get()
    try:
        cmd = ["taskset", "-c", str(cpu), "valgrind", "--tool=callgrind", *options,
               sys.executable, os.path.abspath(__file__), "--decode", path, str(calls), str(turns)]
        if single:
            cmd.append("--single")
        if module_dir:
            cmd += ["--module-dir", module_dir]
        env = dict(os.environ, PYTHONHASHSEED="0")
        done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    finally:
        cpus.put(cpu)
    found = re.findall(r"^==\d+== Collected : (\d+)$", done.stderr, re.M)
    if done.returncode != 0 or len(found) != 1:
        raise RuntimeError(f"{' '.join(cmd)} failed ({done.returncode}):\n{done.stderr[-3000:]}")
    return int(found[0]), done.stdout.strip()


def import_shapes():
    """bench/shapes.py, imported from beside this file."""
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    import shapes

    return shapes


def check_cases(ap, cases, shapes, *extra):
    """Stops with the usage message when a case is neither a shape nor one of ``extra``; and without valgrind."""
    import shutil

    unknown = [c for c in cases if c not in shapes.SHAPES and c not in extra]
    if unknown:
        ap.error(f"unknown shape {', '.join(unknown)}; known: {', '.join([*shapes.SHAPES, *extra])}")
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is not on PATH (apt-get install valgrind)")


def cpu_queue():
    """The CPUs this process may use, one for each run at a time."""
    import queue

    cpus = queue.Queue()
    for cpu in sorted(os.sched_getaffinity(0)):
        cpus.put(cpu)
    return cpus


def write_case(tmp, case, rows):
    """Writes the buffer of ``case`` (a shape at ``rows`` rows, or the worked example) into ``tmp``; its path."""
    shapes = import_shapes()
    path = os.path.join(tmp, case + ".corvane")
    with open(path, "wb") as f:
        f.write(worked_example(shapes.enc) if case == WORKED else shapes.buffer(case, rows))
    return path


def loaded_module(modules, module_dir):
    """The one module file that every run loaded, from ``module_dir`` when it is given."""
    if len(modules) != 1 or (module_dir and os.path.dirname(next(iter(modules))) != module_dir):
        sys.exit(f"the runs loaded {', '.join(sorted(modules))}")
    return next(iter(modules))


def main():
    # The worker imports nothing else: less for callgrind to run through, and a
    # smaller heap for each gc.collect() to walk.
    if sys.argv[1:2] == ["--decode"]:
        path, calls, turns = sys.argv[2:5]
        rest = sys.argv[5:]
        single = "--single" in rest
        module_dir = rest[rest.index("--module-dir") + 1] if "--module-dir" in rest else None
        worker(path, int(calls), int(turns), single, module_dir)
        return
    import argparse
    import concurrent.futures
    import json
    import tempfile

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("shapes", nargs="*", metavar="SHAPE",
                    help=f"shapes to count (default: all, and {WORKED!r}, the single-row call)")
    ap.add_argument("--baseline", metavar="DIR", help="count the native_corvane in DIR instead of the installed one")
    ap.add_argument("--calls", type=int, default=2, metavar="K",
                    help=f"decodes a shape's count is taken over (default 2; the single-row call {SINGLE_CALLS:,})")
    ap.add_argument("--rows", type=int, metavar="N", help="rows of every shape (default: bench/run.py's, shapes.ROWS)")
    ap.add_argument("--repeat", type=int, default=1, metavar="N", help="run each case N times and compare")
    ap.add_argument("--json", metavar="PATH", help="write the counts as JSON")
    args = ap.parse_args()

    shapes = import_shapes()
    cases = args.shapes or list(shapes.SHAPES) + [WORKED]
    check_cases(ap, cases, shapes, WORKED)
    module_dir = os.path.abspath(args.baseline) if args.baseline else None
    cpus = cpu_queue()
    with tempfile.TemporaryDirectory(prefix="corvane-instructions.") as tmp:
        jobs = {}
        for case in cases:
            single = case == WORKED
            rows = 1 if single else args.rows or shapes.ROWS[case]
            path = write_case(tmp, case, rows)
            calls = SINGLE_CALLS if single else args.calls
            jobs[case] = (rows, calls, [(path, k, 2 * calls, single, module_dir) for k in (calls, 2 * calls)])
        with concurrent.futures.ThreadPoolExecutor(cpus.qsize()) as pool:
            futures = {
                case: [[pool.submit(callgrind, cpus, *run) for run in runs] for _ in range(args.repeat)]
                for case, (_, _, runs) in jobs.items()
            }
            totals = {case: [[f.result() for f in pair] for pair in pairs] for case, pairs in futures.items()}

    module = loaded_module({module for pairs in totals.values() for pair in pairs for _, module in pair}, module_dir)
    print(f"{module}, PYTHONHASHSEED=0; instructions of K decodes: the run of 2K decodes less the run of K")
    print(f"  {'case':<12} {'rows':>7} {'K':>6} {'run of K':>14} {'run of 2K':>14} {'a row':>10}  repeats")
    report = {"module": module, "python": sys.version.split()[0], "cases": {}}
    for case, pairs in totals.items():
        rows, calls, _ = jobs[case]
        diffs = [two - one for (one, _), (two, _) in pairs]
        same = all(pair == pairs[0] for pair in pairs)
        per_row = diffs[0] / (calls * rows)
        agree = f"{len(pairs)} runs, totals equal" if same else "differ: " + ", ".join(f"{d:,}" for d in diffs)
        if len(pairs) == 1:
            agree = "-"
        print(f"  {case:<12} {rows:>7,} {calls:>6,} {pairs[0][0][0]:>14,} {pairs[0][1][0]:>14,} {per_row:>10,.1f}  {agree}")
        report["cases"][case] = {"rows": rows, "calls": calls, "per_row": per_row,
                                 "totals": [[one, two] for (one, _), (two, _) in pairs], "differences": diffs}
    if WORKED in totals:
        print(f"  ({WORKED}: one parse_single_row call on the 53-byte worked example, a row being a call)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
