"""Where the instructions of parse_multiple_rows go, function by function, for
every shape, under callgrind.

    python bench/profile.py [--baseline DIR] [--calls K] [--rows N] [--json PATH] [-v] [SHAPE ...]

The method is bench/instructions.py's, with its worker: each shape's buffer is
encoded once outside valgrind, and the worker runs twice under callgrind
(PYTHONHASHSEED=0), 2K turns each with gc.collect() at every turn, decoding in
the first K turns of one run and in all turns of the other. Here callgrind
also writes its profile, line by line, and the difference of the two profiles
is the cost of K decodes, split

  - by function, into the decoder's own code (the self cost of every function
    in the object of the native_corvane library that the worker loaded) and
    the interpreter's work in categories: creating objects, freeing them, the
    young collections, __tls_get_addr, and other (see CATEGORIES);
  - the own code by the source line each instruction came from, which
    callgrind takes from the library's debug information, also for inlined
    code: each line falls in the function of the source file that holds it,
    and each function in a part of the decoder (see PARTS). A line of another
    header (a compiler intrinsic, the C library's memcpy) goes to the
    functions of the decoder it was inlined into, as the library's debug
    information gives them (objdump, addr2line). Build the library with -g
    for this (-g leaves its instructions as they are; without debug
    information all own code falls in "anything else").

For each shape it prints the instructions a row (bench/instructions.py's
figure), each category's share, and "own a cell": the own code's
instructions a row divided by the cells a row (primary-key plus data cells,
counted by decoding the buffer once outside valgrind), in all and for each
part. Functions that the tables do not place are listed with their
instructions, so that the tables can follow the code, and so are the largest
functions of "other" (with -v, of every category).

The installed native_corvane is profiled, or with --baseline the one in DIR.
Runs go in parallel, one on each CPU that this process may use.
"""

import collections
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import instructions  # noqa: E402

# The interpreter's functions by category, the first pattern that matches a
# function's name (its C name, before any argument list) deciding. Anything
# unmatched is "other".
CATEGORIES = [
    ("tls", r"^__tls_get_addr$"),
    ("collection", r"^(gc_|_PyGC_|PyGC_|_PyObject_GC_IS_TRACKED)|^(update_refs|subtract_refs|move_unreachable|"
                   r"move_legacy_finalizers|move_legacy_finalizer_reachable|deduce_unreachable|visit_\w+|"
                   r"\w+_?traverse|handle_legacy_finalizers|finalize_garbage|delete_garbage|check_garbage|"
                   r"validate_list|clear_unreachable_mask|untrack_\w+|_PyTuple_MaybeUntrack|_PyDict_MaybeUntrack|"
                   r"collect\w*|invoke_gc_callback|_Py_RunGC|_Py\w+_ClearFreeLists?|_PyGC_ClearAllFreeLists|clear_freelists|"
                   r"maybe_freelist_clear)$"),
    ("freeing", r"(_dealloc|dealloc)$|^(_PyObject_Free|PyObject_Free|_PyMem_\w*Free|pymalloc_free|free_arena|"
                r"_Py_Dealloc|_Py_DecRef|Py_DecRef|PyObject_GC_Del|list_clear|tuple_clear|insert_to_usedpool|"
                r"insert_to_freepool|free|cfree|_int_free|"
                r"_PyObject_ClearManagedDict|PyObject_ClearWeakRefs|subtype_clear|_Py_Dealloc\w*|_PyTrash_\w+|"
                r"_PyTrash_thread_deposit_object|_PyTrash_thread_destroy_chain|PyMem_Free|PyMem_RawFree)$"),
    ("creating", r"^(PyLong_From\w+|_PyLong_New|_PyLong_FromMedium|_PyLong_FromLarge|long_alloc|"
                 r"PyFloat_FromDouble|PyTuple_New|_PyTuple_FromArray|tuple_alloc|PyList_New|_PyList_New|"
                 r"PyUnicode_\w+|_PyUnicode_\w+|unicode_decode_utf8|ascii_decode|find_maxchar\w*|unicode_char|"
                 r"PyByteArray_\w+|bytearray_\w+|PyBytes_FromStringAndSize|_PyBytes_FromSize|"
                 r"_PyObject_Malloc|PyObject_Malloc|_PyMem_\w*Malloc|_PyObject_Calloc|PyObject_Realloc|"
                 r"_PyObject_Realloc|pymalloc_alloc|pymalloc_realloc|allocate_from_new_pool|new_arena|"
                 r"_PyObject_GC_New|_PyObject_GC_NewVar|_PyObject_GC_Link|_PyObject_GC_Resize|gc_alloc|"
                 r"PyObject_GC_UnTrack|PyObject_GC_Track|_PyObject_GC_TRACK|_PyObject_GC_UNTRACK|"
                 r"_PyObject_Init|_PyObject_InitVar|PyType_GenericAlloc|_PyType_AllocNoTrack|"
                 r"malloc|_int_malloc|realloc|_int_realloc|calloc|memcpy\w*|__memcpy\w*|__memmove\w*|"
                 r"__memset\w*|_PyObject_New|_PyObject_NewVar|_Py_NewReference|PyMem_Malloc|PyMem_Calloc|"
                 r"PyMem_Realloc|PyList_Append|_PyList_AppendTakeRef\w*|list_resize|app1)$"),
]
CATEGORY_PATTERNS = [(cat, re.compile(pattern)) for cat, pattern in CATEGORIES]
CATEGORY_NAMES = {"own": "own code", "creating": "creating", "freeing": "freeing", "collection": "young collection",
                  "tls": "__tls_get_addr", "other": "other"}

