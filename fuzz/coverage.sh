#!/usr/bin/env bash
# Source coverage of the decoder by a corpus: builds the module with clang's
# coverage instrumentation into fuzz/.venv-cov, replays the checked-in seed
# corpus and fuzz/work/ (and any directories given), and prints the report.
#
#   fuzz/coverage.sh [DIR...]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
python="${NATIVE_CORVANE_FUZZ_PYTHON:-python3}"
venv="$here/.venv-cov"
out="$here/artifacts/coverage"

command -v clang++ >/dev/null 2>&1 || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null; }
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
rm -rf "$out" && mkdir -p "$out"
CC=clang CXX=clang++ CXXFLAGS="-fprofile-instr-generate -fcoverage-mapping" \
  LDFLAGS="-fprofile-instr-generate" \
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps \
  -Cinstall.strip=false -Cbuild-dir="$out/build" "$root"

dirs=("$here/corpus")
[ -d "$here/work" ] && dirs+=("$here/work")
dirs+=("$@")
LLVM_PROFILE_FILE="$out/replay-%p.profraw" "$venv/bin/python" "$here/replay.py" "${dirs[@]}"
llvm-profdata merge -sparse "$out"/replay-*.profraw -o "$out/replay.profdata"
so="$(ls "$venv"/lib/python3.*/site-packages/native_corvane*.so)"
llvm-cov report "$so" -instr-profile="$out/replay.profdata" "$root/src/decoder" "$root/src/native_corvane"
llvm-cov show "$so" -instr-profile="$out/replay.profdata" "$root/src/decoder" "$root/src/native_corvane" \
  -show-line-counts-or-regions >"$out/lines.txt"
echo "coverage: line by line in $out/lines.txt"
