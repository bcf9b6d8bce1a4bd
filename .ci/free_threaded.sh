#!/usr/bin/env bash
# Compiles the module for free-threaded CPython (the object layout without a
# GIL), with warnings as errors, against the headers of one interpreter of
# the version named, and checks what the library references:
#
#   .ci/free_threaded.sh PYTHON VERSION     (VERSION: 3.13, 3.14, ...)
#
# Compile only: this build cannot be imported here. No interpreter on this
# machine or in the Debian trees is free-threaded (Debian ships none, and no
# CPython source is at hand to build one), and the library of this check
# needs one: it calls the free-threaded reference-count functions, which a
# GIL build's libpython lacks, and its objects have the free-threaded header
# (thread id and split counts), which a GIL build would read as garbage. The
# wheels of the release workflow's cp314t and cp315t jobs are where it runs.
#
# The GIL build's headers hold the free-threaded layout behind
# Py_GIL_DISABLED, which a free-threaded interpreter's pyconfig.h defines;
# here the compiler defines it (-DPy_GIL_DISABLED=1). Nothing else of that
# pyconfig.h is needed: the headers of 3.13, 3.14 and 3.15 compile with this
# one definition (--disable-gil, which makes the free-threaded build, adds
# only it there; the ABI tag "t" lives in sysconfig, not in a header).
#
# The check fails unless PYTHON's headers are those of VERSION, the build
# with Py_GIL_DISABLED references the free-threaded reference-count
# functions and PyUnstable_Module_SetGIL, and exports PyInit_native_corvane
# alone; and unless the same source built against the same headers without
# it, as every other build is, references none of them.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
source "$HERE/common.sh"

PYTHON=${1:?usage: free_threaded.sh PYTHON VERSION}
VERSION=${2:?usage: free_threaded.sh PYTHON VERSION}
start_work free-threaded

step "the headers of CPython $VERSION ($PYTHON)"
command -v "$PYTHON" >/dev/null || fail "no interpreter $PYTHON: the check needs CPython $VERSION's headers"
include=$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_paths()["include"])') ||
    fail "$PYTHON does not run: the check needs CPython $VERSION's headers"
[[ -f "$include/Python.h" && -f "$include/patchlevel.h" ]] ||
    fail "no Python.h in $include: CPython $VERSION's headers are missing (Debian: python$VERSION-dev)"
headers=$(sed -nE 's/^#define PY_VERSION[[:space:]]+"([^"]+)".*/\1/p' "$include/patchlevel.h")
echo "$include: CPython $headers"
[[ "$headers" == "$VERSION" || "$headers" == "$VERSION".* ]] ||
    fail "the headers in $include are CPython ${headers:-of no version}, not $VERSION"
[[ "$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_config_var("Py_GIL_DISABLED") or 0)')" == 0 ]] ||
    fail "$PYTHON is free-threaded: run the suite against it instead of this check"

# What only a free-threaded build references: its reference counting, and
# the module's declaration that it needs no GIL.
FREE_THREADED_SYMBOLS=(_Py_DecRefShared _Py_MergeZeroLocalRefcount PyUnstable_Module_SetGIL)

# Builds the library with CMake as pip does, with warnings as errors and the
# extra compiler flags given; echoes its path.
build() { # dir cxxflags
    cmake -S "$ROOT" -B "$1" -DPython_EXECUTABLE="$PYTHON" -DCMAKE_CXX_FLAGS="$2" \
        -DNATIVE_CORVANE_WARNINGS_AS_ERRORS=ON >"$1.log" 2>&1 &&
        cmake --build "$1" >>"$1.log" 2>&1 || { cat "$1.log" >&2; fail "the build with CXXFLAGS '$2' against CPython $VERSION"; }
    ls "$1"/native_corvane.*.so
}

step "the free-threaded build: -DPy_GIL_DISABLED=1, warnings as errors"
library=$(build "$WORK/free-threaded" -DPy_GIL_DISABLED=1)
echo "$library (not importable here)"
undefined=$(nm -D --undefined-only "$library" | awk '{ print $NF }')
for symbol in "${FREE_THREADED_SYMBOLS[@]}"; do
    grep -qx "$symbol" <<<"$undefined" ||
        fail "the free-threaded build does not reference $symbol: the headers did not give it the free-threaded layout, or the module does not declare that it needs no GIL"
    echo "references $symbol"
done
exported=$(nm -D --defined-only "$library" | awk '{ print $NF }')
[[ "$exported" == PyInit_native_corvane ]] || fail "the free-threaded build exports more than PyInit_native_corvane: $exported"
echo "exports PyInit_native_corvane alone"

step "the GIL build of the same headers references none of them"
library=$(build "$WORK/gil" "")
for symbol in "${FREE_THREADED_SYMBOLS[@]}"; do
    if nm -D --undefined-only "$library" | awk '{ print $NF }' | grep -qx "$symbol"; then
        fail "the build with a GIL references $symbol"
    fi
done
echo "no free-threaded symbol in $(basename "$library")"

step "CPython $headers: the free-threaded layout compiles, references what it must, and declares no GIL"