# The decoder's parts, and the functions of its sources in each. A line of a
# source file belongs to the function whose definition holds it, and so to
# that function's part, or to its file's (FILE_PARTS, MIXED_FILES); a function
# of a MIXED_FILES file that PARTS does not name is listed, so that it can be
# placed. Lines of the interpreter's headers (Py_INCREF and the like) are
# part 6; a line of another header (the compiler's intrinsics, the C
# library's fortified memcpy) goes to the parts of the functions it was
# inlined into (in proportion to its instructions in each, when they are of
# several parts, which is listed), else to the part of the function callgrind
# names it in.
PART_NAMES = {
    1: "tags, lengths, bounds",
    2: "checksums",
    3: "memo hash and find",
    4: "cell store",
    5: "UTF-8 and ASCII, the copy into a str",
    6: "values, tuples, lists, references",
    7: "anything else",
}
PARTS = {
    1: ["read_value", "read_cell_name", "read_cell_checksum", "read_primary_key_column_checked",
        "read_column_checked", "checksum_when_built", "scan_run", "scan_value", "scan_cell", "pass_scanned_cell",
        "read_primary_key_column", "read_column", "error_pending", "tag_offset", "stream_failed_at",
        "stream_fail", "read_tag", "read_raw_byte", "read_raw_little_endian32", "read_raw_little_endian64",
        "require_bytes", "read_utf_string", "read_utf_run", "as_signed64", "as_signed32", "read_section_cells",
        "read_row_without_header", "load_little_endian32", "load_little_endian64", "value_type",
        "value_type_accepted", "read_cell_checked", "pass_cell", "pass_cell_tail", "read_cell", "read_cell_near_end", "read_section", "read_row_sections"],
    2: ["name_crc"],
    3: ["hash_words", "shared_name_text", "names_gated", "name_find", "name_follow", "name_text", "name_order_init",
        "name_order_row", "name_guessed", "name_is_cell", "name_after_guess", "name_first_words", "name_char",
        "name_char_first", "name_order_release", "name_at", "name_place", "name_looked_up"],
    4: ["shared_cell", "int64_may_share", "value_may_share", "small_int"],
    5: ["decode_utf8_run", "build_name_text", "build_text", "load64", "load32", "or_of_words", "ascii_run",
        "first_zero_in_word", "zero_byte_offset", "ascii_text", "copy_words", "bytes_below", "first_zero_in_word32",
        "zero_byte_offset_ascii", "ascii_without_zero", "build_any_name_text"],
    6: ["integer_object", "double_object", "boolean_object", "string_object", "new_bytearray", "binary_object",
        "value_object", "release_copy", "new_cell", "build_cell", "build_scanned_cell", "found_cell", "list_of",
        "section_room", "section_buffer_release", "section_buffer_init", "build_passed_cell", "cell_of_parts",
        "list_take_items"],
}
FUNCTION_PARTS = {name: part for part, names in PARTS.items() for name in names}
# Files whose functions all belong to one part.
FILE_PARTS = {
    "crc8.h": 2, "crc8.cpp": 2,
    "memo.h": 3, "memo.cpp": 3,
    "cell_store.h": 4, "cell_store.cpp": 4, "gate.h": 4,
    "texts.h": 5,
    "module.cpp": 7, "call.cpp": 7, "call.h": 7,
}
# Files of functions of several parts, and the part of a function that PARTS
# does not name, which is listed. An unknown function of cells.cpp is most
# likely a new reader of tags and lengths.
MIXED_FILES = {"cells.cpp": 1, "decoder.h": 1, "row.cpp": 1, "values.h": 1, "words.h": 5, "names.h": 3}
PYTHON_HEADERS = re.compile(r"/include/python3\.\d+t?/")

