#!/usr/bin/env bash
# Every way of folding a long checksum run against the plain table fold:
# the native checker, built as this CPU runs it (carry-less multiplication)
# and in its portable form (sliced tables), the second also under ASan and
# UBSan; then the checksum, bound and fast-path tests against a module built
# with the portable fold only. Installs what it needs into a temporary venv.
#
#   .ci/checksum_paths.sh [PYTHON]   (default: $PYTHON, else python3)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/.ci/common.sh"
python="${1:-${PYTHON:-python3}}"
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-crc.XXXXXX")
trap 'rm -rf "$work"' EXIT
includes=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')

checker() {  # checker NAME EXTRA-FLAGS...
  local name=$1
  shift
  g++ -std=c++17 -O2 -Wall -Wextra -Wshadow -Werror -fno-exceptions -fno-rtti "$@" \
    -I "$root/src/decoder" -isystem "$includes" \
    "$root/tests/native/check_crc8_runs.cpp" "$root/src/decoder/crc8.cpp" -o "$work/$name"
  echo "=== checksum paths: $name"
  "$work/$name"
}
checker native
checker portable -DNATIVE_CORVANE_PORTABLE_CRC
checker portable-sanitized -DNATIVE_CORVANE_PORTABLE_CRC -fsanitize=address,undefined -fno-sanitize-recover=all -g

echo "=== checksum paths: tests against the portable build"
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check pytest hypothesis
NATIVE_CORVANE_PORTABLE_CRC=ON NATIVE_CORVANE_WARNINGS_AS_ERRORS=ON \
  "$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$root"
cd "$work"
cp -r "$root/tests" "$work/tests"
run_suite "CPython $(python_release "$work/venv/bin/python") portable checksum (5 files)" \
  "$work/pytest.log" "$work/venv/bin/python" -m pytest -q -p no:cacheprovider tests/test_checksum_runs.py \
  tests/test_bounds.py tests/test_fast_paths.py tests/test_properties.py tests/test_cells.py
echo "checksum paths: passed"
