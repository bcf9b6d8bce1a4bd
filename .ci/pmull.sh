#!/usr/bin/env bash
# Arm64's carry-less multiplication (the PMULL and PMULL2 instructions) in
# built libraries, counted in their machine code:
#
#   .ci/pmull.sh none LIBRARY...   each must hold none: the default build,
#                                  which folds long checksum runs with the
#                                  sliced tables, as manylinux aarch64 wheels do;
#   .ci/pmull.sh some LIBRARY...   each must hold some: the build with
#                                  -march=armv8-a+crypto, whose carry-less
#                                  fold would otherwise not be compiled in.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/common.sh"

want=${1:?usage: pmull.sh none|some LIBRARY...}
shift
[[ $want == none || $want == some ]] || fail "pmull: say none or some, not $want"
[[ $# -gt 0 ]] || fail "pmull: no library to check"
for library in "$@"; do
    [[ -f "$library" ]] || fail "pmull: no such library: $library"
    count=$(objdump -d "$library" | grep -cwE 'pmull2?' || true)
    echo "$count PMULL instructions in $(basename "$library")"
    if [[ $want == none && $count != 0 ]]; then
        fail "$(basename "$library") holds carry-less multiplication: the default build must fold with the sliced tables"
    elif [[ $want == some && $count == 0 ]]; then
        fail "$(basename "$library") holds no PMULL instruction: the carry-less fold was not compiled in"
    fi
done
