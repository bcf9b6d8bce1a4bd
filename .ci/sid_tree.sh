#!/usr/bin/env bash
# Makes sure a finished Debian unstable (sid) tree with the interpreters this
# machine lacks is in the cache, then copies it to DEST for one CI run:
#
#   .ci/sid_tree.sh DEST
#
# The tree holds CPython 3.14 and 3.15 (with headers and venv), the 3.14
# debug interpreter, g++, cmake and make. It is built once with debootstrap
# from the mirror the machine's own apt sources name, and reused while its
# stamp (written last) matches this script and that mirror; the cache lives
# in NATIVE_CORVANE_CI_CACHE (default /var/cache/native-corvane-ci), outside
# any checkout. A lock on the cache lets two CI runs share it: one builds,
# the other waits, and each works in its own copy. Needs root; fails with a
# message saying what is missing when the tree cannot be set up.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/common.sh"

DEST=${1:?usage: sid_tree.sh DEST}
CACHE=${NATIVE_CORVANE_CI_CACHE:-/var/cache/native-corvane-ci}
TREE=$CACHE/sid
STAMP=$TREE/.native-corvane-ci-finished
PACKAGES=(
    python3.14 python3.14-dev python3.14-venv python3.14-dbg
    python3.15 python3.15-dev python3.15-venv
    g++ cmake make ca-certificates
)
# Each must run in the finished tree, with ensurepip (for venv) and its
# headers, or the tree is not finished.
INTERPRETERS=(/usr/bin/python3.14 /usr/bin/python3.15 /usr/bin/python3.14-dbg)

[[ $(id -u) == 0 ]] || fail "the sid tree needs root (debootstrap, chroot, mounts)"
[[ ! -e "$DEST" ]] || fail "$DEST exists already"

# The Debian mirror of the machine's own apt sources, the security archive
# aside; NATIVE_CORVANE_DEBIAN_MIRROR overrides it.
debian_mirror() {
    if [[ -n "${NATIVE_CORVANE_DEBIAN_MIRROR:-}" ]]; then
        echo "$NATIVE_CORVANE_DEBIAN_MIRROR"
        return
    fi
    {
        awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; i++) print $i }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true
        awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }' \
            /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true
    } | grep -v -e '-security' -e '^file:' | head -n 1
}

# The stamp names what the tree was built from: this script and the mirror.
stamp_text() { # mirror
    printf 'mirror %s\nrecipe %s\n' "$1" "$(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)"
}

build_tree() { # mirror
    local mirror=$1 build=$TREE.building started=$SECONDS missing=() exe
    remove_tree "$build"
    if ! command -v debootstrap >/dev/null; then
        step "sid tree: installing debootstrap"
        { apt-get -q update && apt-get -q -o DPkg::Lock::Timeout=600 install -y debootstrap; } >/dev/null ||
            fail "the sid tree: debootstrap is not installed and apt-get could not install it"
    fi
    trap 'unmount_under "'"$build"'"' EXIT
    step "sid tree: debootstrap --variant=minbase sid from $mirror"
    mkdir -p "$CACHE"
    debootstrap --variant=minbase sid "$build" "$mirror" >"$CACHE/debootstrap.log" 2>&1 || {
        tail -n 30 "$CACHE/debootstrap.log"
        fail "the sid tree: debootstrap of sid from $mirror failed (log: $CACHE/debootstrap.log)"
    }
    echo "debootstrap: $((SECONDS - started)) s"
    # The mirror's unstable Release file may have outlived its Valid-Until.
    printf 'Acquire::Check-Valid-Until "false";\nAcquire::Retries "3";\nAPT::Install-Recommends "false";\n' \
        >"$build/etc/apt/apt.conf.d/90native-corvane-ci"
    cp /etc/resolv.conf "$build/etc/resolv.conf"
    mount_system "$build"
    step "sid tree: installing ${PACKAGES[*]}"
    in_tree "$build" apt-get -q update >"$CACHE/apt.log" 2>&1 &&
        in_tree "$build" apt-get -q install -y "${PACKAGES[@]}" >>"$CACHE/apt.log" 2>&1 || {
        tail -n 30 "$CACHE/apt.log"
        for exe in "${PACKAGES[@]}"; do
            in_tree "$build" apt-cache show "$exe" >/dev/null 2>&1 || missing+=("$exe")
        done
        fail "the sid tree: apt-get could not install the packages${missing:+; not in sid: ${missing[*]}} (log: $CACHE/apt.log)"
    }
    in_tree "$build" apt-get clean
    echo "packages: $((SECONDS - started)) s since the start"
    for exe in "${INTERPRETERS[@]}"; do
        in_tree "$build" "$exe" -c 'import ensurepip, os, sysconfig
assert os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' 2>/dev/null ||
            missing+=("$exe (with ensurepip and Python.h)")
    done
    [[ ${#missing[@]} == 0 ]] || fail "the sid tree lacks: ${missing[*]}"
    unmount_under "$build"
    trap - EXIT
    mv "$build" "$TREE"
    stamp_text "$mirror" >"$STAMP"
    echo "sid tree built in $((SECONDS - started)) s"
}

mirror=$(debian_mirror)
[[ -n "$mirror" ]] || fail "the sid tree: no Debian mirror in /etc/apt/sources.list or /etc/apt/sources.list.d/"

mkdir -p "$CACHE"
exec 9>"$CACHE/lock"
flock 9
if [[ -f "$STAMP" && "$(cat "$STAMP")" == "$(stamp_text "$mirror")" ]]; then
    echo "sid tree: reusing $TREE"
else
    remove_tree "$TREE"
    build_tree "$mirror"
fi
started=$SECONDS
cp -a "$TREE" "$DEST"
echo "sid tree: copied to $DEST in $((SECONDS - started)) s"
