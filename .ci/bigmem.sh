#!/usr/bin/env bash
# The hostile-input CI stage, part 2: values of the largest length
# (2^31 - 1 bytes) in both sections, on a plain build with CPython 3.12.
# The tests skip themselves on a machine with less than 8 GiB available.
# Installs what it needs (a venv); safe to run again.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${NATIVE_CORVANE_BIGMEM_PYTHON:-/root/.pyenv/versions/3.12.1/bin/python}"
venv="$root/.venv-bigmem"
cd "$root"

echo "=== bigmem: building"
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check pytest hypothesis
NATIVE_CORVANE_WARNINGS_AS_ERRORS=ON \
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps .
echo "=== bigmem: $(awk '/MemAvailable/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) available"
status=0
NATIVE_CORVANE_BIGMEM=1 "$venv/bin/python" -m pytest -q -p no:cacheprovider -rs -m bigmem tests || status=$?
if [ "$status" != 0 ]; then
  echo "bigmem: FAILED (pytest exited $status)" >&2
  exit 1
fi
echo "bigmem: passed"
