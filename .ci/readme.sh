#!/usr/bin/env bash
# Keeps README.md and CONTRIBUTING.md true. In a fresh copy of the checkout and
# a fresh venv it
#   1. runs the quick-start commands exactly as README.md gives them, and
#      checks that the example prints what README.md shows;
#   2. checks that examples/make_example.py still writes examples/rows.corvane,
#      and that its --help writes nothing;
#   3. checks the error table against the source and the installed module, and
#      the decoder's bounds that README.md states against tests/decoder_facts.py;
#   4. checks that the benchmark figures of README.md and bench/README.md, and
#      the chart, are those of bench/results.json, and names them when the
#      sources have changed since they were measured;
#   5. runs the plain-CMake build commands that CONTRIBUTING.md gives;
#   6. checks that every relative link between the documents resolves, anchors
#      included.
#
#   .ci/readme.sh PYTHON      (CI gives CPython 3.12, the primary target)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/.ci/common.sh"
PYTHON=${1:?usage: readme.sh PYTHON}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvane-readme.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 PIP_PROGRESS_BAR=off
export NATIVE_CORVANE_WARNINGS_AS_ERRORS=ON

# The body of the fenced block that follows the line "<!-- MARKER -->" in FILE.
block() { # file marker
    awk -v marker="<!-- $2 -->" '
        $0 == marker { armed = 1; next }
        armed && !inside && /^```/ { inside = 1; next }
        inside && /^```/ { found = 1; exit }
        inside { print }
        END { if (!found) exit 1 }
    ' "$ROOT/$1" || fail "$1 has no fenced block after <!-- $2 -->"
}

# A fresh copy of the checkout, as a clone with the work in progress would be.
copy_checkout "$ROOT" "$WORK/clone"

"$PYTHON" -m venv "$WORK/env"
export PATH="$WORK/env/bin:$PATH"
export VIRTUAL_ENV="$WORK/env"
cd "$WORK/clone"

step "quick start: install and decode the example"
example_cmd=$(block README.md quickstart:example)
echo "\$ $example_cmd"
bash -euo pipefail -c "$example_cmd" >"$WORK/example.out" ||
    { cat "$WORK/example.out"; fail "the example quick-start command"; }
block README.md example-output >"$WORK/example.expected"
lines=$(wc -l <"$WORK/example.expected")
[[ $lines -gt 0 ]] || fail "the example output block in README.md is empty"
tail -n "$lines" "$WORK/example.out" >"$WORK/example.got"
if ! diff -u "$WORK/example.expected" "$WORK/example.got"; then
    fail "examples/print_rows.py does not print what README.md shows (diff: README, then actual)"
fi
echo "the example prints the $lines lines that README.md shows"

step "examples/rows.corvane is what examples/make_example.py writes"
python examples/make_example.py "$WORK/rows.corvane"
cmp "$WORK/rows.corvane" examples/rows.corvane || fail "regenerate examples/rows.corvane"
mkdir "$WORK/help"
(cd "$WORK/help" && python "$WORK/clone/examples/make_example.py" --help) >/dev/null
[[ -z "$(ls -A "$WORK/help")" ]] || fail "examples/make_example.py --help wrote $(ls -A "$WORK/help")"

step "quick start: tests"
tests_cmd=$(block README.md quickstart:tests)
echo "\$ $tests_cmd"
run_suite "CPython $(python_release python) source" "$WORK/tests.log" \
    bash -euo pipefail -c "$tests_cmd" || fail "the test quick-start command"

step "error table"
(cd "$WORK" && python "$WORK/clone/.ci/readme_errors.py" "$WORK/clone/README.md" "$WORK/clone/src")

step "the decoder's bounds that README.md states"
(cd "$WORK" && python "$WORK/clone/.ci/readme_facts.py" "$WORK/clone/README.md" "$WORK/clone/tests")

step "benchmark figures: README.md, bench/README.md and bench/chart.png against bench/results.json"
python bench/figures.py --check || fail "the benchmark figures are not those of bench/results.json (write them: python bench/figures.py)"

step "plain CMake build"
cmake_cmd=$(block CONTRIBUTING.md check:cmake)
printf '$ %s\n' "$cmake_cmd"
bash -euo pipefail -c "$cmake_cmd" >"$WORK/cmake.out" 2>&1 || { cat "$WORK/cmake.out"; fail "the CMake commands"; }
# The last command prints where the module came from: the CMake build tree.
last=$(tail -n 1 "$WORK/cmake.out")
[[ "$last" == "$WORK/clone/build/native_corvane."* ]] || { cat "$WORK/cmake.out"; fail "python did not import the CMake build"; }
echo "$last"

step "links between the documents"
python - README.md CONTRIBUTING.md CHANGELOG.md bench/README.md bench/history.md fuzz/README.md <<'PY' ||
# Every relative link must name a file of the checkout and, after a "#", one of
# its headings as the forge turns them into anchors: lower case, spaces to
# hyphens, punctuation dropped, and "-1", "-2" after repeats.
import pathlib, re, sys

def anchors(path):
    seen, out, fenced = {}, set(), False
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            fenced = not fenced
        m = None if fenced else re.match(r"#{1,6} +(.*?) *#* *$", line)
        if m:
            slug = re.sub(r"[^\w\- ]", "", m.group(1).lower()).replace(" ", "-")
            n = seen.get(slug, 0)
            seen[slug] = n + 1
            out.add(slug if n == 0 else f"{slug}-{n}")
    return out

bad = 0
for name in sys.argv[1:]:
    doc = pathlib.Path(name)
    text = re.sub(r"(?ms)^```.*?^```", "", doc.read_text(encoding="utf-8"))
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        file, _, anchor = target.partition("#")
        dest = (doc.parent / file) if file else doc
        if not dest.exists():
            print(f"{name}: {target}: no such file")
            bad += 1
        elif anchor and (dest.suffix != ".md" or anchor not in anchors(dest)):
            print(f"{name}: {target}: no such heading")
            bad += 1
sys.exit(1 if bad else 0)
PY
    fail "a link between the documents does not resolve"
echo "every relative link resolves"

step "README and CONTRIBUTING checks passed"
