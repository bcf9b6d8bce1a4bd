#!/usr/bin/env bash
# The source install for one interpreter, as a user of the README does it:
#
#   .ci/source_tests.sh PYTHON
#
# runs the README's test command (install the checkout with its test extras,
# then pytest) in a fresh venv, with compiler warnings as errors. The venv,
# pytest's and hypothesis's caches and the bytecode go into a temporary
# folder, so the checkout is left as it was. NATIVE_CORVANE_CI_MODULES=DIR
# keeps a copy of the built library in DIR, for checks of its machine code.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
source "$HERE/common.sh"

PYTHON=${1:?usage: source_tests.sh PYTHON}
test_command=$(readme_test_command "$ROOT")
[[ -n "$test_command" ]] || fail "no test command found in README.md"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvane-source.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 PIP_PROGRESS_BAR=off
export NATIVE_CORVANE_WARNINGS_AS_ERRORS=ON
keep_caches_in "$WORK"

name=$(python_name "$PYTHON")
step "source install for $name ($PYTHON): $test_command"
"$PYTHON" -m venv "$WORK/venv"
# shellcheck disable=SC1091 # made just above
source "$WORK/venv/bin/activate"
python -m pip install -q --upgrade pip
cd "$ROOT"
run_suite "$name source" "$WORK/pytest.log" bash -euo pipefail -c "$test_command"
if [[ -n "${NATIVE_CORVANE_CI_MODULES:-}" ]]; then
    mkdir -p "$NATIVE_CORVANE_CI_MODULES"
    cp "$(cd "$WORK" && python -c 'import native_corvane; print(native_corvane.__file__)')" "$NATIVE_CORVANE_CI_MODULES/"
fi
