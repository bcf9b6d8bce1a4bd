#!/usr/bin/env bash
# Packaging checks, run from anywhere inside or outside the checkout:
#   1. cibuildwheel selects exactly the release wheels: CPython 3.11 to 3.15
#      and the free-threaded 3.14t and 3.15t on manylinux x86_64 and aarch64,
#      musllinux x86_64, macOS arm64 and x86_64, and PyPy 3.11 on the same but
#      musllinux; and tests them with the README's test command;
#   2. `python -m build` makes the sdist (NATIVE_CORVANE_SDIST names one that
#      CI has made already);
#   3. the repaired wheel of .ci/wheels.sh (which has run the test suite
#      against it): its contents, signatures and docstrings; NATIVE_CORVANE_WHEEL
#      names one that CI has made already, or this script makes it;
#   4. the type stubs: stubtest against the installed module, mypy --strict
#      and pyright on the example, both from a venv holding only the wheel;
#   5. the long description of the wheel and of the sdist, rendered as PyPI
#      renders it (readme_renderer), has no relative link or image, and the
#      documents state the number of wheels that cibuildwheel selects;
#   6. the sdist holds no cache, build tree or venv, and holds LICENSE; alone,
#      unpacked outside the tree, it has every file it needs, builds a wheel
#      in a fresh environment that carries the license, and that wheel passes
#      the tests. Given both NATIVE_CORVANE_SDIST and NATIVE_CORVANE_WHEEL, the
#      wheel is the one .ci/wheels.sh built from that sdist and tested, and is
#      not built again.
# Everything it needs goes into venvs under a temporary directory.
#
#   .ci/packaging.sh PYTHON   (CI gives CPython 3.12, the primary target)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/.ci/common.sh"
PYTHON=${1:?usage: packaging.sh PYTHON}
TOOLS_PINS=(build==1.6.1 cibuildwheel==4.3.5 mypy==2.4.1 basedpyright==1.40.2)
DESCRIPTION_PINS=("readme_renderer[md]==46.0")
# Every CPython from 3.11 to 3.15, and the free-threaded 3.14t and 3.15t, on
# each platform (cp312-manylinux_x86_64, cp313-macosx_arm64 and
# cp314t-manylinux_x86_64 among them), and PyPy 3.11 on each but musllinux,
# sorted.
EXPECTED_IDS=$(
    {
        for version in 311 312 313 314 315 314t 315t; do
            for platform in manylinux_x86_64 manylinux_aarch64 musllinux_x86_64 macosx_arm64 macosx_x86_64; do
                echo "cp$version-$platform"
            done
        done
        for platform in manylinux_x86_64 manylinux_aarch64 macosx_arm64 macosx_x86_64; do
            echo "pp311-$platform"
        done
    } | LC_ALL=C sort
)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvane-packaging.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 PIP_PROGRESS_BAR=off
# The extension must build without a single warning.
export NATIVE_CORVANE_WARNINGS_AS_ERRORS=ON

new_venv() {
    "$PYTHON" -m venv "$1"
}

step "tools: ${TOOLS_PINS[*]}"
new_venv "$WORK/tools"
"$WORK/tools/bin/pip" install -q "${TOOLS_PINS[@]}" "${DESCRIPTION_PINS[@]}"

step "cibuildwheel build identifiers"
# On an x86-64 machine cibuildwheel leaves out the PyPy builds for Arm64
# macOS, which it cannot cross-compile, and names them in a note: they are
# selected all the same, and the Arm64 runner builds them.
ids=$(
    cd "$ROOT"
    "$WORK/tools/bin/cibuildwheel" --print-build-identifiers --platform linux
    "$WORK/tools/bin/cibuildwheel" --print-build-identifiers --platform macos 2>"$WORK/macos-note.txt"
    sed -nE "s/^Note: (.*) (was|were) selected, but can't be built on x86_64.*/\1/p" "$WORK/macos-note.txt" | tr -s ', ' '\n' | grep . || true
)
printf '%s\n' "$ids"
if [[ "$(LC_ALL=C sort <<<"$ids")" != "$EXPECTED_IDS" ]]; then
    diff <(printf '%s\n' "$EXPECTED_IDS") <(LC_ALL=C sort <<<"$ids") || true
    fail "cibuildwheel selects other builds than the expected $(wc -l <<<"$EXPECTED_IDS") (diff: expected, then selected)"
fi
echo "$(wc -l <<<"$ids") builds, as expected"

