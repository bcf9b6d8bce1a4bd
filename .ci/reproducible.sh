#!/usr/bin/env bash
# The wheel is reproducible: built twice from one sdist, unpacked in two
# folders of different names, with one SOURCE_DATE_EPOCH, the two wheels
# must be byte-identical. Prints both hashes.
#
#   .ci/reproducible.sh PYTHON SDIST
#
# Each build is pip's own, in a fresh isolated environment, as a user's or
# cibuildwheel's is; everything goes into a temporary folder.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/common.sh"

PYTHON=${1:?usage: reproducible.sh PYTHON SDIST}
SDIST=${2:?usage: reproducible.sh PYTHON SDIST}
[[ -f "$SDIST" ]] || fail "no such sdist: $SDIST"
start_work reproducible
# One time for both builds: the last commit's, as a release takes it.
SOURCE_DATE_EPOCH=$(git -C "$HERE" log -1 --format=%ct 2>/dev/null || echo 1700000000)
export SOURCE_DATE_EPOCH
echo "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH"))"

"$PYTHON" -m venv "$WORK/env"
hashes=()
for place in first second-build; do
    mkdir -p "$WORK/$place/src"
    tar -xzf "$SDIST" -C "$WORK/$place/src"
    src=$(ls -d "$WORK/$place"/src/*/)
    "$WORK/env/bin/pip" wheel -q --no-deps --wheel-dir "$WORK/$place/wheel" "$src"
    wheel=$(ls "$WORK/$place"/wheel/*.whl)
    hash=$(sha256sum "$wheel" | cut -d' ' -f1)
    echo "$place: $(basename "$wheel") sha256 $hash"
    hashes+=("$hash")
done
if [[ "${hashes[0]}" != "${hashes[1]}" ]]; then
    "$PYTHON" - "$WORK"/first/wheel/*.whl "$WORK"/second-build/wheel/*.whl <<'PY' || true
import sys, zipfile
a, b = (zipfile.ZipFile(p) for p in sys.argv[1:])
for info in a.infolist():
    other = b.getinfo(info.filename)
    if a.read(info) != b.read(other) or info.date_time != other.date_time:
        print("differs:", info.filename)
PY
    fail "two builds of one sdist with one SOURCE_DATE_EPOCH made different wheels"
fi
echo "reproducible: the two wheels are byte-identical"
