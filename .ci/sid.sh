#!/usr/bin/env bash
# The interpreters and CPUs this machine lacks, in a Debian unstable tree of
# one architecture:
#
#   .ci/sid.sh ARCH OUTDIR [PART]     (ARCH: amd64, arm64, s390x or i386)
#
# in this run's own copy of the cached tree (.ci/sid_tree.sh), with the
# host's local CA certificates (the proxy to PyPI signs with them) and a copy
# of the checkout at /src:
#   - amd64: CPython 3.14 and 3.15, each with the source install and the
#     README's test command (.ci/source_tests.sh) and the wheel
#     (.ci/wheels.sh), whose repaired wheels land in OUTDIR, and the
#     free-threaded layout compiled against their headers
#     (.ci/free_threaded.sh; compile only, it cannot be imported here) (PART
#     "releases"); the debug build on python3.14-dbg (.ci/debug.sh) and
#     PyPy 3 (pypy3) with the source install and the README's test command
#     (PART "debug-pypy"); without PART, both, one after the other. Each part
#     runs in a copy of its own, so that CI can run them in two lanes;
#   - arm64, s390x and i386, with sid's python3: the source install and the
#     README's test command, and the hardening of that build's library
#     (.ci/hardening.sh); on arm64, where that build folds long checksum runs
#     with the sliced tables and must hold no PMULL instruction (.ci/pmull.sh),
#     also the carry-less fold (.ci/checksum_paths.sh).
# proc, sys, dev and devpts are bound into the copy and unmounted on every
# way out; the copy is deleted only once nothing is mounted in it. All of it
# runs in a mount namespace of its own, so that even a killed run leaves no
# mount behind and two runs never see each other's. Needs root.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
source "$HERE/common.sh"

if [[ -z "${NATIVE_CORVANE_SID_NAMESPACE:-}" ]]; then
    NATIVE_CORVANE_SID_NAMESPACE=1 exec unshare --mount --propagation private bash "${BASH_SOURCE[0]}" "$@"
fi

ARCH=${1:?usage: sid.sh ARCH OUTDIR [PART]}
OUTDIR=${2:?usage: sid.sh ARCH OUTDIR [PART]}
PART=${3:-all}
tree_arch "$ARCH" || fail "sid: no such architecture: $ARCH (amd64, arm64, s390x or i386)"
case $ARCH/$PART in
amd64/releases | amd64/debug-pypy | */all) ;;
*) fail "sid: no part $PART of the $ARCH tree (amd64 has releases and debug-pypy)" ;;
esac
mkdir -p "$OUTDIR"
OUTDIR=$(cd "$OUTDIR" && pwd)
# Suites of the other architectures say which they ran on.
[[ $ARCH == amd64 ]] && platform= || platform=$ARCH

WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvane-sid-$ARCH.XXXXXX")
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
bash "$HERE/sid_tree.sh" "$ARCH" "$TREE"
# The host's local certificates join the tree's bundle, which is what
# update-ca-certificates would do; run in the tree, it takes a minute under
# emulation, hashing every certificate.
if [[ -d /usr/local/share/ca-certificates ]]; then
    mkdir -p "$TREE/usr/local/share/ca-certificates"
    cp -R /usr/local/share/ca-certificates/. "$TREE/usr/local/share/ca-certificates/"
    find /usr/local/share/ca-certificates -name '*.crt' -type f -exec sh -c 'for f; do cat "$f"; echo; done' - {} + \
        >>"$TREE/etc/ssl/certs/ca-certificates.crt" || fail "adding the host's local certificates to the $ARCH tree"
fi
cp /etc/resolv.conf "$TREE/etc/resolv.conf"
copy_checkout "$ROOT" "$TREE/src"
mkdir -p "$TREE/out/wheels"
mount_system "$TREE"
echo "sid $ARCH tree ready in $((SECONDS - started)) s"

failed=()
inside() { # label command...
    local label=$1 status=0 began=$SECONDS
    shift
    # A process group of its own (job control on), so that a signal reaches
    # all of it.
    set -m
    in_tree "$TREE" /usr/bin/env NATIVE_CORVANE_CI_RESULTS=/out/results ${platform:+NATIVE_CORVANE_CI_PLATFORM=$platform} "$@" &
    child=$!
    set +m
    wait "$child" || status=$?
    child=
    if [[ $status == 0 ]]; then
        echo "=== sid $ARCH: $label passed ($((SECONDS - began)) s)"
    else
        echo "=== sid $ARCH: $label FAILED ($((SECONDS - began)) s)"
        failed+=("$label")
    fi
}
name_of() { # exe
    in_tree "$TREE" "$1" -c 'import platform; print(platform.python_implementation(), platform.python_version())' ||
        fail "the $ARCH tree has no $1"
}

case $ARCH in
amd64)
    if [[ $PART != debug-pypy ]]; then
        for exe in /usr/bin/python3.14 /usr/bin/python3.15; do
            name=$(name_of "$exe")
            inside "$name source" bash /src/.ci/source_tests.sh "$exe"
            inside "$name wheel" bash /src/.ci/wheels.sh "$exe" /out/wheels
            inside "$name free-threaded layout, compile only" bash /src/.ci/free_threaded.sh "$exe" "${exe#/usr/bin/python}"
        done
    fi
    if [[ $PART != releases ]]; then
        inside "debug build on /usr/bin/python3.14-dbg" bash /src/.ci/debug.sh /usr/bin/python3.14-dbg
        inside "$(name_of /usr/bin/pypy3) source" bash /src/.ci/source_tests.sh /usr/bin/pypy3
    fi
    ;;
*)
    name=$(name_of /usr/bin/python3)
    # The library of the README's install is kept for the checks of its
    # machine code; on arm64 that build is what manylinux aarch64 wheels get:
    # the sliced tables, no carry-less multiplication compiled in.
    inside "$name source" env NATIVE_CORVANE_CI_MODULES=/out/modules \
        bash /src/.ci/source_tests.sh /usr/bin/python3
    inside "hardening" bash -c 'bash /src/.ci/hardening.sh /out/modules/*.so'
    if [[ $ARCH == arm64 ]]; then
        inside "no PMULL in the default build" bash -c 'bash /src/.ci/pmull.sh none /out/modules/*.so'
        inside "$name carry-less fold" bash /src/.ci/checksum_paths.sh /usr/bin/python3
    fi
    ;;
esac

[[ -z "${NATIVE_CORVANE_CI_RESULTS:-}" || ! -f "$TREE/out/results" ]] ||
    cat "$TREE/out/results" >>"$NATIVE_CORVANE_CI_RESULTS"
cp "$TREE"/out/wheels/* "$OUTDIR/" 2>/dev/null || true
if [[ ${#failed[@]} != 0 ]]; then
    fail "in the $ARCH tree: ${failed[*]}"
fi
echo "sid $ARCH: passed in $((SECONDS - started)) s"
