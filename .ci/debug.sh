#!/usr/bin/env bash
# The module on a debug build of CPython: .ci/debug.sh PYTHON
#   1. builds it against that interpreter in a fresh venv, warnings as errors;
#   2. checks that the library was compiled with the debug ABI: it must
#      reference the debug build's reference-count symbols, or the debug
#      interpreter's headers were not the ones used;
#   3. runs the whole suite once from a copy of tests/ outside the tree; on a
#      debug interpreter that includes the total-reference-count check.
# Everything goes into a temporary directory; only PYTHON is used.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
source "$HERE/common.sh"

PYTHON=${1:?usage: debug.sh PYTHON (a debug build of CPython)}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvane-debug.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 PIP_PROGRESS_BAR=off
export NATIVE_CORVANE_WARNINGS_AS_ERRORS=ON

step "interpreter: $PYTHON"
"$PYTHON" -c 'import sys; print(sys.version)' || fail "cannot run $PYTHON"
"$PYTHON" -c 'import sys; sys.exit(not hasattr(sys, "gettotalrefcount"))' ||
    fail "$PYTHON is not a debug build of CPython (no sys.gettotalrefcount)"

step "build and install, warnings as errors"
"$PYTHON" -m venv "$WORK/env"
"$WORK/env/bin/python" -m pip install -q "${ROOT}[test]" \
    --config-settings=build-dir="$WORK/build" >"$WORK/install.log" 2>&1 ||
    { cat "$WORK/install.log"; fail "building the module against $PYTHON"; }

step "the library is a debug build"
mkdir -p "$WORK/run"
cp -R "$ROOT/tests" "$WORK/run/tests"
SO=$(cd "$WORK/run" && "$WORK/env/bin/python" - "$WORK/env" <<'EOF'
import pathlib, sys
import native_corvane
origin = pathlib.Path(native_corvane.__file__).resolve()
if pathlib.Path(sys.argv[1]).resolve() not in origin.parents:
    sys.exit(f"native_corvane imported from {origin}, not from the venv")
print(origin)
EOF
)
echo "$SO"
# Py_INCREF and Py_DECREF of a debug build keep the total count and check for
# negative counts: 3.11 adds to _Py_RefTotal directly, newer versions call
# _Py_INCREF_IncRefTotal / _Py_DECREF_DecRefTotal; all call _Py_NegativeRefcount.
debug_symbols=$(nm -D --undefined-only "$SO" |
    awk '$NF ~ /^_Py_(RefTotal|NegativeRefcount|INCREF_IncRefTotal|DECREF_DecRefTotal|IncRefTotal|DecRefTotal)$/ { print $NF }')
[[ -n "$debug_symbols" ]] ||
    fail "$(basename "$SO") references no reference-count symbol of the debug build: it was compiled with the release headers"
echo "debug reference-count symbols referenced: $(echo "$debug_symbols" | tr '\n' ' ')"

step "the whole suite, from a copy of tests/"
(cd "$WORK/run" && run_suite "$(python_name "$WORK/env/bin/python") debug build" "$WORK/pytest.log" \
    "$WORK/env/bin/python" -m pytest -p no:cacheprovider -q -rfEs tests)

step "debug interpreter checks passed"
