#!/usr/bin/env bash
# The hostile-input CI stage, part 1: the whole test suite against a build
# with AddressSanitizer and UndefinedBehaviorSanitizer (no recovery: the
# first report fails the run), loaded into a stock CPython with the
# sanitizer runtimes preloaded; then the fuzz harness for a bounded time
# (NATIVE_CORVANE_FUZZ_SECONDS, default 180) on top of the seed corpus.
#
#   .ci/sanitize.sh PYTHON
#
# Installs what it needs (clang; venvs in a temporary folder).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/.ci/common.sh"
python="${1:?usage: sanitize.sh PYTHON}"
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-sanitize.XXXXXX")
trap 'rm -rf "$work"' EXIT
venv="$work/venv"
seconds="${NATIVE_CORVANE_FUZZ_SECONDS:-180}"
keep_caches_in "$work"
cd "$root"

echo "=== sanitize: building with ASan + UBSan"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check pytest hypothesis
NATIVE_CORVANE_SANITIZE=ON NATIVE_CORVANE_WARNINGS_AS_ERRORS=ON \
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps -Cinstall.strip=false .
module="$("$venv/bin/python" -c 'import sysconfig, glob; print(glob.glob(sysconfig.get_paths()["platlib"] + "/native_corvane*.so")[0])')"
if ! ldd "$module" | grep libasan >/dev/null; then
  echo "sanitize: FAILED: $module is not linked with the ASan runtime" >&2
  exit 1
fi

# The runtimes come first in the process; the interpreter's own memory left
# at exit is not the module's, so no leak report; every object from the
# system heap so that ASan sees its bounds.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export LD_PRELOAD
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export PYTHONMALLOC=malloc
"$venv/bin/python" -c 'import ctypes; ctypes.CDLL(None).__asan_init' || {
  echo "sanitize: FAILED: the ASan runtime is not loaded" >&2
  exit 1
}

echo "=== sanitize: test suite under ASan + UBSan"
status=0
run_suite "CPython $(python_release "$venv/bin/python") ASan+UBSan" \
  "$work/pytest.log" "$venv/bin/python" -m pytest -q -p no:cacheprovider tests || status=$?
if [ "$status" != 0 ]; then
  echo "sanitize: FAILED: the test suite under ASan + UBSan exited $status" >&2
  exit 1
fi
unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS PYTHONMALLOC
echo "sanitize: test suite passed under ASan + UBSan, no sanitizer report"

echo "=== sanitize: fuzzing both entry points for ${seconds}s (libFuzzer via atheris, ASan + UBSan)"
NATIVE_CORVANE_FUZZ_DIR="$work/fuzz" NATIVE_CORVANE_FUZZ_PYTHON="$python" "$root/fuzz/run.sh" "$seconds"