step "the documents state that number of wheels"
# Every "N wheels" or "N builds" of the documents is the count selected.
counts=$(cd "$ROOT" && grep -noE '\b[0-9][0-9,]* (wheels|builds)\b' README.md CONTRIBUTING.md CHANGELOG.md || true)
printf '%s\n' "$counts"
wrong=$(grep -vE ":$(wc -l <<<"$EXPECTED_IDS") (wheels|builds)\$" <<<"$counts" || true)
[[ -n "$counts" && -z "$wrong" ]] ||
    fail "the documents state another number of wheels than the $(wc -l <<<"$EXPECTED_IDS") selected: ${wrong:-none stated}"

step "cibuildwheel's test command is the README's"
# cibuildwheel runs it from a folder holding the copied tests/, as a user
# runs the README's command from the checkout.
wheel_test=$("$WORK/tools/bin/python" -c 'import sys, tomllib; print(tomllib.load(open(sys.argv[1], "rb"))["tool"]["cibuildwheel"]["test-command"])' "$ROOT/pyproject.toml")
readme_test=$(readme_test_command "$ROOT")
echo "cibuildwheel: $wheel_test"
echo "README:       $readme_test"
[[ "$readme_test" == *"&& $wheel_test" ]] ||
    fail "cibuildwheel's test command ($wheel_test) is not the one the README gives after the install ($readme_test)"

# NATIVE_CORVANE_SDIST names an sdist that CI has made already; given with
# NATIVE_CORVANE_WHEEL, that wheel was built from it and is not built again.
if [[ -n "${NATIVE_CORVANE_SDIST:-}" ]]; then
    SDIST=$NATIVE_CORVANE_SDIST
    [[ -f "$SDIST" ]] || fail "NATIVE_CORVANE_SDIST names no file: $SDIST"
else
    step "python -m build --sdist"
    "$WORK/tools/bin/python" -m build --sdist --outdir "$WORK/dist" "$ROOT" >"$WORK/build.log" 2>&1 ||
        { cat "$WORK/build.log"; fail "python -m build --sdist"; }
    sdists=("$WORK"/dist/*.tar.gz)
    [[ ${#sdists[@]} -eq 1 && -f ${sdists[0]} ]] || fail "expected one sdist"
    SDIST=${sdists[0]}
fi
basename "$SDIST"

# The wheel is built, repaired and tested once per run, by .ci/wheels.sh.
if [[ -n "${NATIVE_CORVANE_WHEEL:-}" ]]; then
    WHEEL=$NATIVE_CORVANE_WHEEL
    [[ -f "$WHEEL" ]] || fail "NATIVE_CORVANE_WHEEL names no file: $WHEEL"
else
    bash "$ROOT/.ci/wheels.sh" "$PYTHON" "$WORK/wheels"
    wheels=("$WORK"/wheels/*.whl)
    [[ ${#wheels[@]} -eq 1 && -f ${wheels[0]} ]] || fail "expected one wheel from .ci/wheels.sh"
    WHEEL=${wheels[0]}
fi
step "the wheel: $(basename "$WHEEL")"

step "wheel contents"
"$WORK/tools/bin/python" - "$WHEEL" <<'EOF'
import re, sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
print("\n".join(names))
modules = [n for n in names if re.fullmatch(r"native_corvane\.[^/]*(\.so|\.pyd)", n)]
if len(modules) != 1:
    sys.exit(f"expected one top-level extension module, found {modules}")
if "native_corvane-stubs/__init__.pyi" not in names:
    sys.exit("the stub package native_corvane-stubs/__init__.pyi is missing")
stray = [n for n in names if not (n in modules or n.startswith(("native_corvane-stubs/", "native_corvane-0.")))]
if stray:
    sys.exit(f"unexpected files in the wheel: {stray}")
EOF

step "installed wheel, for the checks of its interface"
new_venv "$WORK/wheel-env"
"$WORK/wheel-env/bin/pip" install -q "$WHEEL" mypy==2.4.1

step "installed wheel: signatures and docstrings"
(cd "$WORK" && "$WORK/wheel-env/bin/python" - <<'EOF'
import inspect, sys
import native_corvane
docs = {
    "parse_single_row": "Parse single row from Corvane data (equivalent to C++ ReadRow)",
    "parse_multiple_rows": "Parse multiple rows from Corvane data (equivalent to C++ ReadRows)",
}
for name, doc in docs.items():
    func = getattr(native_corvane, name)
    sig = str(inspect.signature(func))
    print(f"{name}{sig}")
    if sig != "(data, /)":
        sys.exit(f"{name}: signature {sig}")
    if func.__doc__ != doc:
        sys.exit(f"{name}: __doc__ is {func.__doc__!r}")
EOF
)

step "stubtest"
(cd "$WORK" && "$WORK/wheel-env/bin/python" -m mypy.stubtest native_corvane)

step "mypy --strict and pyright on the example, from a venv holding only the wheel"
new_venv "$WORK/bare-env"
"$WORK/bare-env/bin/pip" install -q --no-deps "$WHEEL"
(
    cd "$WORK"
    "$WORK/tools/bin/mypy" --strict --cache-dir "$WORK/mypy-cache" \
        --python-executable "$WORK/bare-env/bin/python" "$ROOT/examples/print_rows.py"
    "$WORK/tools/bin/basedpyright" --pythonpath "$WORK/bare-env/bin/python" "$ROOT/examples/print_rows.py"
)

step "the long description as PyPI renders it: no relative link or image"
(cd "$WORK" && "$WORK/tools/bin/python" "$ROOT/.ci/description.py" "$WHEEL" "$SDIST") ||
    fail "the long description has links or images that are broken on PyPI"

step "sdist: no caches, build trees or venvs, and the license"
tar -tzf "$SDIST" >"$WORK/sdist.txt"
# Paths below the top folder native_corvane-<version>/.
junk=$(cut -d/ -f2- "$WORK/sdist.txt" | grep -E \
    '(^|/)(__pycache__|\.pytest_cache|\.hypothesis|\.mypy_cache|build|dist|_skbuild|\.venv[^/]*|[^/]*\.egg-info)(/|$)|\.(pyc|so|o)$' || true)
[[ -z "$junk" ]] || { printf '%s\n' "$junk"; fail "the sdist holds files of a build or a test run"; }
cut -d/ -f2- "$WORK/sdist.txt" | grep -x LICENSE >/dev/null || fail "the sdist has no LICENSE"
echo "$(wc -l <"$WORK/sdist.txt") entries, LICENSE among them, nothing from a build or a test run"

step "sdist alone: contents"
mkdir -p "$WORK/from-sdist"
tar -xzf "$SDIST" -C "$WORK/from-sdist"
unpacked=("$WORK"/from-sdist/*/)
SRC=${unpacked[0]%/}
# Everything tracked that a build or a test run needs must be in the sdist.
(
    cd "$ROOT"
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -- CMakeLists.txt pyproject.toml README.md LICENSE CHANGELOG.md src tests examples
    else
        find CMakeLists.txt pyproject.toml README.md LICENSE CHANGELOG.md src tests examples -type f -not -path '*/__pycache__/*'
    fi
) >"$WORK/needed.txt"
missing=0
while IFS= read -r path; do
    [[ -e "$SRC/$path" ]] || { echo "missing from the sdist: $path"; missing=1; }
