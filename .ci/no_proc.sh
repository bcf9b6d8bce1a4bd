#!/usr/bin/env bash
# The suite where /proc cannot be read, as on macOS: an installed wheel's
# tests, run in a mount namespace of its own with an empty tmpfs over /proc,
# so that every test file must collect and every test pass or skip with its
# reason (shown: -rs) without it.
#
#   .ci/no_proc.sh PYTHON WHEEL
#
# Needs root (unshare, mount); everything goes into a temporary folder.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
source "$HERE/common.sh"

PYTHON=${1:?usage: no_proc.sh PYTHON WHEEL}
WHEEL=${2:?usage: no_proc.sh PYTHON WHEEL}
[[ -f "$WHEEL" ]] || fail "no such wheel: $WHEEL"
start_work noproc

"$PYTHON" -m venv "$WORK/env"
"$WORK/env/bin/pip" install -q "${WHEEL}[test]"
cp -R "$ROOT/tests" "$WORK/tests"
cd "$WORK"
# The namespace's /proc is an empty tmpfs: the check that it is fails the
# stage if /proc could still be read.
# shellcheck disable=SC2016 # expanded by the inner shell
run_suite "$(python_name "$WORK/env/bin/python") without /proc" "$WORK/pytest.log" \
    unshare --mount --propagation private bash -euo pipefail -c '
        mount -t tmpfs none /proc
        if [[ -e /proc/self/status || -e /proc/meminfo ]]; then echo "/proc is still readable" >&2; exit 1; fi
        echo "/proc holds: $(ls -A /proc | wc -l) entries"
        "$1/env/bin/python" -m pytest -p no:cacheprovider -q -rs tests' - "$WORK"
