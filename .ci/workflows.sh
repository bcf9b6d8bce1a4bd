#!/usr/bin/env bash
# The GitHub workflows against GitHub's workflow schema (check-jsonschema's
# copy of it) and zizmor's offline audit, which fails on any finding that
# zizmor.yml does not suppress with its reason. Both from PyPI, pinned.
#
#   .ci/workflows.sh PYTHON
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
source "$HERE/common.sh"

PYTHON=${1:?usage: workflows.sh PYTHON}
TOOLS_PINS=(check-jsonschema==0.40.0 zizmor==1.33.1)
start_work workflows

step "tools: ${TOOLS_PINS[*]}"
"$PYTHON" -m venv "$WORK/tools"
"$WORK/tools/bin/pip" install -q "${TOOLS_PINS[@]}"

cd "$ROOT"
step "GitHub's workflow schema"
"$WORK/tools/bin/check-jsonschema" --builtin-schema vendor.github-workflows .github/workflows/*.yml
step "zizmor --offline"
"$WORK/tools/bin/zizmor" --offline --config zizmor.yml .github/workflows/