CPP_NAME = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*\(")
ATTRIBUTE = re.compile(r"__attribute__\s*\(\(.*?\)\)")


def c_name(function):
    """The plain name of a function as callgrind shows it: read_column(InputStream*, ...) [clone .constprop.0],
    memo_grow.part.0 and tupledealloc'2 (a recursive call) are read_column, memo_grow and tupledealloc."""
    name = function.split("(", 1)[0].split("'", 1)[0].strip()
    return name.split(".", 1)[0] if not name.startswith("0x") else name


def category(obj, function, module_file):
    if obj == module_file:
        return "own"
    name = c_name(function)
    return next((cat for cat, pattern in CATEGORY_PATTERNS if pattern.search(name)), "other")


def function_spans(path):
    """[(first line, last line, name)] of every function defined in the source file: from the line at column 0
    that starts its definition to its closing brace at column 0."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    spans = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line[:1].isalpha() and line[:1] != "_":
            i += 1
            continue
        # A definition's head may span lines; it ends at the brace that opens
        # the body, a declaration's at its semicolon.
        first, head = i, ""
        while i < len(lines):
            head += " " + lines[i].split("//", 1)[0]
            if "{" in head or head.rstrip().endswith(";"):
                break
            i += 1
        head = ATTRIBUTE.sub(" ", head)
        name = CPP_NAME.search(head.split("{", 1)[0])
        if "{" not in head or name is None or head.split("{", 1)[0].rstrip().endswith("="):
            i += 1
            continue
        if head.count("{") <= head.count("}"):  # a body on the line of its head
            last = i
        else:
            last = next((j for j in range(i + 1, len(lines)) if lines[j].startswith("}")), len(lines) - 1)
        spans.append((first + 1, last + 1, name.group(1)))
        i = last + 1
    return spans


class Sources:
    """The function that holds a line of one of the decoder's sources, read from the file the debug information
    names or, when that is gone, from the same path under this checkout's src/."""

    def __init__(self):
        self.spans = {}
        self.missing = set()
        self.substituted = set()
        self.lines_seen = False  # whether any own code came with a line of the decoder's sources

    def path(self, name):
        if os.path.exists(name):
            return name
        tail = os.path.normpath(name).rsplit("/src/", 1)
        local = os.path.join(HERE, "..", "src", tail[-1])
        if len(tail) == 2 and os.path.exists(local):
            self.substituted.add(name)
            return local
        self.missing.add(name)
        return None

    def file_spans(self, name):
        if name not in self.spans:
            path = self.path(name)
            self.spans[name] = function_spans(path) if path else []
        return self.spans[name]

    def function(self, name, line):
        for first, last, function in self.file_spans(name):
            if first <= line <= last:
                return function
        return None

    def defined_in(self, function):
        """The file, of those read, that defines ``function``; None when none does."""
        return next((name for name, spans in self.spans.items() if any(f == function for _, _, f in spans)), None)


def read_profile(path, module_file):
    """From a callgrind profile written with --dump-instr=no --compress-strings=no --compress-pos=no: the total,
    the self cost by (object, function), and the own code's cost by (file, line, function)."""
    by_function = collections.Counter()
    by_line = collections.Counter()
    total = None
    obj = file = fl = function = None
    call_cost_next = False
    with open(path) as f:
        for line in f:
            c = line[0]
            if c.isdigit():
                if call_cost_next:  # the inclusive cost of the call just named
                    call_cost_next = False
                    continue
                number, cost = line.split()[:2]
                cost = int(cost)
                by_function[obj, function] += cost
                if obj == module_file:
                    by_line[file, int(number), function] += cost
            elif line.startswith("fn="):
                function = line[3:-1]
                file = fl
            elif line.startswith("fl="):
                fl = file = line[3:-1]
            elif line.startswith(("fi=", "fe=")):
                file = line[3:-1]
            elif line.startswith("ob="):
                obj = os.path.realpath(line[3:-1]) if line[3:-1] != "???" else "???"
            elif line.startswith("calls="):
                call_cost_next = True
            elif line.startswith("totals:") or line.startswith("summary:"):
                total = int(line.split()[1])
    return total, by_function, by_line


def profile_run(cpus, path, calls, turns, module_dir, out):
    """Runs the worker under callgrind writing its profile to ``out``; the profile read, and the module's file."""
    options = (f"--callgrind-out-file={out}", "--dump-instr=no", "--compress-strings=no", "--compress-pos=no")
    collected, module = instructions.callgrind(cpus, path, calls, turns, False, module_dir, options)
    module_file = os.path.realpath(module)
    total, by_function, by_line = read_profile(out, module_file)
    if not total == collected == sum(by_function.values()):
        raise RuntimeError(f"{out}: the profile's total {total} and its functions' sum {sum(by_function.values())}"
                           f" are not both callgrind's {collected}")
    os.unlink(out)
    return module, total, by_function, by_line


def cells_a_row(path, module_dir):
    """Primary-key plus data cells a row of the buffer, decoded once by the module profiled."""
    if module_dir and module_dir not in sys.path:
        sys.path.insert(0, module_dir)
    import native_corvane

    with open(path, "rb") as f:
        rows = native_corvane.parse_multiple_rows(f.read())
    return sum(len(pk) + len(data) for pk, data in rows) / len(rows)


def function_part(file, function):
    """The part of a function of the source file ``file``, and whether the tables name it (by the function, or
    by a file of one part)."""
    base = os.path.basename(file)
    if function in FUNCTION_PARTS:
        return FUNCTION_PARTS[function], True
    if base in FILE_PARTS:
        return FILE_PARTS[base], True
    return MIXED_FILES.get(base, 7), False


def project_file(file):
    """Whether ``file`` is one of the decoder's sources that the tables know."""
    return os.path.basename(file) in FILE_PARTS or os.path.basename(file) in MIXED_FILES


LOCATION = re.compile(r"^(\S+):(\d+)(?: \(discriminator \d+\))?$")


def inlined_from(library, lines, sources):
    """For each line of another header in ``lines`` ((file, line, symbol) of the own code), the functions of the
    decoder's sources that the header's code was inlined into there: {key: Counter((part, function): instructions
    of the library)}. The inline chain of every instruction of the library at that line of the header, within that
    symbol, is read from the debug information (objdump, addr2line); its first place in a source of the decoder
    gives the function. An empty result when the tools or the information are missing."""
    import shutil
    import subprocess

    wanted = {(file, line, c_name(symbol)) for file, line, symbol in lines
              if not project_file(file) and not PYTHON_HEADERS.search(file) and file != "???"}
    if not wanted or not shutil.which("objdump") or not shutil.which("addr2line"):
        return {}
    listing = subprocess.run(["objdump", "-d", "-l", "-C", "--no-show-raw-insn", library],
                             capture_output=True, text=True).stdout
    addresses = collections.defaultdict(list)
    symbol = place = None
    for text in listing.split("\n"):
        if text[:1].isspace():
            address = text.strip().split(":", 1)[0]
            if place is not None and (place[0], place[1], symbol) in wanted:
                addresses[place[0], place[1], symbol].append(address)
        elif text.endswith(">:"):
            symbol, place = c_name(text.split("<", 1)[1][:-2]), None
        elif LOCATION.match(text):
            file, line = LOCATION.match(text).groups()
            place = (file, int(line))
    ordered = [(key, a) for key, found in addresses.items() for a in found]
    chains = subprocess.run(["addr2line", "-a", "-i", "-f", "-e", library, *(a for _, a in ordered)],
                            capture_output=True, text=True).stdout.split("\n")
    # Each address, then (function, place) pairs from the innermost inline
    # frame out; only the places are used.
    places = []
    for text in chains:
        if text.startswith("0x"):
            places.append([])
        elif places and LOCATION.match(text):
            places[-1].append(LOCATION.match(text).groups())
    callers = collections.defaultdict(collections.Counter)
    for (key, _), frames in zip(ordered, places):
        first = next(((file, int(line)) for file, line in frames if project_file(file)), None)
        if first is None:
            continue
        function = sources.function(*first)
        part, _ = function_part(first[0], function)
        callers[key][part, function or os.path.basename(first[0])] += 1
    return callers


def own_parts(by_line, sources, inlined):
    """The own code's cost by part, and the functions and files that the tables did not place."""
    parts = collections.Counter()
    unplaced = collections.Counter()
    for file, _, _ in by_line:
        if project_file(file):
            sources.file_spans(file)
    for (file, line, symbol), cost in by_line.items():
        base = os.path.basename(file)
        if PYTHON_HEADERS.search(file):
            parts[6] += cost
            continue
        if project_file(file):
            function = sources.function(file, line)
            part, named = function_part(file, function)
            if not named:
                unplaced[f"{base}: {function or f'line {line}, outside any function'} (part {part})"] += cost
            parts[part] += cost
            continue
        # A line of another header (an intrinsic, a fortified memcpy) or of
        # no known file: by the functions it was inlined into, in proportion
        # to their instructions there, else by the function it was compiled
        # into.
        callers = inlined.get((file, line, c_name(symbol)))
        if callers:
            whole = sum(callers.values())
            for (part, function), n in callers.items():
                parts[part] += cost * n / whole
            if len({part for part, _ in callers}) > 1:
                into = ", ".join(f"{function} (part {part}) {n}" for (part, function), n in callers.most_common())
                unplaced[f"{file}:{line} in {c_name(symbol)}, split: of its {whole} instructions {into}"] += cost
        else:
            part, _ = function_part(sources.defined_in(c_name(symbol)) or "", c_name(symbol))
            parts[part] += cost
            unplaced[f"{file}:{line} in {c_name(symbol)} (part {part})"] += cost
    return parts, unplaced


def profile_shape(runs, calls, rows, cells, sources):
    """The figures of one shape from its two runs (K decodes and 2K)."""
    (_, one, functions_one, lines_one), (_, two, functions_two, lines_two) = runs
    functions = collections.Counter(functions_two)
    functions.subtract(functions_one)
    lines = collections.Counter(lines_two)
    lines.subtract(lines_one)
    decodes = calls * rows
    module_file = os.path.realpath(runs[0][0])
    categories = collections.Counter()
    named = {cat: collections.Counter() for cat in CATEGORY_NAMES}
    for (obj, function), cost in functions.items():
        cat = category(obj, function, module_file)
        categories[cat] += cost
        name = c_name(function)
        named[cat][name if not name.startswith("0x") else f"{name} in {os.path.basename(obj)}"] += cost
    parts, unplaced = own_parts(lines, sources, inlined_from(module_file, +lines, sources))
    sources.lines_seen |= any(f in sources.spans for f, _, _ in lines)
    assert abs(sum(parts.values()) - categories["own"]) <= 1e-9 * categories["own"] + 1, (parts, categories["own"])
    own_row = categories["own"] / decodes
    return {
        "rows": rows, "calls": calls, "cells_a_row": cells, "totals": [one, two], "per_row": (two - one) / decodes,
        "categories": {cat: categories[cat] / decodes for cat in CATEGORY_NAMES},
        "own_a_cell": own_row / cells,
        "parts_a_cell": {str(p): parts[p] / decodes / cells for p in PART_NAMES},
        "functions": {cat: {name: cost / decodes for name, cost in named[cat].most_common(40) if cost}
                      for cat in CATEGORY_NAMES},
        "unplaced": {name: cost / decodes for name, cost in unplaced.most_common() if cost},
    }


def print_report(module, results, verbose):
    print(f"{module}, PYTHONHASHSEED=0; K decodes: the run of 2K decodes less the run of K")
    cats = list(CATEGORY_NAMES)
    head = "".join(f" {CATEGORY_NAMES[c][:10]:>10}" for c in cats)
    print(f"\n  instructions a row and each category's share of them\n  {'shape':<12} {'a row':>10}{head}")
    for shape, r in results.items():
        shares = "".join(f" {r['categories'][c] / r['per_row']:>10.1%}" for c in cats)
        print(f"  {shape:<12} {r['per_row']:>10,.1f}{shares}")
    print("\n  own a cell: the own code's instructions a row / cells a row, and by part")
    print(f"  {'shape':<12} {'cells':>7} {'own':>7}" + "".join(f" {p:>6}" for p in PART_NAMES))
    for shape, r in results.items():
        parts = "".join(f" {r['parts_a_cell'][str(p)]:>6.1f}" for p in PART_NAMES)
        print(f"  {shape:<12} {r['cells_a_row']:>7.1f} {r['own_a_cell']:>7.1f}{parts}")
    print("  parts: " + "; ".join(f"{p} {name}" for p, name in PART_NAMES.items()))
    unplaced = collections.Counter()
    for r in results.values():
        unplaced.update({name: cost * r["rows"] for name, cost in r["unplaced"].items()})
    if unplaced:
        print("\n  own code that the tables do not name, or a header's line inlined into functions of several"
              " parts, and its instructions a decode (summed over the shapes):")
        for name, cost in unplaced.most_common():
            print(f"    {cost:>14,.0f}  {name}")
    for cat in cats if verbose else ["other"]:
        print(f"\n  largest functions of '{CATEGORY_NAMES[cat]}', instructions a row:")
        for shape, r in results.items():
            top = list(r["functions"][cat].items())[: 25 if verbose else 8]
            print(f"    {shape}: " + ", ".join(f"{name} {cost:,.1f}" for name, cost in top))


def main():
    import argparse
    import concurrent.futures
    import json
    import tempfile

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("shapes", nargs="*", metavar="SHAPE", help="shapes to profile (default: all)")
    ap.add_argument("--baseline", metavar="DIR", help="profile the native_corvane in DIR instead of the installed one")
    ap.add_argument("--calls", type=int, default=2, metavar="K", help="decodes the profile is taken over (default 2)")
    ap.add_argument("--rows", type=int, metavar="N", help="rows of every shape (default: bench/run.py's, shapes.ROWS)")
    ap.add_argument("--json", metavar="PATH", help="write the figures as JSON")
    ap.add_argument("-v", "--verbose", action="store_true", help="list the largest functions of every category")
    args = ap.parse_args()

    shapes = instructions.import_shapes()
    cases = args.shapes or list(shapes.SHAPES)
    instructions.check_cases(ap, cases, shapes)
    module_dir = os.path.abspath(args.baseline) if args.baseline else None
    cpus = instructions.cpu_queue()
    with tempfile.TemporaryDirectory(prefix="corvane-profile.") as tmp:
        jobs = {}
        for shape in cases:
            rows = args.rows or shapes.ROWS[shape]
            path = instructions.write_case(tmp, shape, rows)
            jobs[shape] = (rows, path, cells_a_row(path, module_dir))
        print(f"{2 * len(cases)} callgrind runs, {cpus.qsize()} at a time", file=sys.stderr)
        with concurrent.futures.ThreadPoolExecutor(cpus.qsize()) as pool:
            futures = {
                shape: [pool.submit(profile_run, cpus, path, k, 2 * args.calls, module_dir,
                                    os.path.join(tmp, f"{shape}.{k}.callgrind"))
                        for k in (args.calls, 2 * args.calls)]
                for shape, (_, path, _) in jobs.items()
            }
            runs = {shape: [f.result() for f in pair] for shape, pair in futures.items()}
    module = instructions.loaded_module({run[0] for pair in runs.values() for run in pair}, module_dir)
    sources = Sources()
    results = {shape: profile_shape(runs[shape], args.calls, jobs[shape][0], jobs[shape][2], sources)
               for shape in cases}
    print_report(module, results, args.verbose)
    if sources.substituted:
        gone = sorted({os.path.normpath(name).rsplit("/src/", 1)[0] for name in sources.substituted})
        print(f"  the sources the library was built from ({', '.join(gone)}) are gone: the spans of its functions"
              " were read from this checkout's src/, which may differ")
    if not sources.lines_seen:
        print("  the library has no line information: every part but 7 is empty (build it with -g, and unstripped)")
    for name in sorted(sources.missing):
        print(f"  ({name} was not found: its lines fell in its file's part)")
    if args.json:
        report = {"module": module, "python": sys.version.split()[0], "categories": CATEGORY_NAMES,
                  "parts": {str(p): name for p, name in PART_NAMES.items()}, "shapes": results}
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
