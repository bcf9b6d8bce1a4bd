#!/usr/bin/env bash
# The hostile-input CI stage, part 2: values of the largest length
# (2^31 - 1 bytes) in both sections, on a plain build.
# The tests skip themselves on a machine with less than 8 GiB available.
#
#   .ci/bigmem.sh PYTHON [WHEEL]
#
# Installs what it needs into a venv in a temporary folder: the given wheel
# of the plain build (CI gives the 3.12 wheel, already built and tested), or
# else a build of this checkout.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/.ci/common.sh"
python="${1:?usage: bigmem.sh PYTHON [WHEEL]}"
wheel="${2:-}"
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-bigmem.XXXXXX")
trap 'rm -rf "$work"' EXIT
venv="$work/venv"
keep_caches_in "$work"
cd "$root"

echo "=== bigmem: installing the plain build"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check pytest hypothesis
if [[ -n "$wheel" ]]; then
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-deps "$wheel"
else
  NATIVE_CORVANE_WARNINGS_AS_ERRORS=ON \
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps .
fi
echo "=== bigmem: $(awk '/MemAvailable/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) available"
status=0
NATIVE_CORVANE_BIGMEM=1 run_suite "CPython $(python_release "$venv/bin/python") largest lengths" \
  "$work/pytest.log" "$venv/bin/python" -m pytest -q -p no:cacheprovider -rs -m bigmem tests || status=$?
if [ "$status" != 0 ]; then
  echo "bigmem: FAILED (pytest exited $status)" >&2
  exit 1
fi
echo "bigmem: passed"
