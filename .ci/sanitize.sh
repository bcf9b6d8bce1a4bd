#!/usr/bin/env bash
# The hostile-input CI stage, part 1: the whole test suite against a build
# with AddressSanitizer and UndefinedBehaviorSanitizer (no recovery: the
# first report fails the run), loaded into the stock CPython 3.12 with the
# sanitizer runtimes preloaded; then the fuzz harness for a bounded time
# (NATIVE_CORVANE_FUZZ_SECONDS, default 180) on top of the seed corpus.
# Installs what it needs (a venv, clang); safe to run again.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${NATIVE_CORVANE_SANITIZE_PYTHON:-/root/.pyenv/versions/3.12.1/bin/python}"
venv="$root/.venv-sanitize"
seconds="${NATIVE_CORVANE_FUZZ_SECONDS:-180}"
cd "$root"

echo "=== sanitize: building with ASan + UBSan"
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check pytest hypothesis
NATIVE_CORVANE_SANITIZE=ON NATIVE_CORVANE_WARNINGS_AS_ERRORS=ON \
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps -Cinstall.strip=false .
module="$("$venv/bin/python" -c 'import sysconfig, glob; print(glob.glob(sysconfig.get_paths()["platlib"] + "/native_corvane*.so")[0])')"
if ! ldd "$module" | grep -q libasan; then
  echo "sanitize: FAILED: $module is not linked with the ASan runtime" >&2
  exit 1
fi

# The runtimes come first in the process; the interpreter's own memory left
# at exit is not the module's, so no leak report; every object from the
# system heap so that ASan sees its bounds.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export PYTHONMALLOC=malloc
"$venv/bin/python" -c 'import ctypes; ctypes.CDLL(None).__asan_init' || {
  echo "sanitize: FAILED: the ASan runtime is not loaded" >&2
  exit 1
}

echo "=== sanitize: test suite under ASan + UBSan"
status=0
"$venv/bin/python" -m pytest -q -p no:cacheprovider tests || status=$?
if [ "$status" != 0 ]; then
  echo "sanitize: FAILED: the test suite under ASan + UBSan exited $status" >&2
  exit 1
fi
unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS PYTHONMALLOC
echo "sanitize: test suite passed under ASan + UBSan, no sanitizer report"

echo "=== sanitize: fuzzing both entry points for ${seconds}s (libFuzzer via atheris, ASan + UBSan)"
"$root/fuzz/run.sh" "$seconds"
