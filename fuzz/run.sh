#!/usr/bin/env bash
# Builds the module instrumented for fuzzing (clang, libFuzzer coverage, ASan,
# UBSan) into fuzz/.venv, then fuzzes both entry points for SECONDS seconds on
# top of the checked-in seed corpus. New inputs go to fuzz/work/ (not checked
# in); a crash, sanitizer report or contract violation stops the run, leaves
# the input in fuzz/artifacts/ and makes this script exit non-zero.
# NATIVE_CORVANE_FUZZ_DIR moves .venv, work/ and artifacts/ to another folder
# (CI gives a temporary one); NATIVE_CORVANE_FUZZ_PYTHON picks the interpreter.
#
#   fuzz/run.sh [SECONDS] [extra libFuzzer flags...]     (default 180 s)
#   fuzz/run.sh 0 fuzz/artifacts/crash-...               (replay one input)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
seconds="${1:-180}"
shift || true
python="${NATIVE_CORVANE_FUZZ_PYTHON:-python3}"
state="${NATIVE_CORVANE_FUZZ_DIR:-$here}"
venv="$state/.venv"
work="$state/work"
artifacts="$state/artifacts"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: installing clang"
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null
  else
    echo "fuzz: clang++ is missing and this user cannot install it" >&2
    exit 1
  fi
fi

if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check atheris
# Rebuild every time: the instrumented module must match the sources. Not
# stripped, so that reports name the functions.
CC=clang CXX=clang++ NATIVE_CORVANE_FUZZ=ON NATIVE_CORVANE_WARNINGS_AS_ERRORS=ON \
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps -Cinstall.strip=false "$root"

site="$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
runtime="$site/asan_with_fuzzer.so"
if [ ! -f "$runtime" ]; then
  echo "fuzz: atheris did not bring $runtime" >&2
  exit 1
fi

mkdir -p "$work" "$artifacts"
log="$artifacts/last-run.log"
export LD_PRELOAD="$runtime"
# The interpreter's own exit-time allocations are not the module's: no leak
# detection. Every allocation through the system heap, so that ASan sees
# each object's bounds.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export PYTHONMALLOC=malloc

if [ "$seconds" = 0 ]; then
  exec "$venv/bin/python" "$here/harness.py" -detect_leaks=0 "$@"
fi

echo "fuzz: ${seconds}s on top of $(ls "$here/corpus" | wc -l) seed inputs"
status=0
"$venv/bin/python" "$here/harness.py" "$work" "$here/corpus" \
  -max_total_time="$seconds" -detect_leaks=0 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$@" >"$log" 2>&1 || status=$?
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::|^Done [0-9]+ runs' "$log" || true
if [ "$status" != 0 ]; then
  echo "fuzz: FAILED (exit $status); the end of $log:"
  grep -vE '^"|# Uses:' "$log" | tail -60
  exit 1
fi
echo "fuzz: passed, no crash, no sanitizer report, no contract violation"
