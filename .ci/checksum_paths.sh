#!/usr/bin/env bash
# Every way of folding a checksum run or number (the long runs, the 8- and
# 4-byte steps of a short run, the 4- and 8-byte numbers) against the plain
# table fold. The default build takes one fold; this checks the other one
# too, as a build for another CPU would take it:
#   - on x86-64 the default is carry-less multiplication (PCLMULQDQ, where
#     the CPU has it), the other the portable sliced tables
#     (NATIVE_CORVANE_PORTABLE_CRC);
#   - on Arm64 the default is the sliced tables (manylinux aarch64 wheels),
#     the other carry-less multiplication (PMULL, -march=armv8-a+crypto, as
#     every macOS arm64 build has it); the library built so must hold PMULL
#     instructions.
# The native checker runs built both ways (on x86-64 the other way also under
# ASan and UBSan; qemu's user-mode emulation of Arm64 runs no sanitizer),
# then the suite against a module built the other way, less the failure-path
# sweeps (-m "not sweep"): a fold allocates nothing, keeps nothing and runs
# the same on every path, and those sweeps take most of the suite's time.
# Every other test runs, so that no test of a run folded block-wise is left
# out by a list. The build's venv gets the build backend and the test tools
# at once, and the module builds in it without isolation: the README's own
# install command has been proven on this interpreter by the source stage.
#
#   .ci/checksum_paths.sh PYTHON
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/.ci/common.sh"
python="${1:?usage: checksum_paths.sh PYTHON}"
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-crc.XXXXXX")
trap 'rm -rf "$work"' EXIT

case $(uname -m) in
x86_64)
  other=portable
  other_flags=(-DNATIVE_CORVANE_PORTABLE_CRC)
  other_build=(NATIVE_CORVANE_PORTABLE_CRC=ON)
  ;;
aarch64)
  other=carry-less
  other_flags=(-march=armv8-a+crypto)
  other_build=(CXXFLAGS=-march=armv8-a+crypto)
  ;;
*) fail "checksum paths: this machine ($(uname -m)) has one fold only, the sliced tables, which the suite runs" ;;
esac

checker() {  # checker NAME EXTRA-FLAGS...
  local name=$1
  shift
  g++ -std=c++17 -O2 -Wall -Wextra -Wshadow -Werror -fno-exceptions -fno-rtti "$@" \
    -I "$root/src/decoder" \
    "$root/tests/native/check_crc8_runs.cpp" "$root/src/decoder/crc8.cpp" -o "$work/$name"
  echo "=== checksum paths: $name"
  "$work/$name"
}
checker native
checker "$other" "${other_flags[@]}"
if [[ $(uname -m) == x86_64 ]]; then
  checker "$other-sanitized" "${other_flags[@]}" -fsanitize=address,undefined -fno-sanitize-recover=all -g
fi

echo "=== checksum paths: tests against the $other build"
"$python" -m venv "$work/venv"
# Without build isolation the build's own requirements come first: the backend,
# and the provider that makes the long description from the README.
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check pytest hypothesis "scikit-build-core>=0.11" \
  hatch-fancy-pypi-readme
env "${other_build[@]}" NATIVE_CORVANE_WARNINGS_AS_ERRORS=ON \
  "$work/venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation "$root"
cd "$work"
if [[ $other == carry-less ]]; then
  module=$("$work/venv/bin/python" -c 'import native_corvane; print(native_corvane.__file__)')
  echo "=== checksum paths: the build with ${other_flags[*]} holds the carry-less fold"
  bash "$root/.ci/pmull.sh" some "$module"
fi
cp -r "$root/tests" "$work/tests"
run_suite "$(python_name "$work/venv/bin/python") $other checksum fold" \
  "$work/pytest.log" "$work/venv/bin/python" -m pytest -q -p no:cacheprovider -m "not sweep" tests
echo "checksum paths: passed"