done <"$WORK/needed.txt"
[[ $missing -eq 0 ]] || fail "the sdist lacks files"
echo "all $(wc -l <"$WORK/needed.txt") needed files present"

if [[ -n "${NATIVE_CORVANE_SDIST:-}" && -n "${NATIVE_CORVANE_WHEEL:-}" ]]; then
    # .ci/wheels.sh built the wheel from this sdist, in a fresh environment,
    # and ran the suite against it.
    sdist_wheels=("$WHEEL")
    step "sdist alone: the wheel built from it by .ci/wheels.sh"
else
    step "sdist alone: wheel built in a fresh environment"
    (cd "$SRC" && "$WORK/tools/bin/python" -m build --wheel --outdir "$WORK/dist-sdist" . >"$WORK/build-sdist.log" 2>&1) ||
        { cat "$WORK/build-sdist.log"; fail "building a wheel from the sdist"; }
    sdist_wheels=("$WORK"/dist-sdist/*.whl)
fi
basename "${sdist_wheels[0]}"
"$WORK/tools/bin/python" - "${sdist_wheels[0]}" <<'EOF'
import sys, zipfile
wheel = zipfile.ZipFile(sys.argv[1])
dist_info = next(n.split("/")[0] for n in wheel.namelist() if n.endswith(".dist-info/METADATA"))
if f"{dist_info}/licenses/LICENSE" not in wheel.namelist():
    sys.exit(f"the wheel has no {dist_info}/licenses/LICENSE")
metadata = wheel.read(f"{dist_info}/METADATA").decode().splitlines()
for field in ("License-Expression: MIT", "License-File: LICENSE"):
    if field not in metadata:
        sys.exit(f"the wheel's METADATA lacks {field!r}")
print(f"{dist_info}: licenses/LICENSE, License-Expression: MIT")
EOF
if [[ -z "${NATIVE_CORVANE_SDIST:-}" || -z "${NATIVE_CORVANE_WHEEL:-}" ]]; then
    new_venv "$WORK/sdist-env"
    "$WORK/sdist-env/bin/pip" install -q "${sdist_wheels[0]}[test]"
    run_tests_outside "$WORK/sdist-env" "$SRC/tests" sdist
fi

step "packaging checks passed"
