#!/usr/bin/env bash
# CPython 3.14 and 3.15, which this machine lacks, from Debian unstable:
#
#   .ci/sid.sh OUTDIR
#
# in this run's own copy of the cached sid tree (.ci/sid_tree.sh), with the
# host's local CA certificates (the proxy to PyPI signs with them) and a copy
# of the checkout at /src, runs for each interpreter the source install with
# the README's test command (.ci/source_tests.sh) and the wheel
# (.ci/wheels.sh), whose repaired wheels land in OUTDIR; then, when the
# checkout has .ci/debug.sh, the debug build on python3.14-dbg. proc, sys,
# dev and devpts are bound into the copy and unmounted on every way out;
# the copy is deleted only once nothing is mounted in it. All of it runs in a
# mount namespace of its own, so that even a killed run leaves no mount
# behind and two runs never see each other's. Needs root.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
source "$HERE/common.sh"

if [[ -z "${NATIVE_CORVANE_SID_NAMESPACE:-}" ]]; then
    NATIVE_CORVANE_SID_NAMESPACE=1 exec unshare --mount --propagation private bash "${BASH_SOURCE[0]}" "$@"
fi

OUTDIR=${1:?usage: sid.sh OUTDIR}
INTERPRETERS=(/usr/bin/python3.14 /usr/bin/python3.15)
DEBUG_INTERPRETER=/usr/bin/python3.14-dbg
mkdir -p "$OUTDIR"
OUTDIR=$(cd "$OUTDIR" && pwd)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvane-sid.XXXXXX")
TREE=$WORK/sid
cleanup() {
    unmount_under "$TREE"
    remove_tree "$WORK"
}
# A signal stops the command running in the tree, with all it started, and
# then the cleanup runs.
child=
on_signal() { # status
    [[ -z "$child" ]] || { kill -TERM -- "-$child" 2>/dev/null; wait "$child" 2>/dev/null; }
    exit "$1"
}
trap cleanup EXIT
trap 'on_signal 130' INT
trap 'on_signal 143' TERM

started=$SECONDS
bash "$HERE/sid_tree.sh" "$TREE"
if [[ -d /usr/local/share/ca-certificates ]]; then
    mkdir -p "$TREE/usr/local/share/ca-certificates"
    cp -R /usr/local/share/ca-certificates/. "$TREE/usr/local/share/ca-certificates/"
fi
cp /etc/resolv.conf "$TREE/etc/resolv.conf"
in_tree "$TREE" update-ca-certificates >/dev/null || fail "update-ca-certificates in the sid tree"
copy_checkout "$ROOT" "$TREE/src"
mkdir -p "$TREE/out/wheels"
mount_system "$TREE"
echo "sid tree ready in $((SECONDS - started)) s"

failed=()
inside() { # label command...
    local label=$1 status=0
    shift
    # A process group of its own (job control on), so that a signal reaches
    # all of it.
    set -m
    in_tree "$TREE" /usr/bin/env NATIVE_CORVANE_CI_RESULTS=/out/results "$@" &
    child=$!
    set +m
    wait "$child" || status=$?
    child=
    if [[ $status == 0 ]]; then
        echo "=== sid: $label passed"
    else
        echo "=== sid: $label FAILED"
        failed+=("$label")
    fi
}
for exe in "${INTERPRETERS[@]}"; do
    version=$(in_tree "$TREE" "$exe" -c 'import platform; print(platform.python_version())') ||
        fail "the sid tree has no $exe"
    inside "CPython $version source" bash /src/.ci/source_tests.sh "$exe"
    inside "CPython $version wheel" bash /src/.ci/wheels.sh "$exe" /out/wheels
done
if [[ -f "$ROOT/.ci/debug.sh" ]]; then
    inside "debug build on $DEBUG_INTERPRETER" bash /src/.ci/debug.sh "$DEBUG_INTERPRETER"
else
    echo "=== sid: no .ci/debug.sh in the checkout, no debug build"
fi

[[ -z "${NATIVE_CORVANE_CI_RESULTS:-}" || ! -f "$TREE/out/results" ]] ||
    cat "$TREE/out/results" >>"$NATIVE_CORVANE_CI_RESULTS"
cp "$TREE"/out/wheels/* "$OUTDIR/" 2>/dev/null || true
if [[ ${#failed[@]} != 0 ]]; then
    fail "in the sid tree: ${failed[*]}"
fi
echo "sid: passed in $((SECONDS - started)) s"
